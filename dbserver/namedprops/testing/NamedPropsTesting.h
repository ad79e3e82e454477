#pragma once
// Test support for the named properties: a profile owning a name cache (its common
// database restored from the carried image, a real pools wrapper and profile log, with
// warnings of the database facility enabled, and a count of the connections the cache
// takes), name arrays built from plain values, and the rows of the named_property table.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ErrorLocation.h"
#include "config/Log/CommonLog.h"
#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "dbserver/db/DbConnectionPoolsWrapper.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/NamedPropsCacheOwner.h"
#include "dbserver/db/NamedPropsManagerCache.h"
#include "dbserver/db/ProfileLog.h"
#include "dbserver/db/testing/PoolTesting.h"
#include "dbserver/db/testing/SchemaDatabases.h"
#include "dbserver/db/testing/TestConfiguration.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

// The profile: its common database, pools and log.
class TestNamedPropsOwner : public NamedPropsCacheOwner {
 public:
  explicit TestNamedPropsOwner(const char* fileName = "common.fdb")
      : TestNamedPropsOwner(Existing{databaseFromImage(SchemaImage::Common, fileName)}) {}

  // The profile over a common database that exists already, with pools and a log of its
  // own: what a backend started anew finds.
  struct Existing {
    std::string path;
  };
  explicit TestNamedPropsOwner(Existing existing)
      : configuration_(L"Named", L"Named profile", 1), path_(std::move(existing.path)) {
    enableWarnings();
    EXPECT_TRUE(createCommonLog(commonLog_));
    profileLog_ = std::make_unique<ProfileLog>(configuration_.get(), L"Named", commonLog_);
    pools_ = boost::make_shared<DbConnectionPoolsWrapper>(boost::make_shared<DbRecordingLogger>());
    pools_->addPool(Guid(), utf::utf8ToWide(path_));
  }

  boost::shared_ptr<DbConnection> getCommonDbConnection(bool client) override {
    ++connections;
    if (failConnections) VESK_HERE("TestNamedPropsOwner::getCommonDbConnection").raise(VESK_E_DATABASE, L"refused");
    return pools_->getDbConnection(Guid(), client, true);
  }
  const ProfileLog& getProfileLog() const override { return *profileLog_; }

  const std::string& path() const noexcept { return path_; }
  const boost::shared_ptr<DbConnectionPoolsWrapper>& pools() const noexcept { return pools_; }
  // A read-write transaction on a client connection of the common database.
  std::unique_ptr<DbTransaction> transaction() {
    return std::make_unique<DbTransaction>(pools_->getDbConnection(Guid(), true, true), DbTransactionKind::readWrite);
  }

  // The text of the profile's log file so far.
  std::string logText() const {
    ComPtr<ILog> log;
    EXPECT_EQ(profileLog_->getLog(log.put()), S_OK);
    log->flush();
    BSTR directory = nullptr;
    BSTR file = nullptr;
    BSTR backup = nullptr;
    EXPECT_EQ(log->getFileNames(&directory, &file, &backup), S_OK);
    const std::filesystem::path folder(utf::utf16ToUtf8(directory));
    const std::string name = utf::utf16ToUtf8(file);
    SysFreeString(directory);
    SysFreeString(file);
    SysFreeString(backup);
    std::ifstream in(folder / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::atomic<int> connections{0};
  // Connections are refused with VESK_E_DATABASE while set.
  std::atomic<bool> failConnections{false};

 private:
  static void enableWarnings() {
    seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), L"LogWarning", REG_DWORD,
                seed::dword(logFacility::database));
  }

  TestConfiguration configuration_;
  std::string path_;
  boost::shared_ptr<CommonLog> commonLog_;
  std::unique_ptr<ProfileLog> profileLog_;
  boost::shared_ptr<DbConnectionPoolsWrapper> pools_;
};

// A name array in the test's own memory. Entries are added as names or LIDs of a set,
// or as malformed entries; the array stays valid while the builder lives.
class NameArray {
 public:
  NameArray& name(const GUID& set, const std::u16string& text) {
    names_.push_back(text);
    return add(set, MNID_STRING, [&](MAPINAMEID& entry) { entry.Kind.lpwstrName = names_.back().data(); });
  }
  NameArray& lid(const GUID& set, LONG lid) {
    return add(set, MNID_ID, [&](MAPINAMEID& entry) { entry.Kind.lID = lid; });
  }
  // Raw bytes as a wide name's buffer (a packed ANSI name), zero-terminated.
  NameArray& packed(const GUID& set, const std::string& bytes) {
    std::u16string units((bytes.size() + 2) / 2, u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      units[i / 2] = static_cast<char16_t>(units[i / 2] | (static_cast<unsigned char>(bytes[i]) << (8 * (i % 2))));
    names_.push_back(units);
    return add(set, MNID_STRING, [&](MAPINAMEID& entry) { entry.Kind.lpwstrName = names_.back().data(); });
  }
  NameArray& nullEntry() {
    pointers_.push_back(nullptr);
    return *this;
  }
  NameArray& withoutGuid(LONG lid) {
    entries_.push_back(MAPINAMEID{nullptr, MNID_ID, {}});
    entries_.back().Kind.lID = lid;
    pointers_.push_back(&entries_.back());
    return *this;
  }
  NameArray& nullName(const GUID& set) {
    return add(set, MNID_STRING, [](MAPINAMEID& entry) { entry.Kind.lpwstrName = nullptr; });
  }
  NameArray& kind(const GUID& set, ULONG kind) {
    return add(set, kind, [](MAPINAMEID& entry) { entry.Kind.lID = 1; });
  }

  _MAPINAMEID_ARRAY* get() {
    array_.count = static_cast<ULONG>(pointers_.size());
    array_.names = pointers_.data();
    return &array_;
  }

 private:
  template <class Fill>
  NameArray& add(const GUID& set, ULONG kind, Fill fill) {
    guids_.push_back(set);
    entries_.push_back(MAPINAMEID{&guids_.back(), kind, {}});
    fill(entries_.back());
    pointers_.push_back(&entries_.back());
    return *this;
  }

  std::deque<GUID> guids_;
  std::deque<std::u16string> names_;
  std::deque<MAPINAMEID> entries_;
  std::vector<MAPINAMEID*> pointers_;
  _MAPINAMEID_ARRAY array_{};
};

// The rows of named_property as "id guid name-or-LID", by identifier (the id in hex).
inline std::vector<std::string> namedPropertyRows(const std::string& path) {
  SqlSession session(path, "");
  std::vector<std::string> rows;
  for (const auto& row :
       session.rows("select id, guid, coalesce(property_name, '#' || property_id) from named_property order by id")) {
    std::ostringstream text;
    text << std::hex << std::uppercase << std::stol(row[0]);
    Guid guid;
    guid.setData(row[1]);
    rows.push_back(text.str() + " " + guid.toString() + " " + row[2]);
  }
  return rows;
}

}  // namespace vesk::testing
