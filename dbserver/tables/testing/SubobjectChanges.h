#pragma once
// Changes of a message's sub-objects and text properties as the table tests make them.

#include <string>
#include <utility>
#include <vector>

#include "dbserver/objects/IDbMessage.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiStructs.h"

namespace tablesTesting {

// Sets one text property of an object.
inline HRESULT setTextProp(IDbMapiProps& object, ULONG tag, const std::u16string& text) {
  std::u16string copy = text;
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszW = copy.data();
  _SPropValueArray array{1, &value};
  return object.setProps(&array, nullptr);
}

// Changes a message's recipients, given by display name and row id (0 for a new one), as
// "to" recipients; an empty list with flags 0 passes no row set, which deletes them all.
inline HRESULT modifyRecipientsByName(IDbMessage& message, ULONG flags,
                                      const std::vector<std::pair<std::u16string, ULONG>>& rows) {
  constexpr ULONG kDisplayName = PROP_TAG(PT_UNICODE, 0x3001);
  constexpr ULONG kRecipientType = PROP_TAG(PT_LONG, 0x0C15);
  constexpr ULONG kRowId = PROP_TAG(PT_LONG, 0x3000);
  std::vector<std::u16string> names;
  names.reserve(rows.size());
  std::vector<std::vector<SPropValue>> values;
  for (const auto& [name, rowId] : rows) {
    names.push_back(name);
    std::vector<SPropValue> row(2);
    row[0].ulPropTag = kDisplayName;
    row[0].Value.lpszW = names.back().data();
    row[1].ulPropTag = kRecipientType;
    row[1].Value.l = MAPI_TO;
    if (rowId != 0) {
      SPropValue id{};
      id.ulPropTag = kRowId;
      id.Value.l = static_cast<LONG>(rowId);
      row.push_back(id);
    }
    values.push_back(std::move(row));
  }
  std::vector<unsigned char> storage(sizeof(SRowSet) + rows.size() * sizeof(SRow), 0);
  auto* set = reinterpret_cast<SRowSet*>(storage.data());
  set->cRows = static_cast<ULONG>(rows.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    set->aRow[i] = {0, static_cast<ULONG>(values[i].size()), values[i].data()};
  return message.modifyRecipients(flags, rows.empty() && flags == 0 ? nullptr : set);
}

}  // namespace tablesTesting
