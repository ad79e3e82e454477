#pragma once
// How a formatting argument is handed to the wide formatter: narrow text is widened
// byte by byte (no code page), everything else is fed as it is. Shared by safeFormat
// and ErrorLocation::raiseFormatted so that both show a value the same way.

#include <boost/format.hpp>
#include <string>
#include <type_traits>

#include "common/TextHelpers.h"

namespace formatArgs {

template <class T>
inline constexpr bool isNarrowText =
    std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, const char*> ||
    std::is_same_v<std::decay_t<T>, char*>;

template <class T>
void feed(boost::wformat& format, const T& value) {
  if constexpr (isNarrowText<T>) {
    format % toWString(value);
  } else {
    format % value;
  }
}

}  // namespace formatArgs
