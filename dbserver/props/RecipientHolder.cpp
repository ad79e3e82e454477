/*
 * Moves recipients between MAPI property rows and the recipient table, with the column list and
 * SQL texts built from one list of tags. For a write, fillRecipient keeps one PropHolder per
 * column, and saveToTable binds them in catalogue order once setObjectVersion has been called. For
 * a read, loadOne finds the column of the asked tag, or computes the value, and lets a PropHolder
 * fetch and convert it. The insert text, the update text and bindColumns walk the same catalogue,
 * so their placeholder positions agree only as long as all three keep its order.
 */
#include "dbserver/props/RecipientHolder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "comsupport/InstanceKey.h"
#include "comsupport/InternalMapiAlloc.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/StrUtils.h"
#include "dbserver/db/DbErrorTranslation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/DbUtilities.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr ULONG kRowIdTag = 0x30000003;         // PR_ROWID
constexpr ULONG kObjectTypeTag = 0x0FFE0003;    // PR_OBJECT_TYPE
constexpr ULONG kInstanceKeyTag = 0x0FF60102;   // PR_INSTANCE_KEY
constexpr ULONG kRowTypeTag = 0x0FF50003;       // PR_ROW_TYPE
constexpr ULONG kEmailAddressTag = 0x3003001F;  // PR_EMAIL_ADDRESS_W
constexpr ULONG kMailUser = 6;                  // MAPI_MAILUSER
constexpr ULONG kLeafRow = 1;                   // TBL_LEAF_ROW
constexpr std::size_t kMaxTextUnits = 255;      // the width of the text columns
constexpr const char* kRowIdColumn = "x30000003";

constexpr const char* kFile = "RecipientHolder";

}  // namespace

// ---- The process-wide catalogue ------------------------------------------------------

const std::vector<ULONG>& RecipientHolder::recipientPropertyList() {
  // The order here becomes the column order of the insert and update texts and so the positions
  // that bindColumns counts. A new entry also needs a column of the matching name in the table,
  // since every catalogue column is named in both statements. An 8-bit tag may stand here:
  // 0x39FF001E ends up in the catalogue as 0x39FF001F.
  static const std::vector<ULONG> list{0x30000003, 0x0FFE0003, 0x0FF60102, 0x3002001F, 0x3001001F, 0x3003001F,
                                       0x0FFF0102, 0x0C150003, 0x300B0102, 0x39000003, 0x0E0F000B, 0x39FF001E,
                                       0x5FF6001F, 0x5FF70102, 0x3A710003, 0x3A40000B, 0x39FE001F, 0x3A20001F,
                                       0x0FF90102, 0x5FFF0003, 0x5FFD0003, 0x00320040, 0x1001001F, 0x5FFA001F};
  return list;
}

namespace {

// The column form of a tag before the catalogue is consulted: 0 for the types without
// one and the computed tags; 8-bit text goes into the Unicode column.
ULONG columnFormOf(ULONG tag) {
  const ULONG type = PROP_TYPE(tag);
  // Multi-valued properties are ruled out by the flag bit before the base type matters, so a
  // multi-valued text never reaches the text column with the same id.
  if ((type & MV_FLAG) != 0 || type == PT_NULL || type == PT_ERROR || type == PT_OBJECT) return 0;
  const ULONG column = type == PT_STRING8 ? CHANGE_PROP_TYPE(tag, PT_UNICODE) : tag;
  if (column == kInstanceKeyTag || column == kObjectTypeTag) return 0;
  return column;
}

}  // namespace

const std::vector<ULONG>& RecipientHolder::recipientColumnCatalogue() {
  // Built on first use inside a static local, which C++ initialises once even when several threads
  // arrive together. Of the 24 listed tags the two computed ones fall out, which leaves 22
  // columns.
  static const std::vector<ULONG> catalogue = [] {
    std::vector<ULONG> columns;
    for (const ULONG tag : recipientPropertyList())
      if (const ULONG column = columnFormOf(tag); column != 0) columns.push_back(column);
    return columns;
  }();
  return catalogue;
}

// Both id and type must match a catalogue entry. 0x3001001E is first turned into 0x3001001F and
// found, while 0x30010003 has a known id but the wrong type and gives 0. Callers take 0 to mean
// that the property is dropped on write or must be computed on read.
ULONG RecipientHolder::columnTagFor(ULONG tag) {
  const ULONG column = columnFormOf(tag);
  if (column == 0) return 0;
  const auto& catalogue = recipientColumnCatalogue();
  return std::find(catalogue.begin(), catalogue.end(), column) != catalogue.end() ? column : 0;
}

std::string RecipientHolder::recipientColumnName(ULONG columnTag) {
  // The name takes ten characters with its terminator: the x, eight digits and the zero.
  char name[16];
  std::snprintf(name, sizeof name, "x%08x", static_cast<unsigned>(columnTag));
  return name;
}

// Column names and question marks grow in the same loop, so they cannot get out of step. The
// version comes first, followed by the 22 catalogue columns, which makes 23 placeholders.
const std::string& RecipientHolder::recipientInsertSql() {
  static const std::string text = [] {
    std::string names = "insert into recipient (object_version";
    std::string marks = ") values (?";
    for (const ULONG column : recipientColumnCatalogue()) {
      names += ", " + recipientColumnName(column);
      marks += ", ?";
    }
    return names + marks + ")";
  }();
  return text;
}

const std::string& RecipientHolder::recipientUpdateSql() {
  static const std::string text = [] {
    std::string sql = "update recipient set ";
    bool first = true;
    for (const ULONG column : recipientColumnCatalogue()) {
      // The row id is part of the key and belongs in the where clause, so it is not assigned.
      // bindColumns has to skip the same column when it fills this statement, or each later value
      // would land one column off.
      if (column == kRowIdTag) continue;
      if (!first) sql += ", ";
      first = false;
      sql += recipientColumnName(column) + " = ?";
    }
    return sql + " where object_version = ? and " + kRowIdColumn + " = ?";
  }();
  return text;
}

// Selects all columns, so one fixed text serves any set of requested tags; loadOne then picks its
// columns by name.
const std::string& RecipientHolder::recipientSelectSql() {
  static const std::string text =
      std::string("select * from recipient where object_version = ? and ") + kRowIdColumn + " = ?";
  return text;
}

// The first placeholder is written unconditionally, so count must be at least 1; a count of 3
// gives "in (?, ?, ?)". The text depends on the count alone, so equal chunks share one statement
// text.
std::string RecipientHolder::recipientDeleteSomeSql(std::size_t count) {
  std::string sql = std::string("delete from recipient where object_version = ? and ") + kRowIdColumn + " in (?";
  for (std::size_t i = 1; i < count; ++i) sql += ", ?";
  return sql + ")";
}

// ---- PropHolder ----------------------------------------------------------------------

bool RecipientHolder::PropHolder::setValue(const SPropValue& value, ULONG columnTag) {
  // A refusal by the first test leaves the holder's earlier content as it was. After the type
  // check the old content is wiped, so a holder can be used again without carrying over a number
  // or text of another kind.
  const ULONG type = PROP_TYPE(value.ulPropTag);
  const ULONG columnType = PROP_TYPE(columnTag);
  // Tested before the type comparison, so a property that cannot be stored is answered with false
  // and does not raise.
  if ((type & MV_FLAG) != 0 || columnType == PT_NULL || columnType == PT_ERROR || columnType == PT_OBJECT) return false;
  if (type != columnType && !(type == PT_STRING8 && columnType == PT_UNICODE))
    VESK_HERE("RecipientHolder::PropHolder::saveTag")
        .raiseFormatted(E_INVALIDARG, "Trying to save prop 0x%08x as 0x%08x", value.ulPropTag, columnTag);
  columnTag_ = columnTag;
  bytes_.clear();
  text_.clear();
  integer_ = 0;
  floating_ = 0;
  switch (type) {
    case PT_I2:
      kind_ = integer;
      integer_ = value.Value.i;
      return true;
    case PT_LONG:
      kind_ = integer;
      integer_ = value.Value.l;
      return true;
    case PT_R4:
      kind_ = floating;
      floating_ = value.Value.flt;
      return true;
    case PT_DOUBLE:
    case PT_APPTIME:
      kind_ = floating;
      floating_ = value.Value.dbl;
      return true;
    case PT_CURRENCY:
    case PT_I8:
      kind_ = integer;
      integer_ = value.Value.li.QuadPart;
      return true;
    case PT_BOOLEAN:
      kind_ = integer;
      // Widened as an unsigned 16-bit number, so a flag of 0xFFFF is kept as 65535 and not as -1.
      integer_ = static_cast<std::uint16_t>(value.Value.b);
      return true;
    case PT_STRING8:
      kind_ = text;
      // A null pointer still leaves the kind set to text with an empty value. loadOne depends on
      // this: it passes an all-zero property just to have the kind chosen.
      if (value.Value.lpszA != nullptr)
        text_ = utf::wideToUtf16(strUtils::toWide(std::string(value.Value.lpszA)), utf::Surrogates::Keep);
      return true;
    case PT_UNICODE:
      kind_ = text;
      if (value.Value.lpszW != nullptr) text_ = value.Value.lpszW;
      return true;
    case PT_SYSTIME:
      kind_ = integer;
      // Joins the two halves into one 64-bit number: high 0x01D90000 and low 0x12345678 become
      // 0x01D9000012345678. The unsigned shift keeps a set top bit well defined; toPropValue
      // splits the number the same way.
      integer_ = static_cast<std::int64_t>((static_cast<std::uint64_t>(value.Value.ft.dwHighDateTime) << 32) |
                                           value.Value.ft.dwLowDateTime);
      return true;
    case PT_CLSID:
      kind_ = bytes;
      if (value.Value.lpguid != nullptr) bytes_.assign(reinterpret_cast<const char*>(value.Value.lpguid), sizeof(GUID));
      return true;
    case PT_BINARY:
      kind_ = bytes;
      if (value.Value.bin.cb != 0 && value.Value.bin.lpb != nullptr)
        bytes_.assign(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
      return true;
    // A type without a case here leaves an emptied holder of kind none, which bind would write as
    // NULL.
    default: kind_ = none; return false;
  }
}

void RecipientHolder::PropHolder::bind(SqlClient::IStatement& statement, int position) const {
  switch (kind_) {
    case integer: statement.Set(position, integer_); return;
    case floating: statement.Set(position, floating_); return;
    case text: {
      std::u16string_view units = text_;
      // The index 254 is the 255th unit. 300 plain letters are cut to 255; with 254 letters and
      // then a surrogate pair, unit 255 is the pair's first half, so the cut moves to 254.
      if (units.size() > kMaxTextUnits) {
        // A cut between the halves of a surrogate pair would leave half a character.
        const std::size_t cut = utf::isHighSurrogate(units[kMaxTextUnits - 1]) ? kMaxTextUnits - 1 : kMaxTextUnits;
        units = units.substr(0, cut);
      }
      // Converted after the cut, because the limit counts UTF-16 units and not UTF-8 bytes: 255
      // Chinese characters pass whole although they take 765 bytes.
      statement.Set(position, utf::utf16ToUtf8(units));
      return;
    }
    case bytes: statement.Set(position, bytes_.data(), size_cast<std::int32_t>(bytes_.size())); return;
    case none: statement.SetNull(position); return;
  }
}

// The kind must already be set, normally by a setValue call for the same column, because it alone
// decides which type is asked of the statement. Get answers true for a null column, hence the
// negations.
bool RecipientHolder::PropHolder::loadFromRow(SqlClient::IStatement& statement, const std::string& column) {
  switch (kind_) {
    case integer: return !statement.Get(column, integer_);
    case floating: return !statement.Get(column, floating_);
    case text: {
      std::string utf8;
      if (statement.Get(column, utf8)) return false;
      text_ = utf::utf8ToUtf16(utf8);
      return true;
    }
    case bytes: return !statement.Get(column, bytes_);
    case none: return false;
  }
  return false;
}

// The requested type is read from value.ulPropTag, so the caller fills in the tag first. Each
// refusal comes before the first write to the value, which therefore stays as it was.
bool RecipientHolder::PropHolder::toPropValue(SPropValue& value, void* parent) const {
  const ULONG type = PROP_TYPE(value.ulPropTag);
  const bool isInteger = kind_ == integer;
  switch (type) {
    case PT_I2:
      if (!isInteger) return false;
      value.Value.i = static_cast<SHORT>(integer_);
      return true;
    case PT_LONG:
      if (!isInteger) return false;
      value.Value.l = static_cast<LONG>(integer_);
      return true;
    case PT_R4:
      if (kind_ != floating) return false;
      value.Value.flt = static_cast<float>(floating_);
      return true;
    case PT_DOUBLE:
    case PT_APPTIME:
      if (kind_ != floating) return false;
      value.Value.dbl = floating_;
      return true;
    case PT_CURRENCY:
    case PT_I8:
      if (!isInteger) return false;
      value.Value.li.QuadPart = integer_;
      return true;
    case PT_BOOLEAN:
      if (!isInteger) return false;
      // The low byte alone is returned: 1 stays 1, and a stored 65535 reads as 255.
      value.Value.b = static_cast<USHORT>(integer_ & 0xFF);
      return true;
    case PT_STRING8: {
      if (kind_ != text) return false;
      const std::string ansi = strUtils::toNarrow(utf::utf16ToWide(text_, utf::Surrogates::Keep));
      MapiAlloc::copyStringA(ansi.c_str(), &value.Value.lpszA, parent);
      return true;
    }
    case PT_UNICODE:
      if (kind_ != text) return false;
      MapiAlloc::copyStringW(text_.c_str(), &value.Value.lpszW, parent);
      return true;
    case PT_SYSTIME: {
      if (!isInteger) return false;
      // Goes through an unsigned number so that the shift brings in zeros even when the stored
      // integer is negative.
      const auto time = static_cast<std::uint64_t>(integer_);
      value.Value.ft.dwLowDateTime = static_cast<DWORD>(time & 0xFFFFFFFFu);
      value.Value.ft.dwHighDateTime = static_cast<DWORD>(time >> 32);
      return true;
    }
    case PT_CLSID:
      // The bytes are about to be read as a GUID, so a column value of any other length than 16 is
      // refused and the caller reports the property as not found.
      if (kind_ != bytes || bytes_.size() != sizeof(GUID)) return false;
      MapiAlloc::copyGuid(reinterpret_cast<const GUID*>(bytes_.data()), &value.Value.lpguid, parent);
      return true;
    case PT_BINARY:
      if (kind_ != bytes) return false;
      value.Value.bin.cb = 0;
      value.Value.bin.lpb = nullptr;
      InternalMapiAlloc::copyBinaryData(bytes_.data(), size_cast<ULONG>(bytes_.size()), &value.Value.bin.lpb,
                                        &value.Value.bin.cb, parent, MapiAlloc::taskMemoryFunctions());
      return true;
    default: return false;
  }
}

// ---- One row -------------------------------------------------------------------------

RecipientHolder::RecipientHolder(boost::shared_ptr<ILogger> logger) : logger_(std::move(logger)) {
  // Builds both write texts with the first holder; later holders find them ready in their static
  // locals.
  recipientInsertSql();
  recipientUpdateSql();
}

void RecipientHolder::setObjectVersion(std::int64_t objectVersion) {
  objectVersion_ = objectVersion;
  // A flag of its own marks the version as given, so that 0 is not mistaken for a missing version.
  versionSet_ = true;
}

bool RecipientHolder::fillRecipient(const SRow* row, ULONG& rowId) {
  if (row == nullptr) VESK_HERE("RecipientHolder::fillRecipient").raise(E_INVALIDARG);
  // Starts from nothing, so a holder filled twice keeps no column of the earlier row. When two
  // properties map to one column, such as the 8-bit and the Unicode form of a name, the later one
  // wins.
  values_.clear();
  for (ULONG i = 0; i < row->cValues; ++i) {
    const SPropValue& value = row->lpProps[i];
    const ULONG column = columnTagFor(value.ulPropTag);
    if (column == 0) continue;
    PropHolder holder;
    if (holder.setValue(value, column)) values_[column] = std::move(holder);
  }
  // Runs after the loop, when it is settled which e-mail value has won.
  unquoteEmailAddress();
  const auto found = values_.find(kRowIdTag);
  // Without a row id the caller's variable is not touched, and the values stay usable: saveToTable
  // can still be given the id.
  if (found == values_.end() || found->second.getKind() != PropHolder::integer) return false;
  // The number was sign-extended when taken, so the mask brings it back to 32 bits: -1 becomes
  // 0xFFFFFFFF.
  rowId = static_cast<ULONG>(found->second.getInteger() & 0xFFFFFFFF);
  return true;
}

void RecipientHolder::unquoteEmailAddress() {
  const auto found = values_.find(kEmailAddressTag);
  if (found == values_.end() || found->second.getKind() != PropHolder::text) return;
  const std::u16string& address = found->second.getText();
  // Three units are the least that leave something between the apostrophes, so an address of just
  // two apostrophes is kept as it is.
  if (address.size() < 3 || address.front() != u'\'' || address.back() != u'\'') return;
  // A separate copy is needed, because setValue clears the holder's text before it reads the new
  // one.
  const std::u16string inner = address.substr(1, address.size() - 2);
  SPropValue value{};
  value.ulPropTag = kEmailAddressTag;
  value.Value.lpszW = const_cast<WCHAR*>(inner.c_str());
  found->second.setValue(value, kEmailAddressTag);
}

void RecipientHolder::setRowId(ULONG rowId) {
  if (columnTagFor(kRowIdTag) == 0)
    VESK_HERE("RecipientHolder::setRowId").raise(E_FAIL, L"PR_ROWID is not available column of recipient table");
  SPropValue value{};
  value.ulPropTag = kRowIdTag;
  // Row ids are stored in signed form, so 0xFFFFFFFF goes into the table as -1. loadFromTable and
  // deleteRows cast to a signed 32-bit number too and must continue to do so, or large ids would
  // no longer match their rows.
  value.Value.l = static_cast<LONG>(rowId);
  PropHolder holder;
  if (!holder.setValue(value, kRowIdTag))
    VESK_HERE("RecipientHolder::setRowId").raise(E_INVALIDARG, L"Can't insert rowId of recipient");
  values_[kRowIdTag] = std::move(holder);
}

// The position advances for each column in the statement, whether or not the holder has a value
// for it. A skipped row id must not use up a position, since the update text has no placeholder
// for it there.
void RecipientHolder::bindColumns(SqlClient::IStatement& statement, int first, bool withRowId) const {
  int position = first;
  for (const ULONG column : recipientColumnCatalogue()) {
    if (!withRowId && column == kRowIdTag) continue;
    const auto found = values_.find(column);
    if (found != values_.end()) {
      found->second.bind(statement, position);
    } else {
      // A column without a value is set to NULL explicitly, so an update erases what the earlier
      // row had there.
      statement.SetNull(position);
    }
    ++position;
  }
}

HRESULT RecipientHolder::saveToTable(bool insert, const ULONG* rowId, DbTransaction& transaction) {
  const HRESULT hr = saveToTableInternal(insert, rowId, transaction);
  if (hr != VESK_E_BAD_UTF) return hr;
  return saveToTableInternal(insert, rowId, transaction);
}

HRESULT RecipientHolder::saveToTableInternal(bool insert, const ULONG* rowId, DbTransaction& transaction) {
  static constexpr const char* function = "RecipientHolder::saveToTableInternal";
  try {
    // The checks come before any statement is prepared, so a refused save does not touch the
    // table. They sit inside the try block, so these refusals also reach the caller as an HRESULT.
    if (!versionSet_) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"Parent message versions not set");
    if (columnTagFor(kRowIdTag) == 0) VESK_HERE(function).raise(E_FAIL, L"PR_ROWID is not part of recipient table");
    if (insert) {
      if (rowId == nullptr)
        VESK_HERE(function).raise(E_INVALIDARG, L"Trying to insert new recipient without specified row id");
      setRowId(*rowId);
    } else if (rowId != nullptr) {
      // An id given to an update replaces the one from the property row; with a null pointer the
      // row's own id is used.
      setRowId(*rowId);
    }
    const auto id = values_.find(kRowIdTag);
    if (id == values_.end() || id->second.getKind() != PropHolder::integer)
      VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"Recipient rowId not set");
    if (insert) {
      auto statement = transaction.prepare(recipientInsertSql());
      statement->Set(1, objectVersion_);
      bindColumns(*statement, 2, true);
      statement->Execute();
    } else {
      auto statement = transaction.prepare(recipientUpdateSql());
      bindColumns(*statement, 1, false);
      // The update leaves out one of the 22 columns, so the assignments take positions 1 to 21,
      // the version 22 and the row id 23. Taking the catalogue size as the version's position
      // depends on exactly one column being skipped.
      const int position = static_cast<int>(recipientColumnCatalogue().size());
      statement->Set(position, objectVersion_);
      id->second.bind(*statement, position + 1);
      statement->Execute();
    }
    return S_OK;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, &errors_, error, kFile, __LINE__, function);
  }
}

// ---- Reads ---------------------------------------------------------------------------

bool RecipientHolder::getComputedProp(const RecipientRowRef& row, SPropValue& out, ULONG tag, void* parent) {
  switch (tag) {
    case PR_NULL: std::memset(&out.Value, 0, sizeof out.Value); return true;
    case kRowTypeTag: out.Value.l = static_cast<LONG>(kLeafRow); return true;
    case kObjectTypeTag: out.Value.l = static_cast<LONG>(kMailUser); return true;
    case kInstanceKeyTag: {
      // The key is derived from the row id, so a default-constructed reference, which names no
      // row, yields no key.
      if (!row.valid) return false;
      const Guid id = DbUtilities::guidFromNumber(row.rowId);
      out.Value.bin.cb = 0;
      out.Value.bin.lpb = nullptr;
      InstanceKey(id.get(), 0).toSBinary(out.Value.bin, parent);
      return true;
    }
    default: return false;
  }
}

bool RecipientHolder::loadOne(const RecipientRowRef& row, SqlClient::IStatement& statement, const std::string& column,
                              SPropValue& out, ULONG tag, void* parent) {
  // Set first because toPropValue reads the wanted type from the output value. On failure both
  // callers replace it with an error value.
  out.ulPropTag = tag;
  const ULONG columnTag = columnTagFor(tag);
  if (columnTag == 0) return getComputedProp(row, out, tag, parent);
  // An all-zero property of the asked type goes through setValue merely to choose the kind that
  // loadFromRow will fetch. An 8-bit request gets the text kind here and is narrowed at the end by
  // toPropValue.
  SPropValue empty{};
  empty.ulPropTag = tag;
  PropHolder holder;
  if (!holder.setValue(empty, columnTag)) return false;
  if (!holder.loadFromRow(statement, column.empty() ? recipientColumnName(columnTag) : column)) return false;
  return holder.toPropValue(out, parent);
}

// The out array must have room for tags.cValues values, each written at the index of its tag.
// Texts and bytes are allocated in the chain of parent, which therefore has to outlive the use of
// the values.
HRESULT RecipientHolder::loadFromTable(ULONG rowId, std::int64_t objectVersion, const SPropTagArray& tags,
                                       SPropValue* out, void* parent, DbTransaction& transaction) {
  static constexpr const char* function = "RecipientHolder::loadFromTable";
  try {
    if (columnTagFor(kRowIdTag) == 0)
      VESK_HERE(function).raise(E_FAIL, L"PR_ROWID is not available column of recipient table");
    auto statement = transaction.prepare(recipientSelectSql());
    statement->Set(1, objectVersion);
    statement->Set(2, static_cast<std::int32_t>(rowId));
    statement->Execute();
    if (!statement->Fetch()) VESK_HERE(function).raise(MAPI_E_NOT_FOUND, L"Recipient doesn't exists");
    const RecipientRowRef row{rowId, true};
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < tags.cValues; ++i) {
      const ULONG tag = tags.aulPropTag[i];
      if (!loadOne(row, *statement, {}, out[i], tag, parent)) {
        // A missing value does not end the loop; the remaining tags are still read and the warning
        // is returned at the end.
        DbUtilities::setErrorProp(tag, out[i], MAPI_E_NOT_FOUND);
        hr = MAPI_W_ERRORS_RETURNED;
      }
    }
    statement->Close();
    return hr;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, &errors_, error, kFile, __LINE__, function);
  }
}

HRESULT RecipientHolder::loadPropFromStatement(const RecipientRowRef& row, SqlClient::IStatement& statement,
                                               const std::string& alias, SPropValue& out, ULONG tag, void* parent) {
  // Works on the row the statement already stands on and neither fetches nor closes, so the caller
  // can go on to the next property or row.
  try {
    if (loadOne(row, statement, alias, out, tag, parent)) return S_OK;
    DbUtilities::setErrorProp(tag, out, MAPI_E_NOT_FOUND);
    return MAPI_W_ERRORS_RETURNED;
  } catch (const std::exception& error) {
    return DbUtilities::handleException(logger_, &errors_, error, kFile, __LINE__,
                                        "RecipientHolder::loadPropFromStatement");
  }
}

// ---- The rows of a version -----------------------------------------------------------

void RecipientHolder::deleteAll(std::int64_t objectVersion, DbTransaction& transaction) {
  auto statement = transaction.prepare("delete from recipient where object_version = ?");
  statement->Set(1, objectVersion);
  statement->Execute();
}

void RecipientHolder::deleteRows(std::int64_t objectVersion, const std::vector<ULONG>& rowIds,
                                 DbTransaction& transaction) {
  const ULONG count = size_cast<ULONG>(rowIds.size());
  // Each pass takes what is left, up to the chunk size: 2500 ids run as 1000, 1000 and 500. A
  // failure in a later chunk leaves the earlier deletes to the caller's transaction.
  for (ULONG start = 0; start < count;) {
    const ULONG chunk = std::min<ULONG>(static_cast<ULONG>(kDeleteChunk), count - start);
    auto statement = transaction.prepare(recipientDeleteSomeSql(chunk));
    statement->Set(1, objectVersion);
    // The version holds position 1, so the first id goes to position 2.
    for (ULONG i = 0; i < chunk; ++i)
      statement->Set(static_cast<int>(i) + 2, static_cast<std::int32_t>(rowIds[start + i]));
    statement->Execute();
    start += chunk;
  }
}

bool RecipientHolder::anyRecipientExists(std::int64_t objectVersion, DbTransaction& transaction) {
  bool exists = false;
  transaction.dbProc_check_any_recipient_exists(objectVersion, exists);
  return exists;
}

// ---- The seam ------------------------------------------------------------------------

std::unique_ptr<IRecipientRow> RecipientHolderRows::makeRow(const boost::shared_ptr<ILogger>& logger) {
  // Each call gives a new holder, since a holder carries the values, version and errors of one
  // row.
  return std::make_unique<RecipientHolder>(logger);
}

void RecipientHolderRows::deleteAll(std::int64_t objectVersion, DbTransaction& transaction) {
  RecipientHolder::deleteAll(objectVersion, transaction);
}

void RecipientHolderRows::deleteRows(std::int64_t objectVersion, const std::vector<ULONG>& rowIds,
                                     DbTransaction& transaction) {
  RecipientHolder::deleteRows(objectVersion, rowIds, transaction);
}

bool RecipientHolderRows::anyRecipientExists(std::int64_t objectVersion, DbTransaction& transaction) {
  return RecipientHolder::anyRecipientExists(objectVersion, transaction);
}
