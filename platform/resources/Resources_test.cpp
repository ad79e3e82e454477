/*
 * Exercises the resource table through its Windows-style calls: blocks registered once at start-up
 * are looked up by text and by number, measured, read back and enumerated. Both tests share that
 * one set of registrations and add nothing to it, so they can run in either order.
 */
#include "platform/resources/Resources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Resources of the test program, registered once.
const bool kRegistered = [] {
  static const char image[] = "image bytes";
  static const char other[] = "x";
  // The size leaves out the terminating zero: the array holds 12 bytes, the resource 11, which is
  // the figure the lookup test expects.
  vesk::resources::add(RT_RCDATA, u"DbServerStoreImage", image, sizeof image - 1);
  vesk::resources::add(RT_RCDATA, u"Upgrade-Store-1-2-3-4", other, 1);
  vesk::resources::add(RT_RCDATA, u"ALPHA", other, 1);
  vesk::resources::add(RT_RCDATA, MAKEINTRESOURCEW(7), other, 1);
  // Of another type than the rest, so this name must stay out of the RT_RCDATA enumeration.
  vesk::resources::add(MAKEINTRESOURCEW(6), u"STRINGS", other, 1);
  return true;
}();

TEST(ResourcesTest, FoundWithoutRegardToCase) {
  ASSERT_TRUE(kRegistered);
  for (const char16_t* name : {u"DBSERVERSTOREIMAGE", u"dbserverstoreimage", u"DbServerStoreImage"}) {
    const HRSRC found = FindResourceW(nullptr, name, RT_RCDATA);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, found), 11u);
    EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(nullptr, found))), 11), "image bytes");
  }
  EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(7), RT_RCDATA), nullptr);

  SetLastError(0);
  EXPECT_EQ(FindResourceW(nullptr, u"MISSING", RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // ALPHA exists, but nothing is registered under type 99, so the error must name the type and not
  // the name.
  EXPECT_EQ(FindResourceW(nullptr, u"ALPHA", MAKEINTRESOURCEW(99)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

TEST(ResourcesTest, NamesAreEnumeratedUpperCaseInOrderThenNumbers) {
  std::vector<std::u16string> names;
  auto collect = [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
    auto& out = *reinterpret_cast<std::vector<std::u16string>*>(param);
    // An integer name is no pointer to text and must be told apart before a string is built from
    // it. The digit sum works for 0 to 9: 7 becomes "#7".
    out.push_back(IS_INTRESOURCE(name)
                      ? u"#" + std::u16string(1, static_cast<char16_t>(u'0' + reinterpret_cast<std::uintptr_t>(name)))
                      : std::u16string(name));
    return TRUE;
  };
  ASSERT_TRUE(EnumResourceNamesW(nullptr, RT_RCDATA, collect, reinterpret_cast<LONG_PTR>(&names)));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"ALPHA", u"DBSERVERSTOREIMAGE", u"UPGRADE-STORE-1-2-3-4", u"#7"}));

  int calls = 0;
  auto stopAtOnce = [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR param) -> BOOL {
    ++*reinterpret_cast<int*>(param);
    return FALSE;
  };
  EXPECT_FALSE(EnumResourceNamesW(nullptr, RT_RCDATA, stopAtOnce, reinterpret_cast<LONG_PTR>(&calls)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_ENUM_USER_STOP);
}

}  // namespace
