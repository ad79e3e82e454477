// The conversions between program values and the engine's column types.

#include <cmath>
#include <cstring>
#include <limits>

#include "sqlclient/Values.h"
#include "sqlclient/internals/BlobImpl.h"
#include "sqlclient/internals/DatabaseImpl.h"
#include "sqlclient/internals/EngineStatus.h"
#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/RowImpl.h"
#include "sqlclient/internals/TransactionImpl.h"

namespace sqlclient_internals {

namespace {

// Added when writing and subtracted when reading. Program day 1 becomes engine day 15020, which is
// 1 January 1900.
constexpr int kEngineDateShift = 15019;  // the engine counts days from 17 November 1858

// 10 to the power of minus the scale.
double scaleFactor(short scale) {
  static const double factors[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  const int index = -scale;
  // Scale -2 gives 100. A positive scale counts as 0 and one below -18 as -18, so the index stays
  // inside the table.
  return factors[index < 0 ? 0 : index > 18 ? 18 : index];
}

// Copies the bytes instead of casting the pointer, because a value inside a row buffer need not be
// aligned for its type.
template <class T>
T read(const char* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

template <class T>
void write(char* data, T value) {
  std::memcpy(data, &value, sizeof value);
}

[[noreturn]] void outOfRange(const char* context) {
  throw LogicExceptionImpl(context, "Out of range numeric conversion !");
}

// Passes the column's raw type on, with the nullable bit still in it.
[[noreturn]] void incompatible(const char* context, const XSQLVAR& var, ValueKind kind) {
  throw WrongTypeImpl(context, var.sqltype, kind, "Incompatible types.");
}

// The engine's own error for a value longer than its column: the status it reports
// when it refuses such a parameter itself.
[[noreturn]] void truncation(std::int64_t expected, std::int64_t actual) {
  EngineStatus status;
  // The status is a list of tag and value pairs closed by isc_arg_end. The numbers are arguments
  // of the code before them: -303 belongs to isc_sqlerr, the expected and actual lengths to
  // isc_trunc_limits.
  const ISC_STATUS words[] = {isc_arg_gds,    isc_dsql_error,
                              isc_arg_gds,    isc_sqlerr,
                              isc_arg_number, -303,
                              isc_arg_gds,    isc_arith_except,
                              isc_arg_gds,    isc_string_truncation,
                              isc_arg_gds,    isc_trunc_limits,
                              isc_arg_number, static_cast<ISC_STATUS>(expected),
                              isc_arg_number, static_cast<ISC_STATUS>(actual),
                              isc_arg_end};
  // Stops the build if the list should ever outgrow the status vector.
  static_assert(std::size(words) <= EngineStatus::kWords);
  for (std::size_t i = 0; i < std::size(words); ++i) status[static_cast<int>(i)] = words[i];
  throw SQLExceptionImpl(status, "RowImpl::SetValue", "Value too long for its column.");
}

// An integer of the target type from a floating-point value rounded half up, or none
// when the rounded value does not fit.
template <class T>
T roundedInteger(double value, double factor) {
  // Halves go towards plus infinity: 2.5 becomes 3 and -2.5 becomes -2. With a factor of 10, 12.5
  // is stored as 125.
  const double rounded = std::floor(value * factor + 0.5);
  // The bounds are exact powers of two, so these comparisons are exact.
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  // One more than the type's maximum, hence the strict comparison below. The maximum of a 64-bit
  // integer has no exact double, but this bound has.
  const double high = -low;
  // Written as a negated test so that NaN is refused too. For 16 bits, 32767.4 rounds to 32767 and
  // passes, while 32767.5 rounds to 32768 and throws. The cast must come after the test, since
  // converting a value out of range is undefined.
  if (!(rounded >= low && rounded < high)) outOfRange("RowImpl::SetValue");
  return static_cast<T>(rounded);
}

template <class T>
T narrowed(std::int64_t value, const char* context) {
  // Compared in 64 bits, before anything is cut off.
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) outOfRange(context);
  return static_cast<T>(value);
}

// Every kind other than Int16 and Int32 is read as 64 bits, so callers must check isInteger()
// first.
std::int64_t integerOf(ValueKind kind, const void* value) {
  switch (kind) {
    case ValueKind::Int16: return *static_cast<const std::int16_t*>(value);
    case ValueKind::Int32: return *static_cast<const std::int32_t*>(value);
    default: return *static_cast<const std::int64_t*>(value);
  }
}

// Likewise, anything but Float is read as a double; check isFloating() first.
double floatingOf(ValueKind kind, const void* value) {
  return kind == ValueKind::Float ? static_cast<double>(*static_cast<const float*>(value))
                                  : *static_cast<const double*>(value);
}

bool isInteger(ValueKind kind) {
  return kind == ValueKind::Int16 || kind == ValueKind::Int32 || kind == ValueKind::Int64;
}
bool isFloating(ValueKind kind) { return kind == ValueKind::Float || kind == ValueKind::Double; }

// The text or bytes of a String or Bytes value.
std::string_view bytesOf(ValueKind kind, const void* value, std::int64_t length) {
  // The length argument is ignored for a String, which knows its own. The view refers to the
  // caller's memory and must not outlive it.
  if (kind == ValueKind::String) return *static_cast<const std::string*>(value);
  return std::string_view(static_cast<const char*>(value), static_cast<std::size_t>(length));
}

bool truthy(char c) { return c == 't' || c == 'T' || c == 'y' || c == 'Y' || c == '1'; }

// Stores a value in an integer column of any width. Integers are taken as the raw stored number,
// whereas floating values are scaled: with scale -2, the integer 5 is stored as 5 and means 0.05,
// but the double 5.0 is stored as 500.
template <class Integer>
void setInteger(const XSQLVAR& var, ValueKind kind, const void* value) {
  constexpr const char* context = "RowImpl::SetValue";
  Integer stored = 0;
  if (kind == ValueKind::Bool)
    stored = *static_cast<const bool*>(value) ? 1 : 0;
  else if (isInteger(kind))
    stored = narrowed<Integer>(integerOf(kind, value), context);
  else if (isFloating(kind))
    stored = roundedInteger<Integer>(floatingOf(kind, value), scaleFactor(var.sqlscale));
  else
    incompatible(context, var, kind);
  // Reached only after a successful conversion, so a refused value leaves the old column bytes in
  // place.
  write(var.sqldata, stored);
}

// The counterpart of setInteger(). A stored 1234 with scale -2 is read as 1234 into an integer and
// as 12.34 into a double.
template <class Integer>
void getInteger(const XSQLVAR& var, ValueKind kind, void* output) {
  constexpr const char* context = "RowImpl::GetValue";
  const Integer value = read<Integer>(var.sqldata);
  switch (kind) {
    case ValueKind::Int16: *static_cast<std::int16_t*>(output) = narrowed<std::int16_t>(value, context); break;
    case ValueKind::Int32: *static_cast<std::int32_t*>(output) = narrowed<std::int32_t>(value, context); break;
    // The widest target holds each of the column widths, so no range check is needed.
    case ValueKind::Int64: *static_cast<std::int64_t*>(output) = value; break;
    case ValueKind::Float:
      *static_cast<float*>(output) = static_cast<float>(static_cast<double>(value) / scaleFactor(var.sqlscale));
      break;
    case ValueKind::Double:
      *static_cast<double*>(output) = static_cast<double>(value) / scaleFactor(var.sqlscale);
      break;
    case ValueKind::Bool: *static_cast<bool*>(output) = value != 0; break;
    default: incompatible(context, var, kind);
  }
}

}  // namespace

// Writes one value into the row buffer in the column's own format. Columns count from 1. The kind
// must describe what value really points to, since the pointer is cast on its word alone; length
// matters only for Bytes. The null mark is cleared as the last step, so a call that throws leaves
// it as it was.
void RowImpl::SetValue(int column, ValueKind kind, const void* value, std::int64_t length) {
  constexpr const char* context = "RowImpl::SetValue";
  if (!descriptor_ || column < 1 || column > descriptor_->sqld)
    throw LogicExceptionImpl(context, "Variable index out of range.");
  if (value == nullptr) throw LogicExceptionImpl(context, "Unexpected null pointer detected.");
  XSQLVAR& var = descriptor_->sqlvar[column - 1];
  // The field is a signed short, so a declared length of 40000 appears there as -25536; going
  // through unsigned short restores it.
  const int declared = static_cast<unsigned short>(var.sqllen);

  // The lowest bit of sqltype says whether the column may be null and is masked off to leave the
  // type.
  switch (var.sqltype & ~1) {
    case SQL_TEXT:
      if (kind == ValueKind::String || kind == ValueKind::Bytes) {
        const std::string_view bytes = bytesOf(kind, value, length);
        if (bytes.size() > static_cast<std::size_t>(declared))
          truncation(declared, static_cast<std::int64_t>(bytes.size()));
        std::memcpy(var.sqldata, bytes.data(), bytes.size());
        // A fixed-length column is filled with spaces to its full length: "abc" in a column of 5
        // is followed by two. Otherwise bytes of an earlier value would remain.
        std::memset(var.sqldata + bytes.size(), ' ', static_cast<std::size_t>(declared) - bytes.size());
      } else if (kind == ValueKind::DBKey) {
        static_cast<const SqlClient::DBKey*>(value)->GetKey(var.sqldata, declared);
      } else if (kind == ValueKind::Bool) {
        // A Bool becomes T or F followed by spaces; a column of length 0 stores nothing.
        std::memset(var.sqldata, ' ', static_cast<std::size_t>(declared));
        if (declared > 0) var.sqldata[0] = *static_cast<const bool*>(value) ? 'T' : 'F';
      } else {
        incompatible(context, var, kind);
      }
      break;
    case SQL_VARYING:
      if (kind == ValueKind::String || kind == ValueKind::Bytes) {
        const std::string_view bytes = bytesOf(kind, value, length);
        if (bytes.size() > static_cast<std::size_t>(declared))
          truncation(declared, static_cast<std::int64_t>(bytes.size()));
        // A varying column starts with a 2-byte length and the text follows without padding. The
        // declared length does not include those 2 bytes, so the buffer has to be that much
        // larger.
        write(var.sqldata, static_cast<short>(bytes.size()));
        std::memcpy(var.sqldata + 2, bytes.data(), bytes.size());
      } else if (kind == ValueKind::Bool) {
        if (declared < 1) truncation(declared, 1);
        write(var.sqldata, static_cast<short>(1));
        var.sqldata[2] = *static_cast<const bool*>(value) ? 'T' : 'F';
      } else {
        incompatible(context, var, kind);
      }
      break;
    case SQL_SHORT: setInteger<std::int16_t>(var, kind, value); break;
    case SQL_LONG: setInteger<std::int32_t>(var, kind, value); break;
    case SQL_INT64: setInteger<std::int64_t>(var, kind, value); break;
    case SQL_FLOAT:
      // There is no conversion between the floating kinds: a Double is refused here, as a Float is
      // for a double column.
      if (kind != ValueKind::Float || var.sqlscale != 0) incompatible(context, var, kind);
      write(var.sqldata, *static_cast<const float*>(value));
      break;
    case SQL_DOUBLE: {
      if (kind != ValueKind::Double) incompatible(context, var, kind);
      double stored = *static_cast<const double*>(value);
      if (var.sqlscale < 0) {
        const double factor = scaleFactor(var.sqlscale);
        // A double column with a scale is rounded to its decimals before it is stored: with scale
        // -2, 1.239 gives floor(123.9 + 0.5) / 100 = 1.24.
        stored = std::floor(stored * factor + 0.5) / factor;
      }
      write(var.sqldata, stored);
      break;
    }
    case SQL_TIMESTAMP: {
      if (kind != ValueKind::Timestamp) incompatible(context, var, kind);
      const auto& stamp = *static_cast<const SqlClient::Timestamp*>(value);
      // The day number comes first and the time directly behind it. Only the day needs the shift;
      // the time is stored as it is.
      write(var.sqldata, static_cast<ISC_DATE>(stamp.GetDate() + kEngineDateShift));
      write(var.sqldata + sizeof(ISC_DATE), static_cast<ISC_TIME>(stamp.GetTime()));
      break;
    }
    case SQL_TYPE_DATE:
      if (kind != ValueKind::Date) incompatible(context, var, kind);
      write(var.sqldata,
            static_cast<ISC_DATE>(static_cast<const SqlClient::Date*>(value)->GetDate() + kEngineDateShift));
      break;
    case SQL_TYPE_TIME:
      if (kind != ValueKind::Time) incompatible(context, var, kind);
      write(var.sqldata, static_cast<ISC_TIME>(static_cast<const SqlClient::Time*>(value)->GetTime()));
      break;
    case SQL_BOOLEAN:
      if (kind != ValueKind::Bool) incompatible(context, var, kind);
      var.sqldata[0] = *static_cast<const bool*>(value) ? 1 : 0;
      break;
    case SQL_BLOB:
      if (kind == ValueKind::Blob) {
        // The row holds only the blob's id, not its content.
        static_cast<BlobImpl*>(const_cast<void*>(value))->GetId(reinterpret_cast<ISC_QUAD*>(var.sqldata));
      } else if (kind == ValueKind::String || kind == ValueKind::Bytes) {
        const std::string_view bytes = bytesOf(kind, value, length);
        ISC_QUAD id{};
        // The text is saved first and its id goes into the row afterwards, so a failed save leaves
        // the column's old id alone. The row holds its database and transaction weakly, and lock()
        // yields an empty pointer once they are gone.
        SaveBlobValue(database_.lock(), transaction_.lock(), bytes.data(), static_cast<std::int64_t>(bytes.size()),
                      &id);
        write(var.sqldata, id);
      } else {
        incompatible(context, var, kind);
      }
      break;
    case SQL_ARRAY: {
      if (kind != ValueKind::Array) incompatible(context, var, kind);
      auto& array = *static_cast<ArrayImpl*>(const_cast<void*>(value));
      array.GetId(reinterpret_cast<ISC_QUAD*>(var.sqldata));
      // Must follow GetId(): the id has to be copied into the row before the array lets go of it.
      array.ClearId();
      break;
    }
    default: throw LogicExceptionImpl(context, "The field uses an unsupported SQL type !");
  }
  // Marks the column as not null; columns without an indicator have a null pointer here.
  if (var.sqlind != nullptr) *var.sqlind = 0;
}

// Reads one column into output, which must point to an object of the given kind. The result is
// nullptr for a null column, with output untouched. For Bytes it points into the row buffer
// itself, so it holds good only until the row changes; otherwise it is output.
const void* RowImpl::GetValue(int column, ValueKind kind, void* output) {
  constexpr const char* context = "RowImpl::GetValue";
  if (!descriptor_ || column < 1 || column > descriptor_->sqld)
    throw LogicExceptionImpl(context, "Variable index out of range.");
  XSQLVAR& var = descriptor_->sqlvar[column - 1];
  // Tested before the types are compared, so a null column answers nullptr even for a kind it
  // could not be converted to.
  if (var.sqlind != nullptr && *var.sqlind != 0) return nullptr;
  const int declared = static_cast<unsigned short>(var.sqllen);

  switch (var.sqltype & ~1) {
    case SQL_TEXT:
    case SQL_VARYING: {
      const bool varying = (var.sqltype & ~1) == SQL_VARYING;
      const char* text = varying ? var.sqldata + 2 : var.sqldata;
      // The length prefix is widened as unsigned, so lengths above 32767 do not turn negative. A
      // fixed-length column has its declared length, which means that its padding spaces are
      // returned too.
      const int size = varying ? static_cast<unsigned short>(read<short>(var.sqldata)) : declared;
      switch (kind) {
        case ValueKind::String: static_cast<std::string*>(output)->assign(text, static_cast<std::size_t>(size)); break;
        // For Bytes, output receives the 32-bit byte count and the return value is the data,
        // without a copy.
        case ValueKind::Bytes: *static_cast<std::int32_t*>(output) = size; return text;
        // Only the first character counts, and an empty text is false.
        case ValueKind::Bool: *static_cast<bool*>(output) = size >= 1 && truthy(text[0]); break;
        case ValueKind::DBKey:
          // A key is read from a fixed-length column only, as SetValue() writes it only there.
          if (varying) incompatible(context, var, kind);
          static_cast<SqlClient::DBKey*>(output)->SetKey(text, size);
          break;
        default: incompatible(context, var, kind);
      }
      break;
    }
    case SQL_SHORT: getInteger<std::int16_t>(var, kind, output); break;
    case SQL_LONG: getInteger<std::int32_t>(var, kind, output); break;
    case SQL_INT64: getInteger<std::int64_t>(var, kind, output); break;
    case SQL_FLOAT:
      if (kind != ValueKind::Float) incompatible(context, var, kind);
      *static_cast<float*>(output) = read<float>(var.sqldata);
      break;
    case SQL_DOUBLE: {
      if (kind != ValueKind::Double) incompatible(context, var, kind);
      double value = read<double>(var.sqldata);
      if (var.sqlscale < 0) {
        const double factor = scaleFactor(var.sqlscale);
        // Rounded to the column's decimals on reading as well, by the same formula as in
        // SetValue().
        value = std::floor(value * factor + 0.5) / factor;
      }
      *static_cast<double*>(output) = value;
      break;
    }
    case SQL_TIMESTAMP: {
      if (kind != ValueKind::Timestamp) incompatible(context, var, kind);
      auto& stamp = *static_cast<SqlClient::Timestamp*>(output);
      // Undoes the shift that SetValue() added to the day; the time has none.
      stamp.SetDate(read<ISC_DATE>(var.sqldata) - kEngineDateShift);
      stamp.SetTime(static_cast<int>(read<ISC_TIME>(var.sqldata + sizeof(ISC_DATE))));
      break;
    }
    case SQL_TYPE_DATE:
      if (kind != ValueKind::Date) incompatible(context, var, kind);
      static_cast<SqlClient::Date*>(output)->SetDate(read<ISC_DATE>(var.sqldata) - kEngineDateShift);
      break;
    case SQL_TYPE_TIME:
      if (kind != ValueKind::Time) incompatible(context, var, kind);
      static_cast<SqlClient::Time*>(output)->SetTime(static_cast<int>(read<ISC_TIME>(var.sqldata)));
      break;
    case SQL_BOOLEAN:
      if (kind != ValueKind::Bool) incompatible(context, var, kind);
      *static_cast<bool*>(output) = var.sqldata[0] != 0;
      break;
    case SQL_BLOB:
      if (kind == ValueKind::Blob) {
        // Hands over the stored id alone, so the content is not read at this point.
        static_cast<BlobImpl*>(output)->SetId(reinterpret_cast<const ISC_QUAD*>(var.sqldata));
      } else if (kind == ValueKind::String) {
        // A String receives the blob's content. Bytes is refused for a blob column here, although
        // SetValue() accepts it.
        LoadBlobValue(database_.lock(), transaction_.lock(), read<ISC_QUAD>(var.sqldata),
                      *static_cast<std::string*>(output));
      } else {
        incompatible(context, var, kind);
      }
      break;
    case SQL_ARRAY:
      if (kind != ValueKind::Array) incompatible(context, var, kind);
      static_cast<ArrayImpl*>(output)->SetId(reinterpret_cast<const ISC_QUAD*>(var.sqldata));
      break;
    default: throw LogicExceptionImpl(context, "Found an unknown sqltype !");
  }
  return output;
}

}  // namespace sqlclient_internals
