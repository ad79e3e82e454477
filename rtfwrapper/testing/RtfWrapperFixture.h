#pragma once
// The conversion object in process: the MAPI library substitute registered as the
// mail client's, the global object published, and the class object registered for
// in-process activation. Streams are memory streams.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "comsupport/IRtfWrapper2.h"
#include "comsupport/StreamUtils.h"
#include "mapiloader/MailClientRegistration.h"
#include "mapiloader/RtfServerMapi.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/text/Utf.h"
#include "rtfwrapper/RtfWrapperClassFactory.h"
#include "rtfwrapper/RtfWrapperGlobalObject.h"

namespace rtfWrapperTest {

// A memory stream holding the bytes, at `position`.
inline ComPtr<IStream> streamOf(const std::string& bytes, std::uint64_t position = 0) {
  ComPtr<IStream> stream;
  EXPECT_EQ(streamUtils::createStream(0, stream.put(), false, false, false), S_OK);
  if (!bytes.empty()) streamUtils::writeString(stream.get(), bytes);
  streamUtils::seek(stream.get(), static_cast<std::int64_t>(position), STREAM_SEEK_SET);
  return stream;
}

// All bytes of the stream; its position stays.
inline std::string bytesOf(IStream* stream) {
  const std::uint64_t position = streamUtils::longPos(stream);
  streamUtils::rewind(stream);
  std::string bytes(streamUtils::getStreamSize(stream), '\0');
  ULONG read = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
  }
  bytes.resize(read);
  streamUtils::seek(stream, static_cast<std::int64_t>(position), STREAM_SEEK_SET);
  return bytes;
}

inline std::string utf16Bytes(std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

inline std::u16string fromUtf16Bytes(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

class RtfWrapperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide(VESK_MAPI_SUBSTITUTE)), S_OK);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RtfWrapperGlobalObject::publish(std::make_shared<RtfWrapperGlobalObject>());
    wrapper_ = activate(mapiLoader::rtfServerMapi());
    ASSERT_TRUE(wrapper_);
  }

  void TearDown() override {
    wrapper_.reset();
    RtfWrapperGlobalObject::publish(nullptr);
    CoUninitialize();
  }

  // The object of a new class object over the entry points, activated in process while
  // the class object is registered.
  static ComPtr<IRtfWrapper2> activate(mapiLoader::RtfServerMapi& mapi) {
    DWORD cookie = 0;
    const ComPtr<IClassFactory> factory = RtfWrapperClassFactory::create(mapi);
    EXPECT_EQ(CoRegisterClassObject(CLSID_RtfWrapper, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    ComPtr<IRtfWrapper2> wrapper;
    EXPECT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IRtfWrapper2, wrapper.putVoid()),
              S_OK);
    CoRevokeClassObject(cookie);
    return wrapper;
  }

  ComPtr<IRtfWrapper2> wrapper_;
};

}  // namespace rtfWrapperTest
