#pragma once
// safeFormat: wide text from a Boost.Format format (wide or narrow) and up to nine
// arguments, never throwing on a formatting problem. A bad format or argument count
// gives "Internal error: <what went wrong> passed: " and the format in double quotes.
// With no arguments the format is returned as it stands.

#include <boost/format.hpp>
#include <exception>
#include <string>
#include <type_traits>

#include "common/FormatArgs.h"
#include "common/TextHelpers.h"

// A narrow format as the formatter reads it: one wide character per byte; null gives
// empty text.
inline std::wstring narrowFormatToWString(const char* text) { return toWString(text); }

namespace safeFormatDetail {

template <class Format>
std::wstring errorText(const wchar_t* prefix, Format format) {
  return std::wstring(prefix) + L"\"" + toWString(format) + L"\"";
}

// A narrow string object is fed by its character data, as a C string: it ends at its
// first zero byte.
template <class T>
decltype(auto) asArgument(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.c_str();
  } else {
    return (value);
  }
}

template <class Format, class... Args>
std::wstring format(Format format, const Args&... args) {
  std::wstring result;
  try {
    boost::wformat formatter(toWString(format));
    (formatArgs::feed(formatter, asArgument(args)), ...);
    result = formatter.str();
  } catch (const boost::io::bad_format_string&) {
    result = errorText(L"Internal error: Ill-formed format string passed: ", format);
  } catch (const boost::io::too_few_args&) {
    result = errorText(L"Internal error: Too few arguments passed: ", format);
  } catch (const boost::io::too_many_args&) {
    result = errorText(L"Internal error: Too many arguments passed: ", format);
  } catch (const boost::io::out_of_range&) {
    result = errorText(L"Internal error: Index out-of-range passed: ", format);
  } catch (const std::exception&) {
    result = errorText(L"Internal error: Unknown exception occurred: ", format);
  }
  return result;
}

}  // namespace safeFormatDetail

template <class... Args>
requires(sizeof...(Args) <= 9) std::wstring safeFormat(const wchar_t* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return toWString(format);
  } else {
    return safeFormatDetail::format(format, args...);
  }
}

template <class... Args>
requires(sizeof...(Args) <= 9) std::wstring safeFormat(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return toWString(format);
  } else {
    return safeFormatDetail::format(format, args...);
  }
}
