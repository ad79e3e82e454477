// Profiles that ProfileMaker made, read back through the profile administration and as
// the backend reads them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/HResultException.h"
#include "config/Registry/RegistryConfig.h"
#include "config/RegistryUtils/VeskRegistryUtils.h"
#include "config/testing/RegistrySeed.h"
#include "mapiloader/ToolsMapi.h"
#include "platform/registry/ProfileLayout.h"
#include "platform/winerror.h"
#include "tools/profilemaker/Creator.h"
#include "tools/profilemaker/MapiAllocator.h"
#include "tools/profilemaker/Support.h"
#include "tools/profilemaker/testing/ProfileMakerFixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// The expected tags in the order of writing, spelled out here so that a change in the tool shows
// up as a failure. The tests address them by index: 0 is the host, 1 and 4 the user name in 8-bit
// and UTF-16 text, 2 the password, 3 the save-password flag.
constexpr ULONG kTags[] = {0x660C001E, 0x661A001E, 0x67F1001E, 0x670D000B, 0x670E001F, 0x67000003,
                           0x67010003, 0x6705000B, 0x6706000B, 0x6709000B, 0x67070003, 0x670B000B};

// The terminating zero is part of the stored value, so an empty text is one byte and not none.
Bytes text8(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}
// Each unit is stored low byte first, so U+00E9 becomes E9 00, and the terminator takes two bytes.
Bytes text16(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) bytes.insert(bytes.end(), {static_cast<BYTE>(unit), static_cast<BYTE>(unit >> 8)});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}
// Four bytes, lowest first: 8080 is 0x1F90 and gives 90 1F 00 00.
Bytes number(LONG value) {
  const auto bits = static_cast<ULONG>(value);
  return {static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits >> 16),
          static_cast<BYTE>(bits >> 24)};
}
// A MAPI boolean is 16 bits wide, hence the second byte.
Bytes flag(bool value) { return {static_cast<BYTE>(value ? 1 : 0), 0}; }

std::wstring wide(const std::string& text) { return utf::utf8ToWide(text); }

// The names of the values of the profile's product section, in the order they were set.
std::vector<std::wstring> valueNames(const std::string& profile) {
  std::wstring path;
  EXPECT_EQ(VeskRegistryUtils::getSectionKeyPath(wide(profile), 0, false, path), S_OK);
  HKEY key = nullptr;
  std::vector<std::wstring> names;
  // A key that cannot be opened gives an empty list, and the caller's comparison then fails.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[64];
    // Set anew in each round, because the call replaces the buffer's capacity with the length of
    // the name, terminator not counted.
    DWORD size = 64;
    if (RegEnumValueW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

// On failure it records the tag in hex and returns what it has, so the remaining properties are
// still compared.
Bytes property(const std::string& profile, ULONG tag) {
  Bytes bytes;
  EXPECT_TRUE(VeskRegistryUtils::getBinaryProp(wide(profile), 0, tag, bytes)) << std::hex << tag;
  return bytes;
}

// Lists the subkeys directly under the profiles root, one for each profile. A root that cannot be
// opened counts as holding no profiles.
std::vector<std::wstring> profileKeys() {
  HKEY key = nullptr;
  std::vector<std::wstring> names;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RegistryConfig::instance().getProfilesRoot().c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD size = 256;
    if (RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

// The profile administration of this process, over the substitute.
class Mapi {
 public:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  Mapi() {
    EXPECT_EQ(mapiLoader::toolsMapi().MAPIInitialize(nullptr), S_OK);
    EXPECT_EQ(mapiLoader::toolsMapi().MAPIAdminProfiles(0, admin_.put()), S_OK);
    profileMaker::Utilities::MapiAllocator::create(&mapiLoader::lazyMAPIAllocateBuffer,
                                                   &mapiLoader::lazyMAPIAllocateMore, &mapiLoader::lazyMAPIFreeBuffer,
                                                   allocator_.put());
  }
  ~Mapi() {
    // The interface has to be released while MAPI is still initialized; left to the member's own
    // destructor, that would happen after MAPIUninitialize.
    admin_.reset();
    mapiLoader::toolsMapi().MAPIUninitialize();
  }

  HRESULT create(const std::string& profile) {
    // The call takes a pointer to non-const text, so a local copy is passed. MAPI_UNICODE tells it
    // that UTF-16 lies behind the cast.
    std::u16string name = utf::utf8ToUtf16(profile);
    return admin_->CreateProfile(reinterpret_cast<LPTSTR>(name.data()), nullptr, 0, MAPI_UNICODE);
  }
  HRESULT services(const std::string& profile, ComPtr<IMsgServiceAdmin>& out) {
    std::u16string name = utf::utf8ToUtf16(profile);
    return admin_->AdminServices(reinterpret_cast<LPTSTR>(name.data()), nullptr, 0, MAPI_UNICODE, out.put());
  }

  // What the cache backup tool reads: the data key of the profile's store provider.
  std::u16string dataKey(const std::string& profile) {
    // Goes from the service's entry in the table to its section, from there to the first store
    // provider's UID, and then to that provider's section. A step that finds nothing yields a text
    // in parentheses, which shows up in the failed comparison.
    ComPtr<IMsgServiceAdmin> admin;
    EXPECT_EQ(services(profile, admin), S_OK);
    if (!admin) return u"(no profile)";
    ComPtr<IMAPITable> table;
    EXPECT_EQ(admin->GetMsgServiceTable(0, table.put()), S_OK);
    MAPIUID uid{};
    bool found = false;
    profileMaker::Support::findServiceInTable(*table, "TALVOMBF", uid, found, *allocator_);
    if (!found) return u"(no service)";
    // The value is a row of 16-byte UIDs. It is carried as UTF-16 units, two bytes each, only
    // because read returns that type.
    const std::u16string providers = read(*admin, uid, PR_STORE_PROVIDERS, [](const SPropValue& value) {
      return std::u16string(reinterpret_cast<const char16_t*>(value.Value.bin.lpb), value.Value.bin.cb / 2);
    });
    MAPIUID provider{};
    // Takes the first UID. The bound keeps the copy inside a shorter value, and the rest of
    // provider then stays zero.
    std::memcpy(provider.ab, providers.data(), std::min<std::size_t>(16, providers.size() * 2));
    return read(*admin, provider, 0x6708001F,
                [](const SPropValue& value) { return std::u16string(value.Value.lpszW); });
  }

  // A product-section property read through its profile section.
  SPropValue productValue(const std::string& profile, ULONG tag, std::vector<Bytes>& keep) {
    ComPtr<IMsgServiceAdmin> admin;
    EXPECT_EQ(services(profile, admin), S_OK);
    MAPIUID uid{{0x95, 0xe4, 0x78, 0x38, 0x07, 0x05, 0x7d, 0x44, 0xae, 0x84, 0x28, 0x80, 0xc9, 0x47, 0xf0, 0x09}};
    SPropValue copy{};
    read(*admin, uid, tag, [&](const SPropValue& value) {
      copy = value;
      if (PROP_TYPE(tag) == PT_UNICODE) {
        keep.push_back(text16(value.Value.lpszW));
        copy.Value.lpszW = reinterpret_cast<char16_t*>(keep.back().data());
      } else if (PROP_TYPE(tag) == PT_STRING8) {
        keep.push_back(text8(value.Value.lpszA));
        copy.Value.lpszA = reinterpret_cast<char*>(keep.back().data());
      }
      // The text is not used here; the reader has to return one to fit read.
      return std::u16string();
    });
    return copy;
  }

  IProfAdmin& admin() { return *admin_; }

 private:
  // Fetches a single property and hands it to reader while the buffer is still alive. The reader
  // must copy whatever it wants to keep.
  template <class Read>
  std::u16string read(IMsgServiceAdmin& admin, MAPIUID& uid, ULONG tag, Read reader) {
    ComPtr<IProfSect> section;
    EXPECT_EQ(admin.OpenProfileSection(&uid, &IID_IProfSect, MAPI_FORCE_ACCESS, section.put()), S_OK);
    if (!section) return u"(no section)";
    // Laid out like an SPropTagArray with room for one tag: the count, then the tags.
    struct {
      ULONG cValues = 1;
      ULONG aulPropTag[1];
    } tags{1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(section->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &values), S_OK);
    std::u16string result = u"(missing)";
    // GetProps marks a property it could not deliver by changing the type in the returned tag, so
    // the tag has to be compared as well as the count.
    if (count == 1 && values != nullptr && values[0].ulPropTag == tag) result = reader(values[0]);
    allocator_->free(values);
    return result;
  }

  ComPtr<IProfAdmin> admin_;
  ComPtr<IMapiAllocator> allocator_;
};

class ProfileCreation : public vesk::testing::ProfileMakerFixture {};

TEST_F(ProfileCreation, TheTwelvePropertiesAreWrittenInOrderAndType) {
  // The password literal is split because a hex escape takes all hex digits that follow, and the
  // "c" of "cret" would be read as part of \xa9.
  ASSERT_EQ(
      vesk::testing::runProfileMaker({"/profile=Mail", "/host=mail.example.com", "/user=\xc3\xa9t\xc3\xa9",
                                      "/password=s\xc3\xa9"
                                      "cret",
                                      "/nossl", "/port=8080", "/tlimit=60", "/nocompression", "/offline", "/quiet"})
          .status,
      0);
  std::vector<std::wstring> expected;
  // Comparing the names as one list checks order and completeness together: an extra or missing
  // value fails too.
  for (ULONG tag : kTags) expected.push_back(VeskRegistryUtils::propValueName(tag));
  EXPECT_EQ(valueNames("Mail"), expected);

  // Parallel to kTags. With /nossl the given port lands in the HTTP entry while HTTPS keeps its
  // default 443; the password starts with the UTF-8 byte order mark EF BB BF; saving is on because
  // /nosavepass is absent.
  const Bytes values[] = {text8("mail.example.com"),
                          text8("\xc3\xa9t\xc3\xa9"),
                          text8("\xef\xbb\xbfs\xc3\xa9"
                                "cret"),
                          flag(true),
                          text16(u"\u00e9t\u00e9"),
                          number(8080),
                          number(443),
                          flag(false),
                          flag(false),
                          flag(false),
                          number(60),
                          flag(true)};
  for (std::size_t i = 0; i < std::size(kTags); ++i) EXPECT_EQ(property("Mail", kTags[i]), values[i]) << i;
  std::wstring user;
  ASSERT_TRUE(VeskRegistryUtils::getStringProp(L"Mail", 0, kTags[4], user));
  EXPECT_EQ(user, L"\u00e9t\u00e9");

  // Reads some of the same values through MAPI, to show that the registry bytes come back with the
  // right types.
  Mapi mapi;
  std::vector<Bytes> keep;
  EXPECT_STREQ(mapi.productValue("Mail", kTags[0], keep).Value.lpszA, "mail.example.com");
  EXPECT_EQ(std::u16string(mapi.productValue("Mail", kTags[4], keep).Value.lpszW), u"\u00e9t\u00e9");
  EXPECT_EQ(mapi.productValue("Mail", kTags[5], keep).Value.l, 8080);
  EXPECT_EQ(mapi.productValue("Mail", kTags[11], keep).Value.b, 1);
  EXPECT_EQ(mapi.dataKey("Mail"), u"Mail");
}

TEST_F(ProfileCreation, UserNamesAndPasswordsAsTheOptionsSay) {
  // The expected bytes of the user name in both encodings, of the password, and the save-password
  // flag for a set of options.
  struct Case {
    std::string profile;
    std::vector<std::string> options;
    Bytes user8;
    Bytes user16;
    Bytes password;
    bool savePassword;
  };
  // Where no password is stored, the value is an empty text without the byte order mark, and
  // /nosavepass clears the flag as well. In "Wide" the three UTF-8 bytes E6 97 A5 become the
  // single UTF-16 unit 65E5.
  const Case cases[] = {
      {"One", {"/user=a", "/password=pw"}, text8("a"), text16(u"a"), text8("\xef\xbb\xbfpw"), true},
      {"Spa", {"/spa"}, text8(""), text16(u""), text8(""), true},
      {"NoPassword", {"/user=a", "/offline"}, text8("a"), text16(u"a"), text8(""), true},
      {"NotSaved", {"/user=a", "/password=pw", "/nosavepass"}, text8("a"), text16(u"a"), text8(""), false},
      {"Wide",
       {"/user=\xe6\x97\xa5", "/password=\xe2\x82\xac"},
       text8("\xe6\x97\xa5"),
       text16(u"\u65e5"),
       text8("\xef\xbb\xbf\xe2\x82\xac"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // Each case gets its own profile name, so none meets the profile of an earlier case.
    std::vector<std::string> arguments{"/profile=" + c.profile, "/host=mail.example.com", "/quiet"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(vesk::testing::runProfileMaker(arguments).status, 0);
    EXPECT_EQ(property(c.profile, kTags[1]), c.user8);
    EXPECT_EQ(property(c.profile, kTags[4]), c.user16);
    EXPECT_EQ(property(c.profile, kTags[2]), c.password);
    EXPECT_EQ(property(c.profile, kTags[3]), flag(c.savePassword));
  }
}

TEST_F(ProfileCreation, TheProfileBecomesTheDefaultOrTheClientIsAskedToLetTheUserPick) {
  const std::vector<std::string> base{"/host=mail.example.com", "/user=u", "/password=pw", "/quiet"};
  const auto run = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), base.begin(), base.end());
    return vesk::testing::runProfileMaker(extra).status;
  };
  ASSERT_EQ(run({"/profile=Main"}), 0);
  const std::wstring defaultKey = profileLayout::defaultProfileKeyFor(RegistryConfig::instance().getProfilesRoot());
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, defaultKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE data[64];
  DWORD size = sizeof data, type = 0;
  // size goes in as the buffer's capacity and comes out as the bytes stored, terminator included:
  // 10 for "Main".
  ASSERT_EQ(RegQueryValueExW(key, L"DefaultProfile", nullptr, &type, data, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Bytes(data, data + size), text16(u"Main"));

  // Without the client's options key the run fails and its profile goes again.
  const std::wstring options = L"Software\\Microsoft\\Exchange\\Client\\Options";
  EXPECT_EQ(run({"/profile=Pick", "/nodefault"}), 2);  // ERROR_FILE_NOT_FOUND as an HRESULT, its low byte
  // Only the earlier profile is left, so the failed run took "Pick" away again and the same name
  // can be used below.
  EXPECT_EQ(profileKeys(), std::vector<std::wstring>{L"Main"});
  seed::createKey(HKEY_CURRENT_USER, options);
  ASSERT_EQ(run({"/profile=Pick", "/nodefault"}), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, options.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // The query for "Main" left 10 here; the full capacity has to be restored before the next one.
  size = sizeof data;
  ASSERT_EQ(RegQueryValueExW(key, L"PickLogonProfile", nullptr, &type, data, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  // The text "1" in UTF-16 with its terminator, not a number.
  EXPECT_EQ(Bytes(data, data + size), (Bytes{'1', 0, 0, 0}));
}

TEST_F(ProfileCreation, RenameTakesTheFirstFreeSuffix) {
  {
    // The inner block ends this MAPI session before the tool runs. With R, R.001 and R.002 taken,
    // index 3 is the first one free.
    Mapi mapi;
    for (const char* name : {"R", "R.001", "R.002"}) ASSERT_EQ(mapi.create(name), S_OK);
  }
  const auto outcome =
      vesk::testing::runProfileMaker({"/profile=R", "/host=mail.example.com", "/user=u", "/password=pw", "/rename"});
  // Status 1 means success under another name. /quiet is left out because the messages are checked
  // too.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("Creating MAPI profile.\nMAPI profile 'R' already exists, name 'R.003' is used.\n"),
            std::string::npos);
  EXPECT_NE(outcome.out.find("\nMAPI profile 'R.003' is ready to use.\n"), std::string::npos);
  Mapi mapi;
  EXPECT_EQ(mapi.dataKey("R.003"), u"R.003");
}

TEST_F(ProfileCreation, RewriteReplacesTheProfileOnlyOnceTheNewOneIsComplete) {
  // The profile name stays the same and only the host changes, so the stored host tells which
  // run's profile is in place.
  const auto run = [](const std::string& host) {
    return vesk::testing::runProfileMaker(
               {"/profile=Work", "/host=" + host, "/user=u", "/password=pw", "/rewrite", "/quiet"})
        .status;
  };
  ASSERT_EQ(run("first.example.com"), 0);
  ASSERT_EQ(run("second.example.com"), 0);
  EXPECT_EQ(property("Work", kTags[0]), text8("second.example.com"));
  // A single key also shows that no intermediate profile remains.
  EXPECT_EQ(profileKeys(), std::vector<std::wstring>{L"Work"});
  {
    // The data key names the same data folder as before, so the cache is found again.
    Mapi mapi;
    EXPECT_EQ(mapi.dataKey("Work"), u"Work");
  }

  // The space makes the host invalid, so the new profile is refused; the checks after it expect
  // the second run's profile untouched.
  EXPECT_EQ(run("bad host"), 0x19);  // MAPI_E_EXTENDED_ERROR
  EXPECT_EQ(property("Work", kTags[0]), text8("second.example.com"));
  EXPECT_EQ(profileKeys(), std::vector<std::wstring>{L"Work"});
  Mapi mapi;
  EXPECT_EQ(mapi.dataKey("Work"), u"Work");
}

// Calls Parameters and Creator directly, because the exception's message is needed and a run of
// the tool passes on only a status.
TEST_F(ProfileCreation, ARefusedConfigurationGivesTheProvidersTextAndLeavesNoProfile) {
  // Held as std::string so that argv points to writable memory, which parse overwrites.
  std::vector<std::string> arguments{"ProfileMaker", "/profile=Refused", "/host=mail server",
                                     "/user=u",      "/password=pw",     "/quiet"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  profileMaker::Parameters parameters;
  ASSERT_EQ(parameters.parse(static_cast<int>(argv.size()), argv.data()), 0);
  EXPECT_EQ(arguments[4], "/password=xx");  // gone from the argument memory

  // Starts as success, so the check below fails if execute does not throw.
  HRESULT hr = S_OK;
  std::wstring message;
  try {
    profileMaker::Creator creator;
    std::string name;
    creator.execute(parameters, name);
  } catch (const HResultException& error) {
    hr = error.getHResult();
    message = error.message();
  }
  EXPECT_EQ(hr, MAPI_E_EXTENDED_ERROR);
  EXPECT_NE(message.find(L"The server name \"mail server\" is not a host name."), std::wstring::npos) << message;
  EXPECT_TRUE(profileKeys().empty());
}

}  // namespace
