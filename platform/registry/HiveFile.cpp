#include "platform/registry/HiveFile.h"

#include <charconv>
#include <vector>

#include "platform/text/Utf.h"

namespace registry {
namespace {

constexpr std::string_view kHeader = "vesk-hive 1";
constexpr char kHex[] = "0123456789abcdef";

void putText(std::string& out, std::wstring_view text) {
  out += '\'';
  for (unsigned char c : utf::wideToUtf8(text, utf::Surrogates::Keep)) {
    if (c <= 0x20 || c == '%' || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

void putNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void putKey(std::string& out, const Key& key, unsigned depth) {
  out += "key ";
  putNumber(out, depth);
  out += ' ';
  putText(out, key.name);
  for (std::uint64_t n : {key.id, key.valuesStamp, key.namesStamp, key.securityStamp}) {
    out += ' ';
    putNumber(out, n);
  }
  out += ' ';
  out += std::to_string(key.lastWrite);
  out += ' ';
  putText(out, key.security);
  out += '\n';
  for (const auto& value : key.values) {
    out += "value ";
    putText(out, value.name);
    out += ' ';
    putNumber(out, value.type);
    out += ' ';
    if (value.data.empty()) out += '-';
    const std::size_t at = out.size();
    out.resize(at + 2 * value.data.size());
    char* hex = out.data() + at;
    for (BYTE b : value.data) {
      *hex++ = kHex[b >> 4];
      *hex++ = kHex[b & 0xF];
    }
    out += '\n';
  }
  for (const auto& subkey : key.subkeys) putKey(out, *subkey, depth + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = line.find(' ', start);
    out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::wstring> getText(std::string_view field) {
  if (field.empty() || field[0] != '\'') return std::nullopt;
  std::string bytes;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      bytes += field[i];
      continue;
    }
    const int high = i + 1 < field.size() ? hexDigit(field[i + 1]) : -1;
    const int low = i + 2 < field.size() ? hexDigit(field[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return utf::utf8ToWide(bytes, utf::Surrogates::Keep);
}

template <class T>
bool getNumber(std::string_view field, T& out) {
  const auto result = std::from_chars(field.data(), field.data() + field.size(), out);
  return result.ec == std::errc() && result.ptr == field.data() + field.size() && !field.empty();
}

bool getData(std::string_view field, std::vector<BYTE>& out) {
  out.clear();
  if (field == "-") return true;
  if (field.empty() || field.size() % 2 != 0) return false;
  out.reserve(field.size() / 2);
  for (std::size_t i = 0; i < field.size(); i += 2) {
    const int high = hexDigit(field[i]);
    const int low = hexDigit(field[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<BYTE>(high * 16 + low));
  }
  return true;
}

}  // namespace

std::string serializeTree(const Tree& tree) {
  std::string out(kHeader);
  out += "\nsequence ";
  putNumber(out, tree.sequence);
  out += '\n';
  putKey(out, tree.root, 0);
  out += "end\n";
  return out;
}

std::optional<std::uint64_t> parseSequence(std::string_view head) {
  const std::string prefix = std::string(kHeader) + "\nsequence ";
  if (head.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::size_t end = head.find('\n', prefix.size());
  std::uint64_t sequence = 0;
  if (end == std::string_view::npos || !getNumber(head.substr(prefix.size(), end - prefix.size()), sequence))
    return std::nullopt;
  return sequence;
}

std::optional<Tree> parseTree(std::string_view text) {
  Tree tree;
  std::vector<Key*> stack;  // the open keys, by depth
  bool ended = false;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;  // a torn last line
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (ended) return std::nullopt;
    const auto f = fields(line);
    switch (lineNumber++) {
      case 0:
        if (line != kHeader) return std::nullopt;
        continue;
      case 1:
        if (f.size() != 2 || f[0] != "sequence" || !getNumber(f[1], tree.sequence)) return std::nullopt;
        continue;
      default: break;
    }
    if (f[0] == "end" && f.size() == 1) {
      ended = true;
    } else if (f[0] == "key" && f.size() == 9) {
      std::size_t depth = 0;
      if (!getNumber(f[1], depth) || depth > stack.size() || depth > kMaxKeyDepth || (depth == 0) != stack.empty())
        return std::nullopt;
      auto name = getText(f[2]);
      auto security = getText(f[8]);
      if (!name || !security) return std::nullopt;
      Key* key = &tree.root;
      if (depth > 0) {
        Key* parent = stack[depth - 1];
        bool created = false;
        if (!parent->subkeys.empty() && compareNames(parent->subkeys.back()->name, *name) >= 0) return std::nullopt;
        key = &parent->addSubkey(*name, 0, *security, created);
      } else {
        key->name = *name;
        key->security = *security;
      }
      if (!getNumber(f[3], key->id) || !getNumber(f[4], key->valuesStamp) || !getNumber(f[5], key->namesStamp) ||
          !getNumber(f[6], key->securityStamp) || !getNumber(f[7], key->lastWrite))
        return std::nullopt;
      stack.resize(depth);
      stack.push_back(key);
    } else if (f[0] == "value" && f.size() == 4 && !stack.empty()) {
      auto name = getText(f[1]);
      DWORD type = 0;
      std::vector<BYTE> data;
      if (!name || name->size() > kMaxValueNameLength || !getNumber(f[2], type) || !getData(f[3], data))
        return std::nullopt;
      if (!stack.back()->values.add(Value{std::move(*name), type, std::move(data)})) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!ended) return std::nullopt;
  return tree;
}

}  // namespace registry
