#pragma once
// The field forms shared by hive files and their journals. A line is fields
// separated by one space; texts are UTF-8, written as "'" followed by the text with
// every byte up to 0x20, "%" and 0x7F as "%XX"; data is hex, "-" when empty.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/RegistryTree.h"

namespace registry::hivetext {

void putText(std::string& out, std::wstring_view text);
void putNumber(std::string& out, std::uint64_t value);
void putData(std::string& out, const std::vector<BYTE>& data);

std::optional<std::wstring> getText(std::string_view field);
bool getData(std::string_view field, std::vector<BYTE>& out);
std::vector<std::string_view> fields(std::string_view line);

template <class T>
bool getNumber(std::string_view field, T& out) {
  const auto result = std::from_chars(field.data(), field.data() + field.size(), out);
  return result.ec == std::errc() && result.ptr == field.data() + field.size() && !field.empty();
}

// The lines of a key (at its depth below the root) and of a value in a hive file,
// and their lengths with the line break.
void putKeyLine(std::string& out, const Key& key, std::size_t depth);
void putValueLine(std::string& out, const Value& value);
std::size_t keyLineLength(const Key& key);
std::size_t valueLineLength(const Value& value);

}  // namespace registry::hivetext
