#pragma once
// A client's picture of a live table for the tests of change processing: the rows read
// from a table (the instance key in column 0, every column as text), and an advise sink
// that keeps that picture by the table's notifications the way a client does (ADDED and
// MODIFIED placed after propPrior, DELETED by instance key, TABLE_CHANGED as a reload at
// the next look). A test compares the picture with a fresh load of the same table.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "dbserver/tables/IDbTable.h"
#include "dbserver/tables/testing/TableArguments.h"
#include "platform/com/ComObject.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace tablesTesting {

// One row of a client's picture: its instance key's bytes and every column as text.
struct ModelRow {
  std::string key;
  std::string text;
};

// The bytes of a binary value (an instance key); empty for any other type.
inline std::string keyOf(const SPropValue& value) {
  if (PROP_TYPE(value.ulPropTag) != PT_BINARY) return {};
  return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
}

// One row as text: every column's tag and value (a value of an MV_INSTANCE column is
// one element).
inline std::string rowText(const SRow& row) {
  std::string text;
  for (ULONG i = 0; i < row.cValues; ++i) {
    const SPropValue& value = row.lpProps[i];
    text += std::to_string(value.ulPropTag) + "=";
    ULONG type = PROP_TYPE(value.ulPropTag);
    if ((type & MV_INSTANCE) != 0) type &= ~(MV_FLAG | MV_INSTANCE);
    switch (type) {
      case PT_LONG: text += std::to_string(value.Value.l); break;
      case PT_BOOLEAN: text += std::to_string(value.Value.b); break;
      case PT_I8: text += std::to_string(value.Value.li.QuadPart); break;
      case PT_ERROR: text += std::to_string(value.Value.err); break;
      case PT_SYSTIME:
        text += std::to_string((static_cast<std::uint64_t>(value.Value.ft.dwHighDateTime) << 32) |
                               value.Value.ft.dwLowDateTime);
        break;
      case PT_BINARY: text.append(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb); break;
      case PT_UNICODE:
        for (const char16_t* c = value.Value.lpszW; *c != 0; ++c) text.push_back(static_cast<char>(*c));
        break;
      case PT_MV_UNICODE:
        for (ULONG k = 0; k < value.Value.MVszW.cValues; ++k) {
          for (const char16_t* c = value.Value.MVszW.lppszW[k]; *c != 0; ++c) text.push_back(static_cast<char>(*c));
          text += ",";
        }
        break;
      default: break;
    }
    text += ";";
  }
  return text;
}

// The text of a row without its first column (the instance key, which differs between
// two loads of the same rows).
inline std::string printable(const std::string& text) { return text.substr(text.find(';') + 1); }

inline std::vector<std::string> texts(const std::vector<ModelRow>& rows) {
  std::vector<std::string> out;
  for (const ModelRow& row : rows) out.push_back(row.text);
  return out;
}

// The text of the table's last error, for failure messages.
inline std::string tableErrorText(IDbTable& table, HRESULT hr) {
  _DbError* error = nullptr;
  table.getLastError(hr, &error);
  const std::wstring text = error && error->message ? utf::utf16ToWide(error->message) : std::wstring();
  return std::string(text.begin(), text.end());
}

// Every row of the table from its beginning; the instance key is column 0.
inline std::vector<ModelRow> readAll(IDbTable& table) {
  std::vector<ModelRow> out;
  EXPECT_EQ(table.seekRow(0, 0, nullptr), S_OK);
  for (;;) {
    SRowSet* rows = nullptr;
    const HRESULT hr = table.queryRows(100, 1, &rows);
    if (hr != S_OK) ADD_FAILURE() << std::hex << hr << " " << tableErrorText(table, hr);
    const ULONG count = rows ? rows->cRows : 0;
    for (ULONG i = 0; i < count; ++i) out.push_back({keyOf(rows->aRow[i].lpProps[0]), rowText(rows->aRow[i])});
    InternalMapiAlloc::freeRowSet(rows, MapiAlloc::taskMemoryFunctions().freeBuffer);
    if (count == 0) break;
  }
  return out;
}

// Whether a client's rows show what a fresh load shows, row by row without instance keys.
inline ::testing::AssertionResult sameRows(const std::vector<ModelRow>& live, const std::vector<ModelRow>& loaded) {
  if (live.size() != loaded.size()) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the client has " << live.size() << " rows, a fresh load " << loaded.size() << "\nthe client's:";
    for (const ModelRow& row : live) failure << "\n  " << printable(row.text);
    failure << "\nthe fresh load's:";
    for (const ModelRow& row : loaded) failure << "\n  " << printable(row.text);
    return failure;
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (printable(live[i].text) != printable(loaded[i].text)) {
      return ::testing::AssertionFailure() << "row " << i << ": the client has " << printable(live[i].text)
                                           << ", a fresh load " << printable(loaded[i].text);
    }
  }
  return ::testing::AssertionSuccess();
}

// A client's picture of a table, kept by the table's notifications.
class ClientModel : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<ClientModel, IDbAdviseSink>()}; }

  HRESULT OnNotify(_NOTIFICATION_ARRAY* array) override {
    for (ULONG i = 0; i < array->count; ++i) apply(array->notifications[i]);
    return S_OK;
  }

  // One notification applied to the rows; any but a table notification is ignored.
  void apply(const NOTIFICATION& n) {
    if (n.ulEventType != fnevTableModified) return;
    const TABLE_NOTIFICATION& t = n.info.tab;
    ++events[t.ulTableEvent];
    switch (t.ulTableEvent) {
      case TABLE_CHANGED: reload = true; break;
      case TABLE_ROW_DELETED: erase(keyOf(t.propIndex)); break;
      case TABLE_ROW_MODIFIED:
        erase(keyOf(t.propIndex));
        insert(t);
        break;
      case TABLE_ROW_ADDED: insert(t); break;
      default: break;
    }
  }

  // The rows as the notifications left them; after a TABLE_CHANGED the table is read anew.
  std::vector<ModelRow>& current(IDbTable& table) {
    if (reload) {
      rows = readAll(table);
      reload = false;
    }
    return rows;
  }

  std::vector<ModelRow> rows;
  bool reload = false;
  std::map<ULONG, int> events;  // count of each table event received

 private:
  void erase(const std::string& key) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const ModelRow& r) { return r.key == key; });
    EXPECT_NE(found, rows.end()) << "a notification names a row the client does not have";
    if (found != rows.end()) rows.erase(found);
  }
  void insert(const TABLE_NOTIFICATION& t) {
    const std::string prior = keyOf(t.propPrior);
    auto place = rows.begin();
    if (!prior.empty()) {
      place = std::find_if(rows.begin(), rows.end(), [&](const ModelRow& r) { return r.key == prior; });
      EXPECT_NE(place, rows.end()) << "the prior row is unknown";
      if (place != rows.end()) ++place;
    }
    rows.insert(place, {keyOf(t.propIndex), rowText(t.row)});
  }
};

}  // namespace tablesTesting
