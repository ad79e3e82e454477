#pragma once
// QueryParam: the typed value behind one "?" of the SQL the system builds, and the
// in-memory form of a cached property value. It binds itself into a prepared statement,
// and parameters compare and order so that equal conditions are found and sets of values
// hold each value once.
//
// Text is held either as UTF-8 bytes (the value) or as UTF-16 (the wide text); each form
// is made from the other once, on first use, and kept. Because that conversion also
// happens in the const readers and comparisons, a parameter must not be used by two
// threads at once, not even for reading.
//
// Reading an alternative that the value does not hold throws std::bad_variant_access.
//
// QueryParamValueGenerator is a parameter whose value is filled in after the statement
// text was built; parameters of kind qtQueryParamValueGenerator share one generator
// (copies share it too) and bind whatever value it holds when they are bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/Guid.h"
#include "platform/mapi/MapiStructs.h"
#include "sqlclient/IStatement.h"

class QueryParamValueGenerator;

class QueryParam {
 public:
  enum Type : std::int32_t {
    qtNone = 0,
    qtBoolean = 1,
    qtString = 2,
    qtBinary = 3,
    qtNumber = 4,
    qtDouble = 5,
    qtGuid = 6,
    qtQueryParamValueGenerator = 7,
  };

  enum StringState : std::int32_t {
    ssNone = 0,           // the value is authoritative
    ssNarrow = 1,         // the value holds the text (UTF-8); the wide text plays no part
    ssWide = 2,           // only the wide text is valid
    ssWideConverted = 3,  // the wide text is valid and the value holds its UTF-8 form
  };

  // The alternatives in this order: values of an earlier one order first.
  using Value = std::variant<std::string, std::int64_t, double, Guid, std::shared_ptr<QueryParamValueGenerator>>;

  // qtNone, the integer 0, no wide text, ssNone.
  QueryParam() = default;

  // Each setter sets the type and the string state and the value or the wide text it
  // names; what it does not name stays as it was.
  void setNone();
  void setBoolean(USHORT value);
  void setNumber(std::int32_t value);
  void setNumber(std::int64_t value);
  void setNumber(const std::int64_t* value);
  void setDouble(double value);
  void setGuid(const GUID& value);
  void setBinary(const SBinary& value);
  // qtBinary when asBinary, else qtString holding UTF-8 text.
  void setBytes(const std::string& bytes, bool asBinary);
  void setString(const std::u16string& text);
  // length 0: up to the terminating zero; otherwise exactly length units. Null is empty.
  void setString(const char16_t* text, std::size_t length);
  void setString(const char* text, std::size_t length);
  void setValueGenerator(std::shared_ptr<QueryParamValueGenerator> generator);

  Type getType() const noexcept { return type_; }
  StringState getStringState() const noexcept { return stringState_; }

  // The integer, also of a boolean.
  std::int64_t getNumber() const { return std::get<std::int64_t>(value_); }
  double getDouble() const { return std::get<double>(value_); }
  const Guid& getGuid() const { return std::get<Guid>(value_); }
  const std::shared_ptr<QueryParamValueGenerator>& getValueGenerator() const {
    return std::get<std::shared_ptr<QueryParamValueGenerator>>(value_);
  }
  // The bytes of the value; wide text is converted to UTF-8 the first time.
  const std::string& getString() const;
  // The UTF-16 text; UTF-8 text of the value is converted the first time.
  const std::u16string& getWString() const;

  // Binds the parameter at the 1-based index: one index per parameter. qtNone raises
  // MAPI_E_TOO_COMPLEX; failures of the statement pass through.
  void setInStatement(SqlClient::IStatement& statement, int index) const;

  // Equality of kind and value; text by its UTF-8 form.
  friend bool operator==(const QueryParam& a, const QueryParam& b);
  // Kind first, then value: a strict order for sets of values.
  friend bool operator<(const QueryParam& a, const QueryParam& b);
  // Equality under which text and binary of the same bytes are the same value.
  bool valueEquals(const QueryParam& other) const;

  // A debug text such as "qtNumber: 5".
  std::string toString() const;

 private:
  Type type_ = qtNone;
  mutable Value value_ = std::int64_t{0};
  mutable std::u16string wideText_;
  mutable StringState stringState_ = ssNone;
};

class QueryParamValueGenerator : public QueryParam {};
