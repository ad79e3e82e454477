/*
 * Checks the profile section helpers against a real registry view: how names are escaped, which
 * paths and value names result, and what the readers and writers do with odd data. Some tests
 * write through the helpers and read the raw registry, others seed raw values and read through the
 * helpers, so that a mistake made alike on both sides still shows. Profile keys are created before
 * a write that should succeed, because the writers refuse a missing profile.
 */
#include "config/RegistryUtils/VeskRegistryUtils.h"

#include <gtest/gtest.h>

#include "common/HResultException.h"
#include "config/Registry/RegistryConfig.h"
#include "config/testing/RegistrySeed.h"
#include "platform/hresults.h"

namespace {

const std::wstring kSection = L"95e4783807057d44ae842880c947f009";

std::wstring root() { return RegistryConfig::instance().getProfilesRoot(); }

// Turns a raised HResultException into its code so that it can be compared; S_OK means nothing was
// raised. Other exception types pass through and fail the test.
HRESULT raisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const HResultException& error) {
    return error.getHResult();
  }
  return S_OK;
}

TEST(VeskRegistryUtils, EscapesProfileNamesIntoOneKeyName) {
  struct Case {
    std::wstring name;
    std::wstring escaped;
  };
  const Case cases[] = {
      {L"Outlook", L"Outlook"},
      {L"caf\u00e9", L"caf[y~"},
      {L"a\tb", L"a[ypb"},
      {L"[kept] ~\x7f", L"[kept] ~\x7f"},
      {L"\u20ac", L"[px"},  // 0x80 in code page 1252
      {L"\x1f", L"[\x7fq"},
      // Names the classic form cannot tell apart from others: "[" is escaped as well, and
      // what the code page lacks is written by its code.
      {L"\u65e5", L"[pw0065e5"},
      {L"a[ypb", L"a[{uypb"},
      {L"\u0418\u0432\u0430\u043d [x", L"[pw000418[pw000432[pw000430[pw00043d [{ux"},
  };
  for (const auto& c : cases) EXPECT_EQ(VeskRegistryUtils::escapeProfileName(c.name), c.escaped) << c.escaped;

  // Names that once shared a section: each has its own now.
  const std::pair<std::wstring, std::wstring> pairs[] = {
      {L"\u0418\u0432\u0430\u043d", L"\u041f\u0435\u0442\u0440"},
      {L"a\tb", L"a[ypb"},
      {L"\u65e5", L"?"},
      {L"\u65e5", L"[pw0065e5"},
      {L"a[\u65e5", L"a[{u\u65e5"},
      {L"\U0001F600", L"\U0001F601"},
      {L"x[pp", std::wstring(L"x\0", 2)},
  };
  // "x[pp" reads like the escape of a zero byte, so it is paired with a name that holds one. That
  // name is built with an explicit length of 2, because a plain literal would end at the zero.
  for (const auto& [first, second] : pairs) {
    EXPECT_NE(VeskRegistryUtils::escapeProfileName(first), VeskRegistryUtils::escapeProfileName(second))
        << VeskRegistryUtils::escapeProfileName(first);
  }
  EXPECT_EQ(VeskRegistryUtils::getProfileKeyPath(L"Outlook"), root() + L"\\Outlook");
  EXPECT_EQ(VeskRegistryUtils::propValueName(0x3003001F), L"001f3003");
  EXPECT_EQ(VeskRegistryUtils::propValueName(0x67280003), L"00036728");

  std::wstring path;
  ASSERT_EQ(VeskRegistryUtils::getSectionKeyPath(L"Work", 5, false, path), S_OK);
  EXPECT_EQ(path, root() + L"\\Work\\" + kSection + L"\\00000005");
  ASSERT_EQ(VeskRegistryUtils::getSectionKeyPath(L"Work", 0, false, path), S_OK);
  EXPECT_EQ(path, root() + L"\\Work\\" + kSection);
  // The path still holds the section for service 0 from the call just above.
  EXPECT_FALSE(seed::keyExists(HKEY_CURRENT_USER, path));  // not created without asking
}

TEST(VeskRegistryUtils, ValuesRoundTripInTheEscapedSection) {
  const std::wstring profile = L"Caf\u00e9 Work";
  // The key is created under the escaped name by hand. If the helpers escaped the name
  // differently, they would not find it and the writes below would raise.
  seed::createKey(HKEY_CURRENT_USER, root() + L"\\Caf[y~ Work");
  VeskRegistryUtils::setDwordProp(profile, 0, 0x67290003, 0x01020304);
  VeskRegistryUtils::setDwordProp(profile, 3, 0x67280003, 30);
  const std::u16string text = u"C:\\Store \u00e9";
  std::vector<BYTE> bytes;
  for (char16_t unit : text) bytes.insert(bytes.end(), {static_cast<BYTE>(unit), static_cast<BYTE>(unit >> 8)});
  bytes.insert(bytes.end(), {0, 0});
  VeskRegistryUtils::setPropToTalvoProfileSection(profile, 3, 0x3003001F, bytes);

  DWORD value = 0;
  EXPECT_TRUE(VeskRegistryUtils::getDwordProp(profile, 0, 0x67290003, value));
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_TRUE(VeskRegistryUtils::getDwordProp(profile, 3, 0x67280003, value));
  EXPECT_EQ(value, 30u);
  EXPECT_FALSE(VeskRegistryUtils::getDwordProp(profile, 0, 0x67280003, value));  // lives in the service subkey
  std::wstring stored;
  EXPECT_TRUE(VeskRegistryUtils::getStringProp(profile, 3, 0x3003001F, stored));
  EXPECT_EQ(stored, L"C:\\Store \u00e9");

  // The bytes sit where other readers of the registry expect them.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (root() + L"\\Caf[y~ Work\\" + kSection + L"\\00000003").c_str(), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  BYTE data[4] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExW(key, L"00036728", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data[0], 30);
  RegCloseKey(key);
}

TEST(VeskRegistryUtils, ReadersAnswerFalseForWrongSizesAndLeaveTheirOutput) {
  const std::wstring section = root() + L"\\Sizes\\" + kSection;
  // The names follow from the tags built in the loop below: type 0003 first, then the ids 1 to 5.
  // The last row has the size of a DWORD, yet it also reads as a string: (4 - 2) / 2 = 1 unit,
  // 0x0005.
  const struct {
    const wchar_t* valueName;
    std::vector<BYTE> data;
    bool asDword;
    bool asString;
    std::wstring text;
  } cases[] = {
      {L"00030001", {1, 2, 3}, false, true, L""},
      {L"00030002", {1, 2, 3, 4, 5}, false, true, L"\u0201"},  // the last unit is dropped untested
      {L"00030003", {1}, false, false, L"unchanged"},
      {L"00030004", {0, 0}, false, true, L""},
      {L"00030005", {5, 0, 0, 0}, true, true, L"\u0005"},
  };
  for (const auto& c : cases) ASSERT_EQ(seed::value(HKEY_CURRENT_USER, section, c.valueName, REG_BINARY, c.data), 0);
  ULONG id = 1;
  for (const auto& c : cases) {
    // The id advances with the rows, so their order must match the value names: the second row
    // gets the tag 0x00020003, which is read from "00030002".
    const ULONG tag = id++ << 16 | 0x0003;
    DWORD value = 99;
    EXPECT_EQ(VeskRegistryUtils::getDwordProp(L"Sizes", 0, tag, value), c.asDword) << c.valueName;
    if (!c.asDword) {
      // 99 is no stored value, so finding it again shows that the reader left the output alone.
      EXPECT_EQ(value, 99u) << c.valueName;
    }
    std::wstring text = L"unchanged";
    EXPECT_EQ(VeskRegistryUtils::getStringProp(L"Sizes", 0, tag, text), c.asString) << c.valueName;
    EXPECT_EQ(text, c.text) << c.valueName;
  }
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, section, L"00030009", REG_DWORD, {1, 0, 0, 0}), 0);
  // Starts with a byte in it, so that the emptiness check below proves the reader cleared it.
  std::vector<BYTE> bytes = {7};
  EXPECT_FALSE(VeskRegistryUtils::getBinaryProp(L"Sizes", 0, 0x00090003, bytes));  // another registry type
  EXPECT_TRUE(bytes.empty());
}

TEST(VeskRegistryUtils, WritersRefuseMissingProfilesAndNamesThatLeaveTheirKey) {
  // 0x80070002 is the HRESULT form of ERROR_FILE_NOT_FOUND, raised when the profile's key cannot
  // be opened.
  EXPECT_EQ(raisedBy([] { VeskRegistryUtils::setDwordProp(L"Nobody", 0, 0x67290003, 1); }),
            static_cast<HRESULT>(0x80070002));
  EXPECT_FALSE(seed::keyExists(HKEY_CURRENT_USER, root() + L"\\Nobody"));
  EXPECT_EQ(raisedBy([] { VeskRegistryUtils::setDwordProp(L"", 0, 0x67290003, 1); }), E_INVALIDARG);

  // "Other\95e4...": a profile named like a path into another profile's section.
  seed::createKey(HKEY_CURRENT_USER, root() + L"\\Other");
  const std::wstring sneaky = L"Other\\" + kSection;
  std::wstring path;
  EXPECT_EQ(VeskRegistryUtils::getSectionKeyPath(sneaky, 0, true, path), E_INVALIDARG);
  EXPECT_EQ(raisedBy([&] { VeskRegistryUtils::setDwordProp(sneaky, 0, 0x67290003, 1); }), E_INVALIDARG);
  EXPECT_EQ(raisedBy([&] { VeskRegistryUtils::getProfileKeyPath(sneaky); }), E_INVALIDARG);
  DWORD value = 0;
  EXPECT_FALSE(VeskRegistryUtils::getDwordProp(sneaky, 0, 0x67290003, value));
  EXPECT_FALSE(seed::keyExists(HKEY_CURRENT_USER, root() + L"\\Other\\" + kSection));
}

}  // namespace
