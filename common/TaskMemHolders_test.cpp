#include "common/TaskMemHolders.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(TaskMemHolders, BufferAndTextAreFreedAndCleared) {
  {
    CoTaskMemBuffer<GUID> received;
    received.data = static_cast<GUID*>(CoTaskMemAlloc(3 * sizeof(GUID)));
    received.count = 3;
    std::memset(received.data, 0, 3 * sizeof(GUID));
    received.free();
    EXPECT_EQ(received.data, nullptr);
    EXPECT_EQ(received.count, 0u);
    received.data = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    received.count = 1;
  }  // the end of the scope frees the second array (the leak checker would see it otherwise)

  BSTR text = SysAllocString(u"text");
  freeBstr(&text);
  EXPECT_EQ(text, nullptr);
  freeBstr(&text);
  freeBstr(nullptr);
}

}  // namespace
