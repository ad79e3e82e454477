/*
 * Exercises the value helpers against one user key with well-formed, mistyped and malformed data.
 * Output variables start with a marker value, so the tests see both the returned code and whether
 * a failed read left the output alone. The writer test needs the key to be absent at its start,
 * although the other tests create it.
 */
#include "config/Registry/RegistryValues.h"

#include <gtest/gtest.h>

#include "config/testing/RegistrySeed.h"
#include "platform/hresults.h"

namespace {

const std::wstring kKey = L"Software\\Values";

struct Stored {
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;
};

// Returns void because ASSERT_EQ leaves the function with a plain return; a failure ends this
// helper, not the calling test.
void store(const std::vector<Stored>& values) {
  for (const auto& v : values) ASSERT_EQ(seed::value(HKEY_CURRENT_USER, kKey, v.name, v.type, v.data), ERROR_SUCCESS);
}

TEST(RegistryValues, ReadsDwordsOnlyOfTheirType) {
  // "4" with its terminator is exactly 4 bytes, so it passes the size limit and has to be refused
  // by type. The 8-byte value has the right type and has to be refused by size.
  store({{L"dword", REG_DWORD, seed::dword(42)},
         {L"text", REG_SZ, seed::utf16(L"4")},
         {L"long", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8}}});
  struct Case {
    const wchar_t* name;
    HRESULT expected;
    DWORD value;
  };
  const Case cases[] = {
      {L"dword", S_OK, 42},
      {L"text", static_cast<HRESULT>(0x8007000D), 7},
      {L"long", static_cast<HRESULT>(0x800700EA), 7},
      {L"missing", static_cast<HRESULT>(0x80070002), 7},
  };
  for (const auto& c : cases) {
    DWORD value = 7;
    EXPECT_EQ(getRegistryDword(HKEY_CURRENT_USER, kKey, c.name, value), c.expected) << c.name;
    EXPECT_EQ(value, c.value) << c.name;  // written only on success
    // 9 differs from both the marker 7 and the stored 42, so a wrong source for the fallback would
    // show.
    EXPECT_EQ(getRegistryDwordOr(HKEY_CURRENT_USER, kKey, c.name, 9), c.expected == S_OK ? 42u : 9u);
  }
  DWORD value = 0;
  // A missing key gives the same code as a missing value, so callers cannot tell them apart.
  EXPECT_EQ(getRegistryDword(HKEY_CURRENT_USER, L"Software\\NoSuchKey", L"dword", value),
            static_cast<HRESULT>(0x80070002));
  // The bytes are 34 00 00 00, which read as a little-endian number give 0x34.
  EXPECT_EQ(getRegistryDwordAnyType(HKEY_CURRENT_USER, kKey, L"text", 9), 0x34u);  // "4" and its terminator
}

TEST(RegistryValues, ReadsStringsThatAreTerminated) {
  // The malformed entries each break one rule: "unterminated" has an even size but no final zero,
  // "odd" has 3 bytes, and "binary" is proper text under the wrong type.
  store({{L"sz", REG_SZ, seed::utf16(L"caf\u00e9")},
         {L"expand", REG_EXPAND_SZ, seed::utf16(L"%TEMP%\\x")},
         {L"empty", REG_SZ, {}},
         {L"unterminated", REG_SZ, seed::utf16(L"abc", false)},
         {L"odd", REG_SZ, {'a', 0, 0}},
         {L"binary", REG_BINARY, seed::utf16(L"abc")}});
  struct Case {
    const wchar_t* name;
    HRESULT expected;
    std::wstring value;
  };
  // "empty" holds zero bytes and still succeeds, replacing the marker with an empty string; the
  // failing rows keep L"before".
  const Case cases[] = {
      {L"sz", S_OK, L"caf\u00e9"},
      {L"expand", S_OK, L"%TEMP%\\x"},
      {L"empty", S_OK, L""},
      {L"unterminated", static_cast<HRESULT>(0x8007000D), L"before"},
      {L"odd", static_cast<HRESULT>(0x8007000D), L"before"},
      {L"binary", static_cast<HRESULT>(0x8007000D), L"before"},
      {L"missing", static_cast<HRESULT>(0x80070002), L"before"},
  };
  for (const auto& c : cases) {
    std::wstring value = L"before";
    EXPECT_EQ(getRegistryString(HKEY_CURRENT_USER, kKey, c.name, value), c.expected) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(getRegistryStringOr(HKEY_CURRENT_USER, kKey, c.name, L"default"),
              c.expected == S_OK ? c.value : L"default");
  }
}

TEST(RegistryValues, WritersNeedAnExistingKey) {
  const BYTE bytes[] = {1, 2, 3};
  EXPECT_EQ(setRegistryDword(HKEY_CURRENT_USER, kKey, L"d", 5), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(setRegistryBinary(HKEY_CURRENT_USER, kKey, L"b", bytes, 3), static_cast<HRESULT>(0x80070002));
  // The failed writes must not have created the key as a side effect.
  EXPECT_FALSE(seed::keyExists(HKEY_CURRENT_USER, kKey));

  seed::createKey(HKEY_CURRENT_USER, kKey);
  EXPECT_EQ(setRegistryDword(HKEY_CURRENT_USER, kKey, L"d", 5), S_OK);
  EXPECT_EQ(setRegistryBinary(HKEY_CURRENT_USER, kKey, L"b", bytes, 3), S_OK);
  EXPECT_EQ(getRegistryDwordOr(HKEY_CURRENT_USER, kKey, L"d", 0), 5u);
  boost::shared_array<BYTE> data;
  DWORD length = 0;
  ASSERT_EQ(getRegistryBinary(HKEY_CURRENT_USER, kKey, L"b", data, length), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data.get(), data.get() + length), std::vector<BYTE>(bytes, bytes + 3));
  // "d" exists but is a REG_DWORD, so the binary reader refuses it by type.
  EXPECT_EQ(getRegistryBinary(HKEY_CURRENT_USER, kKey, L"d", data, length), static_cast<HRESULT>(0x8007000D));
  EXPECT_EQ(deleteRegistryValue(HKEY_CURRENT_USER, kKey, L"d"), S_OK);
  // The second deletion fails, which also confirms that the first one removed the value.
  EXPECT_EQ(deleteRegistryValue(HKEY_CURRENT_USER, kKey, L"d"), static_cast<HRESULT>(0x80070002));
}

}  // namespace
