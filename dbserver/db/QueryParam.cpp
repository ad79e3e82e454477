/*
 * Holds one typed database parameter, binds it to a statement, and compares and prints it. Text
 * can live in two places: UTF-8 in value_ and UTF-16 in wideText_, with stringState_ telling which
 * of them is current. A setter fills one form, and the getters make the other on first demand and
 * keep it. They do so in const methods, so reading one parameter from several threads needs
 * outside locking.
 */
#include "dbserver/db/QueryParam.h"

#include <boost/format.hpp>

#include <cstring>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

// Length 0 means "measure it", so such text must be terminated: "abc" with 0 gives 3, with 2 gives
// 2. An explicit length is taken as given and may span embedded zeros.
std::size_t lengthOf(const char16_t* text, std::size_t length) {
  if (text == nullptr) return 0;
  return length != 0 ? length : std::char_traits<char16_t>::length(text);
}

std::size_t lengthOf(const char* text, std::size_t length) {
  if (text == nullptr) return 0;
  return length != 0 ? length : std::strlen(text);
}

}  // namespace

void QueryParam::setNone() {
  type_ = qtNone;
  stringState_ = ssNone;
}

void QueryParam::setBoolean(USHORT value) {
  type_ = qtBoolean;
  // Widened from unsigned, so 0xFFFF is held as 65535 and not as -1. Binding and printing test for
  // non-zero.
  value_ = static_cast<std::int64_t>(value);
  stringState_ = ssNone;
}

// Both widths end up as a 64-bit value, so equal numbers compare equal whichever overload stored
// them.
void QueryParam::setNumber(std::int32_t value) { setNumber(static_cast<std::int64_t>(value)); }

void QueryParam::setNumber(std::int64_t value) {
  type_ = qtNumber;
  value_ = value;
  stringState_ = ssNone;
}

// The pointer is read at once and not kept; it must not be null.
void QueryParam::setNumber(const std::int64_t* value) { setNumber(*value); }

void QueryParam::setDouble(double value) {
  type_ = qtDouble;
  value_ = value;
  stringState_ = ssNone;
}

void QueryParam::setGuid(const GUID& value) {
  type_ = qtGuid;
  value_ = Guid(value);
  stringState_ = ssNone;
}

void QueryParam::setBinary(const SBinary& value) {
  type_ = qtBinary;
  // A value without bytes (cb 0, or no pointer) is empty.
  value_ = value.cb == 0 || value.lpb == nullptr ? std::string()
                                                 : std::string(reinterpret_cast<const char*>(value.lpb), value.cb);
  stringState_ = ssNone;
}

void QueryParam::setBytes(const std::string& bytes, bool asBinary) {
  type_ = asBinary ? qtBinary : qtString;
  value_ = bytes;
  // Binary bytes get ssNone and text gets ssNarrow; with either, getString returns value_ without
  // converting it.
  stringState_ = asBinary ? ssNone : ssNarrow;
}

void QueryParam::setString(const std::u16string& text) {
  type_ = qtString;
  // value_ still holds whatever was there before. Until getString has run, text must be read
  // through the getters and not from value_.
  wideText_ = text;
  stringState_ = ssWide;
}

void QueryParam::setString(const char16_t* text, std::size_t length) {
  type_ = qtString;
  // A null pointer becomes empty text, because assign may not be given null even for a length of
  // 0.
  wideText_.assign(text == nullptr ? u"" : text, lengthOf(text, length));
  stringState_ = ssWide;
}

void QueryParam::setString(const char* text, std::size_t length) {
  type_ = qtString;
  value_ = std::string(text == nullptr ? "" : text, lengthOf(text, length));
  stringState_ = ssNarrow;
}

void QueryParam::setValueGenerator(std::shared_ptr<QueryParamValueGenerator> generator) {
  type_ = qtQueryParamValueGenerator;
  value_ = std::move(generator);
  stringState_ = ssNone;
}

const std::string& QueryParam::getString() const {
  if (stringState_ == ssWide) {
    value_ = utf::utf16ToUtf8(wideText_);
    // From here both forms are current, so later calls to either getter convert nothing.
    stringState_ = ssWideConverted;
  }
  // Throws std::bad_variant_access when the parameter holds a number, a double, a GUID or a
  // generator. The reference is good until the parameter is next set.
  return std::get<std::string>(value_);
}

const std::u16string& QueryParam::getWString() const {
  // In these two states wideText_ is already current. Otherwise value_ is the source and is read
  // as UTF-8.
  if (stringState_ != ssWide && stringState_ != ssWideConverted) {
    wideText_ = utf::utf8ToUtf16(std::get<std::string>(value_));
    stringState_ = ssWideConverted;
  }
  return wideText_;
}

void QueryParam::setInStatement(SqlClient::IStatement& statement, int index) const {
  switch (type_) {
    case qtBoolean: statement.Set(index, getNumber() != 0); return;
    case qtString: statement.Set(index, getString()); return;
    case qtBinary: {
      // The state of a binary value is ssNone, so these are the raw bytes, zeros included, and the
      // size has to be passed along.
      const std::string& bytes = getString();
      statement.Set(index, static_cast<const void*>(bytes.data()), size_cast<std::int32_t>(bytes.size()));
      return;
    }
    case qtNumber: statement.Set(index, getNumber()); return;
    case qtDouble: statement.Set(index, getDouble()); return;
    case qtGuid: statement.Set(index, static_cast<const void*>(getGuid().bytes()), std::int32_t{16}); return;
    case qtQueryParamValueGenerator: {
      // Held for the call, so that the generator outlives its binding even when this
      // parameter is changed meanwhile.
      const std::shared_ptr<QueryParamValueGenerator> generator = getValueGenerator();
      generator->setInStatement(statement, index);
      return;
    }
    case qtNone: break;
  }
  // qtNone and values outside the enum end here: raising keeps a statement from running with this
  // index unbound.
  VESK_HERE("QueryParam::setInStatement")
      .raiseFormatted(MAPI_E_TOO_COMPLEX, "Unsupported QueryParam::Type=%d", static_cast<int>(type_));
}

bool operator==(const QueryParam& a, const QueryParam& b) {
  if (a.type_ != b.type_) return false;
  // Compared through getString because one side may hold only wide text; the same text set as
  // UTF-16 and as UTF-8 is equal.
  if (a.type_ == QueryParam::qtString) return a.getString() == b.getString();
  return a.value_ == b.value_;
}

bool operator<(const QueryParam& a, const QueryParam& b) {
  // The type decides first, so parameters of one type sort together and values of different types
  // are not compared.
  if (a.type_ != b.type_) return a.type_ < b.type_;
  // std::string orders by unsigned bytes, the shorter first when it is a prefix.
  if (a.type_ == QueryParam::qtString) return a.getString() < b.getString();
  return a.value_ < b.value_;
}

bool QueryParam::valueEquals(const QueryParam& other) const {
  // Text and binary count as the same kind here: the string "ab" equals the bytes 61 62, while
  // operator== tells them apart by type.
  const auto textual = [](Type type) { return type == qtString || type == qtBinary; };
  if (textual(type_) && textual(other.type_)) return getString() == other.getString();
  return *this == other;
}

std::string QueryParam::toString() const {
  switch (type_) {
    case qtNone: return "qtNone";
    case qtBoolean: return std::string("qtBoolean: ") + (getNumber() != 0 ? "true" : "false");
    case qtString: return "qtString: [" + getString() + "]";
    case qtBinary: return "qtBinary: [" + getString() + "]";
    case qtNumber: return "qtNumber: " + (boost::format("%1%") % getNumber()).str();
    case qtDouble: return "qtDouble: " + (boost::format("%1%") % getDouble()).str();
    case qtGuid: return "qtGuid: " + getGuid().toString();
    case qtQueryParamValueGenerator: return "qtQueryParamValueGenerator";
  }
  // Reached only when type_ holds a number outside the enum, as each enumerator above returns.
  return "<unknown type>";
}
