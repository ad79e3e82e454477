/*
 * Drives profiles, services, sections and the default profile through the MAPI interfaces, and
 * looks at the registry where the interface does not show the outcome. The fixture initialises
 * MAPI and obtains the administration object before each test, and releases both in the opposite
 * order. A test creates a profile, opens its service administration by name, and goes on from
 * there to tables and sections. The small structs own the memory that those calls return, so that
 * a failed assertion, which leaves the test early, still frees it.
 */
#include "platform/mapi/profiles/ProfAdmin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/TaskMemoryChain.h"
#include "platform/mapi/MapiInitialization.h"
#include "platform/mapi/profiles/MessageServices.h"
#include "platform/registry/Hive.h"
#include "platform/registry/ProfileLayout.h"
#include "platform/registry/Registry.h"
#include "platform/winerror.h"

namespace {

// LPTSTR is a narrow pointer type here, so UTF-16 text is passed by a cast and the call must carry
// MAPI_UNICODE. The pointer is into the string, which has to outlive the call.
LPTSTR text(std::u16string& value) { return reinterpret_cast<LPTSTR>(value.data()); }

// Frees row sets and value arrays as MAPI's callers do.
struct Rows {
  LPSRowSet set = nullptr;
  // The property array of a row is an allocation of its own, so the rows are freed before the set
  // that points to them.
  ~Rows() {
    if (set == nullptr) return;
    for (ULONG i = 0; i < set->cRows; ++i) taskMemFreeBuffer(set->aRow[i].lpProps);
    taskMemFreeBuffer(set);
  }
};
struct Values {
  LPSPropValue values = nullptr;
  ULONG count = 0;
  // One call is enough, because texts and binary data are linked to the block of the array.
  ~Values() { taskMemFreeBuffer(values); }
};

// Has the layout of SPropTagArray, a count followed by the tags, but with room for N of them. That
// is what makes the cast in get() work, so the order of the two fields must stay.
template <std::size_t N>
struct Tags {
  ULONG cValues = N;
  ULONG aulPropTag[N];
  LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(this); }
};

// The restriction points to value and name and copies neither, so both must live as long as it is
// used. Calling this again with the same value changes what an earlier restriction compares with.
SRestriction nameIs(SPropValue& value, char* name) {
  value = SPropValue{};
  value.ulPropTag = PR_SERVICE_NAME_A;
  value.Value.lpszA = name;
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty.relop = RELOP_EQ;
  restriction.res.resProperty.ulPropTag = PR_SERVICE_NAME_A;
  restriction.res.resProperty.lpProp = &value;
  return restriction;
}

// A wrong property is recorded as a failure and gives a zero UID. The size is tested again before
// the copy because EXPECT_EQ does not stop the function.
MAPIUID uidOf(const SPropValue& value) {
  MAPIUID uid{};
  EXPECT_EQ(value.ulPropTag, PR_SERVICE_UID);
  if (value.ulPropTag == PR_SERVICE_UID && value.Value.bin.cb == 16) std::memcpy(uid.ab, value.Value.bin.lpb, 16);
  return uid;
}

class ProfileAdministration : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first: adminProfiles gives MAPI_E_NOT_INITIALIZED on a thread without an
    // initialisation.
    ASSERT_EQ(mapiInit::initialize(nullptr), S_OK);
    ASSERT_EQ(mapiProfiles::adminProfiles(0, admin_.put()), S_OK);
  }
  void TearDown() override {
    // The object is released while MAPI is still initialised.
    admin_.reset();
    mapiInit::uninitialize();
  }

  ComPtr<IMsgServiceAdmin> services(const std::u16string& profile) {
    // The interface takes a pointer to writable text, hence the copy of the const argument.
    std::u16string name = profile;
    ComPtr<IMsgServiceAdmin> result;
    EXPECT_EQ(admin_->AdminServices(text(name), nullptr, 0, MAPI_UNICODE, result.put()), S_OK);
    return result;
  }
  HRESULT create(const std::u16string& profile) {
    std::u16string name = profile;
    return admin_->CreateProfile(text(name), nullptr, 0, MAPI_UNICODE);
  }

  ComPtr<IProfAdmin> admin_;
};

TEST_F(ProfileAdministration, ProfilesAreCreatedOnceAndUnknownOnesAreNotFound) {
  // Two arguments are wrong here, and the null pointer is reported before the unknown flag 0x4.
  EXPECT_EQ(mapiProfiles::adminProfiles(0x4, nullptr), E_INVALIDARG);
  ComPtr<IProfAdmin> other;
  EXPECT_EQ(mapiProfiles::adminProfiles(0x4, other.put()), MAPI_E_UNKNOWN_FLAGS);

  ASSERT_EQ(create(u"Work"), S_OK);
  EXPECT_EQ(create(u"Work"), E_ACCESSDENIED);
  EXPECT_EQ(create(u"WORK"), E_ACCESSDENIED);  // names are keys: compared without regard to case
  // Without MAPI_UNICODE the same name as narrow text must lead to the same profile.
  char narrow[] = "Work";
  EXPECT_EQ(admin_->CreateProfile(narrow, nullptr, 0, 0), E_ACCESSDENIED);
  // These are an empty name, a registry path separator, and a control character (tab is 0x09,
  // below 0x20).
  for (const char16_t* bad : {u"", u"a\\b", u"tab\there"}) EXPECT_EQ(create(bad), E_INVALIDARG);

  std::u16string missing = u"Missing";
  ComPtr<IMsgServiceAdmin> none;
  EXPECT_EQ(admin_->AdminServices(text(missing), nullptr, 0, MAPI_UNICODE, none.put()), MAPI_E_NOT_FOUND);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(admin_->DeleteProfile(text(missing), MAPI_UNICODE), MAPI_E_NOT_FOUND);

  std::u16string work = u"Work";
  EXPECT_EQ(admin_->DeleteProfile(text(work), MAPI_UNICODE), S_OK);
  EXPECT_EQ(admin_->AdminServices(text(work), nullptr, 0, MAPI_UNICODE, none.put()), MAPI_E_NOT_FOUND);
  // A deleted name is free again; a key left behind would give E_ACCESSDENIED here.
  EXPECT_EQ(create(u"Work"), S_OK);
}

TEST_F(ProfileAdministration, ServiceTablesAreRestrictedSearchedAndRead) {
  // The name has a character outside ASCII, so the data key read at the end of the test also shows
  // that text conversion keeps it.
  ASSERT_EQ(create(u"Caf\u00e9"), S_OK);
  auto admin = services(u"Caf\u00e9");
  char store[] = "TALVOMBF", book[] = "CONTAB", unknown[] = "NOSUCH";
  ASSERT_EQ(admin->CreateMsgService(store, nullptr, 0, 0), S_OK);
  // The address book stands between two stores, so the search has to pass over a row and the
  // restriction has to keep two rows that are not neighbours.
  ASSERT_EQ(admin->CreateMsgService(book, nullptr, 0, 0), S_OK);
  ASSERT_EQ(admin->CreateMsgService(store, nullptr, 0, 0), S_OK);
  EXPECT_EQ(admin->CreateMsgService(unknown, nullptr, 0, 0), MAPI_E_NOT_FOUND);

  ComPtr<IMAPITable> table;
  ASSERT_EQ(admin->GetMsgServiceTable(0, table.put()), S_OK);
  Tags<2> columns{2, {PR_SERVICE_UID, PR_SERVICE_NAME_A}};
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  SPropValue value;
  SRestriction byName = nameIs(value, book);
  // A successful search leaves the table at the row found, which the next QueryRows then reads.
  ASSERT_EQ(table->FindRow(&byName, BOOKMARK_BEGINNING, 0), S_OK);
  {
    Rows rows;
    ASSERT_EQ(table->QueryRows(1, 0, &rows.set), S_OK);
    ASSERT_EQ(rows.set->cRows, 1u);
    ASSERT_EQ(rows.set->aRow[0].cValues, 2u);
    EXPECT_STREQ(rows.set->aRow[0].lpProps[1].Value.lpszA, "CONTAB");
  }
  SRestriction none = nameIs(value, unknown);
  EXPECT_EQ(table->FindRow(&none, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);

  SRestriction stores = nameIs(value, store);
  ASSERT_EQ(table->Restrict(&stores, 0), S_OK);
  std::vector<MAPIUID> found;
  // Each query takes one row and moves on, and an empty set marks the end. Rows is declared inside
  // the loop so that each set is freed before the next query.
  for (;;) {
    Rows rows;
    ASSERT_EQ(table->QueryRows(1, 0, &rows.set), S_OK);
    if (rows.set->cRows == 0) break;
    found.push_back(uidOf(rows.set->aRow[0].lpProps[0]));
  }
  ASSERT_EQ(found.size(), 2u);
  SRestriction tooComplex{};
  tooComplex.rt = RES_CONTENT;
  EXPECT_EQ(table->Restrict(&tooComplex, 0), MAPI_E_TOO_COMPLEX);

  // Each store service has its number and one store provider, whose section holds the
  // profile's name as its data key.
  for (std::size_t i = 0; i < found.size(); ++i) {
    ComPtr<IProfSect> section;
    EXPECT_EQ(admin->OpenProfileSection(&found[i], &IID_IProfSect, 0, section.put()), E_ACCESSDENIED);
    ASSERT_EQ(admin->OpenProfileSection(&found[i], &IID_IProfSect, MAPI_FORCE_ACCESS, section.put()), S_OK);
    Tags<3> tags{3, {mapiProfiles::kServiceNumberTag, PR_STORE_PROVIDERS, PR_AB_PROVIDERS}};
    Values values;
    // MAPI_W_ERRORS_RETURNED is a warning and would pass a SUCCEEDED test, so the exact code is
    // compared. It is due to the third tag: a store service has no address book providers, and
    // 0x3D01 comes back with the type PT_ERROR.
    ASSERT_EQ(section->GetProps(tags.get(), MAPI_UNICODE, &values.count, &values.values), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(values.count, 3u);
    // Numbers follow the order of creation among services of the same name: the two stores have 0
    // and 1, although the address book was created between them.
    EXPECT_EQ(values.values[0].Value.l, static_cast<LONG>(i));
    ASSERT_EQ(values.values[1].Value.bin.cb, 16u);
    EXPECT_EQ(values.values[2].ulPropTag, PROP_TAG(PT_ERROR, 0x3D01));
    EXPECT_EQ(values.values[2].Value.err, MAPI_E_NOT_FOUND);

    MAPIUID provider{};
    std::memcpy(provider.ab, values.values[1].Value.bin.lpb, 16);
    ComPtr<IProfSect> providerSection;
    ASSERT_EQ(admin->OpenProfileSection(&provider, &IID_IProfSect, MAPI_FORCE_ACCESS, providerSection.put()), S_OK);
    Tags<1> key{1, {mapiProfiles::kDataKeyTag}};
    Values data;
    ASSERT_EQ(providerSection->GetProps(key.get(), MAPI_UNICODE, &data.count, &data.values), S_OK);
    EXPECT_EQ(std::u16string(data.values[0].Value.lpszW), u"Caf\u00e9");
  }

  ASSERT_EQ(admin->DeleteMsgService(&found[0]), S_OK);
  EXPECT_EQ(admin->DeleteMsgService(&found[0]), MAPI_E_NOT_FOUND);
  ComPtr<IMAPITable> after;
  ASSERT_EQ(admin->GetMsgServiceTable(0, after.put()), S_OK);
  ULONG count = 0;
  ASSERT_EQ(after->GetRowCount(0, &count), S_OK);
  // Three services were created and one was deleted.
  EXPECT_EQ(count, 2u);
}

TEST_F(ProfileAdministration, SectionsKeepTypedValuesAndReportMissingOnes) {
  ASSERT_EQ(create(u"Props"), S_OK);
  auto admin = services(u"Props");
  // A new UID names a section that does not exist yet, so the SetProps below also has to create
  // it.
  MAPIUID uid = mapiProfiles::newUid();
  ComPtr<IProfSect> section;
  ASSERT_EQ(admin->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.put()), S_OK);
  char narrow[] = "narrow";
  BYTE bytes[] = {1, 2, 3};
  SPropValue values[4]{};
  values[0].ulPropTag = PROP_TAG(PT_LONG, 0x6600);
  values[0].Value.l = -5;
  values[1].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6601);
  values[1].Value.b = 1;
  values[2].ulPropTag = PROP_TAG(PT_STRING8, 0x6602);
  values[2].Value.lpszA = narrow;
  values[3].ulPropTag = PROP_TAG(PT_BINARY, 0x6603);
  values[3].Value.bin = {3, bytes};
  ASSERT_EQ(section->SetProps(4, values, nullptr), S_OK);

  ComPtr<IProfSect> reader;
  ASSERT_EQ(admin->OpenProfileSection(&uid, nullptr, 0, reader.put()), S_OK);
  EXPECT_EQ(reader->SetProps(1, values, nullptr), E_ACCESSDENIED);  // opened for reading

  // 0x6602 was stored as narrow text and is asked for as PT_UNICODE, and 0x6604 was never written.
  // The result is four values and one error, in the order of the tags.
  Tags<5> tags{5,
               {PROP_TAG(PT_LONG, 0x6600), PROP_TAG(PT_BOOLEAN, 0x6601), PROP_TAG(PT_UNICODE, 0x6602),
                PROP_TAG(PT_BINARY, 0x6603), PROP_TAG(PT_LONG, 0x6604)}};
  Values read;
  ASSERT_EQ(section->GetProps(tags.get(), MAPI_UNICODE, &read.count, &read.values), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(read.count, 5u);
  EXPECT_EQ(read.values[0].Value.l, -5);
  EXPECT_EQ(read.values[1].Value.b, 1);
  EXPECT_EQ(std::u16string(read.values[2].Value.lpszW), u"narrow");  // converted to the width asked
  ASSERT_EQ(read.values[3].Value.bin.cb, 3u);
  EXPECT_EQ(read.values[3].Value.bin.lpb[2], 3);
  EXPECT_EQ(read.values[4].ulPropTag, PROP_TAG(PT_ERROR, 0x6604));
  EXPECT_EQ(read.values[4].Value.err, MAPI_E_NOT_FOUND);

  // The store is the user's alone.
  struct stat info {};
  const auto hive = registry::hiveFor(registry::registryFolder(), registry::Root::CurrentUser);
  ASSERT_EQ(::stat(hive->file().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProfileAdministration, ARefusedConfigurationLeavesTheProvidersText) {
  ASSERT_EQ(create(u"Mail"), S_OK);
  auto admin = services(u"Mail");
  char store[] = "TALVOMBF";
  ASSERT_EQ(admin->CreateMsgService(store, nullptr, 0, 0), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(admin->GetMsgServiceTable(0, table.put()), S_OK);
  Rows rows;
  ASSERT_EQ(table->QueryRows(1, 0, &rows.set), S_OK);
  ASSERT_EQ(rows.set->cRows, 1u);
  MAPIUID uid{};
  // No columns were chosen for this table, so the UID is looked up by its tag instead of by
  // position.
  for (ULONG i = 0; i < rows.set->aRow[0].cValues; ++i)
    if (rows.set->aRow[0].lpProps[i].ulPropTag == PR_SERVICE_UID)
      std::memcpy(uid.ab, rows.set->aRow[0].lpProps[i].Value.bin.lpb, 16);

  struct Case {
    const char* host;
    HRESULT expected;
  };
  // The order matters: the empty name is the last one refused, and it is the one quoted in the
  // text checked below.
  for (const Case& c : {Case{"mail server", MAPI_E_EXTENDED_ERROR}, Case{"mail\tserver", MAPI_E_EXTENDED_ERROR},
                        Case{"", MAPI_E_EXTENDED_ERROR}, Case{"mail.example.com", S_OK}}) {
    // The property points into this string, so it has to live until the call returns.
    std::string host = c.host;
    SPropValue value{};
    value.ulPropTag = mapiProfiles::kHostTag;
    value.Value.lpszA = host.data();
    EXPECT_EQ(admin->ConfigureMsgService(&uid, 0, 0, 1, &value), c.expected) << c.host;
  }
  // The accepted host came after the refused ones, so this also shows that a success leaves the
  // earlier error text in place.
  LPMAPIERROR error = nullptr;
  ASSERT_EQ(admin->GetLastError(MAPI_E_EXTENDED_ERROR, MAPI_UNICODE, &error), S_OK);
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->lpszError, nullptr);
  EXPECT_EQ(std::u16string(error->lpszError), u"The server name \"\" is not a host name.");
  taskMemFreeBuffer(error);
  // An unknown result still succeeds and returns an error structure, which the caller has to free
  // although its text is null.
  ASSERT_EQ(admin->GetLastError(MAPI_E_NOT_FOUND, 0, &error), S_OK);
  EXPECT_EQ(error->lpszError, nullptr);  // nothing known about that result
  taskMemFreeBuffer(error);

  // The accepted configuration is in the product's section.
  ComPtr<IProfSect> product;
  MAPIUID productUid{{0x95, 0xe4, 0x78, 0x38, 0x07, 0x05, 0x7d, 0x44, 0xae, 0x84, 0x28, 0x80, 0xc9, 0x47, 0xf0, 0x09}};
  ASSERT_EQ(admin->OpenProfileSection(&productUid, nullptr, 0, product.put()), S_OK);
  Tags<1> tags{1, {mapiProfiles::kHostTag}};
  Values values;
  ASSERT_EQ(product->GetProps(tags.get(), 0, &values.count, &values.values), S_OK);
  EXPECT_STREQ(values.values[0].Value.lpszA, "mail.example.com");
}

TEST_F(ProfileAdministration, TheDefaultProfileFollowsRenamesAndGoesWithItsProfile) {
  ASSERT_EQ(create(u"Old"), S_OK);
  ASSERT_EQ(create(u"Taken"), S_OK);
  std::u16string old = u"Old", taken = u"Taken", renamed = u"New";
  std::u16string missing = u"Missing";
  EXPECT_EQ(admin_->SetDefaultProfile(text(missing), MAPI_UNICODE), MAPI_E_NOT_FOUND);
  ASSERT_EQ(admin_->SetDefaultProfile(text(old), MAPI_UNICODE), S_OK);
  // A refused rename must leave the old profile and its default mark alone; the rename that
  // follows depends on both.
  EXPECT_EQ(admin_->RenameProfile(text(old), nullptr, text(taken), 0, MAPI_UNICODE), E_ACCESSDENIED);
  ASSERT_EQ(admin_->RenameProfile(text(old), nullptr, text(renamed), 0, MAPI_UNICODE), S_OK);

  const std::wstring root = profileLayout::profilesRoot();
  // Reads the default from the registry itself. A missing key, a missing value and a value of
  // another type all count as none.
  const auto defaultName = [&]() -> std::u16string {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, profileLayout::defaultProfileKeyFor(root).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return u"(none)";
    char16_t data[64]{};
    // The size given is 126 of the 128 bytes, so the last unit of the zeroed buffer stays zero and
    // ends the text even if the value fills the rest.
    DWORD size = sizeof data - 2, type = 0;
    const LONG status = RegQueryValueExW(key, L"DefaultProfile", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(data) : u"(none)";
  };
  EXPECT_EQ(defaultName(), u"New");
  ComPtr<IMsgServiceAdmin> gone;
  EXPECT_EQ(admin_->AdminServices(text(old), nullptr, 0, MAPI_UNICODE, gone.put()), MAPI_E_NOT_FOUND);
  ASSERT_EQ(admin_->DeleteProfile(text(renamed), MAPI_UNICODE), S_OK);
  // Deleting the profile must take the default value with it, or the registry would go on naming a
  // profile that is gone.
  EXPECT_EQ(defaultName(), u"(none)");
}

}  // namespace
