// vesk-reg: dumps and seeds the registry hives (of the folder VESK_REGISTRY names).
//
//   vesk-reg dump [KEY]                      the key (default: every root) and all below it
//   vesk-reg create KEY                      creates the key and every missing level
//   vesk-reg set KEY NAME TYPE [DATA...]     sets a value; an empty NAME is the default value
//   vesk-reg fill KEY PREFIX COUNT           sets the DWORD values PREFIX0 .. PREFIX<COUNT-1>
//   vesk-reg delete KEY [NAME]               deletes a value, or the key with all below it
//
// KEY starts with its root (HKEY_CURRENT_USER or HKCU, HKEY_LOCAL_MACHINE or HKLM,
// HKEY_CLASSES_ROOT or HKCR). TYPE is one of sz, expand_sz, multi_sz (one DATA per
// string), dword, qword (decimal or 0x hex), binary (hex digits), none. Texts are
// UTF-8 on the command line and UTF-16 in the registry. Numbers take no sign and
// must fit their type. Exit code 0 on success, else the Win32 error code (2 for a
// missing key or value, 87 for a bad command line).

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/text/Concat.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

// A parsed KEY argument. rootName is the long form of the root even when the short one was typed,
// and path is the part below the root without a leading backslash, empty when KEY names the root
// itself.
struct Target {
  HKEY root;
  std::string rootName;
  std::wstring path;
};

// Cuts KEY at its first backslash: "HKCU\Software\Vesk" gives the root HKCU and the path
// "Software\Vesk". Root names must match exactly, including case. On false, out.path may already
// have been overwritten, so the caller must not use out.
bool parseKey(const std::string& text, Target& out) {
  const std::size_t split = text.find('\\');
  const std::string root = text.substr(0, split);
  out.path = split == std::string::npos ? std::wstring() : utf::utf8ToWide(text.substr(split + 1));
  if (root == "HKEY_CURRENT_USER" || root == "HKCU")
    out = {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", out.path};
  else if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM")
    out = {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", out.path};
  else if (root == "HKEY_CLASSES_ROOT" || root == "HKCR")
    out = {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", out.path};
  else
    return false;
  return true;
}

// Appends to out, so calls can be chained for multi_sz. The bytes are put low byte first whatever
// the host's order, and the terminator is part of the data: "A" becomes 41 00 00 00.
void appendUtf16(std::vector<BYTE>& out, const std::string& text) {
  const std::u16string units = utf::utf8ToUtf16(text);
  for (char16_t unit : units) {
    out.push_back(static_cast<BYTE>(unit & 0xFF));
    out.push_back(static_cast<BYTE>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

// A number in decimal or with "0x" in hex, digits only (no sign, no blanks), at
// most the given maximum.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t maximum) {
  int base = 10;
  // A bare "0x" is not longer than two characters, so it stays decimal and is refused below,
  // because parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Checked after the prefix is cut, so that "0x-1" is refused as well as "-1".
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The comparison with end refuses trailing characters such as in "12ab"; a number too large for
  // 64 bits comes back as an error rather than wrapped.
  if (error != std::errc() || end != text.data() + text.size() || value > maximum) return std::nullopt;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why the data of a set command were refused (empty when they were taken).
std::string parseData(const std::string& type, const std::vector<std::string>& data, DWORD& regType,
                      std::vector<BYTE>& bytes) {
  {
    // The bytes are appended as the data are read, so a refusal can leave some behind: "12zz" as
    // binary has already stored 0x12. The caller may use regType and bytes only when the returned
    // text is empty.
    if (type == "sz" || type == "expand_sz") {
      if (data.size() != 1) return type + " takes one string";
      regType = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
      appendUtf16(bytes, data[0]);
    } else if (type == "multi_sz") {
      regType = REG_MULTI_SZ;
      // Each string brings its own terminator and one more null ends the list: "a" and "b" become
      // 61 00 00 00 62 00 00 00 00 00. Without any DATA only the final null is stored.
      for (const auto& text : data) appendUtf16(bytes, text);
      bytes.push_back(0);
      bytes.push_back(0);
    } else if (type == "dword" || type == "qword") {
      if (data.size() != 1) return type + " takes one number";
      const bool dword = type == "dword";
      const auto value = parseNumber(data[0], dword ? 0xFFFFFFFFull : UINT64_MAX);
      if (!value)
        return "'" + data[0] + "' is not a " + type + " (digits, or 0x and hex digits, up to " +
               (dword ? "0xffffffff)" : "0xffffffffffffffff)");
      regType = dword ? REG_DWORD : REG_QWORD;
      // Lowest byte first, which is the order showData reads back: 258 as a dword becomes 02 01 00
      // 00.
      for (int i = 0; i < (dword ? 4 : 8); ++i) bytes.push_back(static_cast<BYTE>(*value >> (8 * i)));
    } else if (type == "binary") {
      if (data.size() > 1) return "binary takes one run of hex digits";
      regType = REG_BINARY;
      // Leaving out DATA is allowed and gives a value of zero length.
      const std::string hex = data.empty() ? std::string() : data[0];
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        // With an odd number of digits the last one has no partner; the -1 makes the whole run
        // refused instead of padding it.
        const int low = i + 1 < hex.size() ? hexDigit(hex[i + 1]) : -1;
        if (high < 0 || low < 0) return "'" + hex + "' is not binary data (two hex digits a byte)";
        bytes.push_back(static_cast<BYTE>(high * 16 + low));
      }
    } else if (type == "none") {
      if (!data.empty()) return "none takes no data";
      regType = REG_NONE;
    } else {
      return "unknown type '" + type + "'";
    }
  }
  return {};
}

// Escaping byte by byte is sound in UTF-8, since all bytes of a multi-byte character are 0x80 or
// above and can't be mistaken for a quote or backslash.
std::string quoted(const std::wstring& text) {
  std::string out = "\"";
  for (char c : utf::wideToUtf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Renders stored bytes, which need not fit their type. A number of the wrong length leaves the
// switch and is shown as plain hex, as are types without a case of their own, so nothing is read
// past the end of data.
std::string showData(DWORD type, const std::vector<BYTE>& data) {
  char buffer[32];
  std::u16string units;
  // Pairs bytes into UTF-16 units, low byte first. An odd last byte has no partner and is left
  // out.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = units;
      // An odd byte count also counts as not terminated, because the dropped byte would otherwise
      // go unnoticed. Only one null is removed, so further ones stay in the shown text.
      const bool terminated = !text.empty() && text.back() == u'\0' && data.size() % 2 == 0;
      if (terminated) text.pop_back();
      return std::string(type == REG_SZ ? "REG_SZ " : "REG_EXPAND_SZ ") + quoted(utf::utf16ToWide(text)) +
             (terminated ? "" : " (not terminated)");
    }
    case REG_MULTI_SZ: {
      std::string out = "REG_MULTI_SZ";
      const std::u16string& text = units;
      std::size_t start = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\0') continue;
        // An empty string marks the end of the list. For a, null, b, null, null the strings end at
        // units 1 and 3, and at unit 4 start equals i, so the loop stops.
        if (i == start) break;
        out += vesk::text::concat(" ", quoted(utf::utf16ToWide(text.substr(start, i - start))));
        start = i + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        // The top byte is cast to unsigned before the shift because a value of 0x80 or more would
        // not fit a signed int when moved up 24 bits. Bytes 78 56 34 12 print as 0x12345678.
        std::snprintf(
            buffer, sizeof buffer, "0x%08x",
            static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24));
        return std::string("REG_DWORD ") + buffer;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        unsigned long long value = 0;
        // Starts at the highest byte, so each shift makes room for the next lower one.
        for (int i = 7; i >= 0; --i) value = value << 8 | data[i];
        std::snprintf(buffer, sizeof buffer, "0x%016llx", value);
        return std::string("REG_QWORD ") + buffer;
      }
      break;
    default: break;
  }
  std::string out = "type " + std::to_string(type) + " hex:";
  for (BYTE b : data) {
    std::snprintf(buffer, sizeof buffer, " %02x", b);
    out += buffer;
  }
  return out;
}

// Prints one key's values.
LONG dumpValues(HKEY key, const std::string& name, std::vector<wchar_t>& valueName) {
  std::cout << "[" << name << "]\n";
  for (DWORD index = 0;; ++index) {
    // nameSize goes in as the capacity of the buffer and comes out as the length of the name, so
    // it has to be set again before each call.
    DWORD nameSize = static_cast<DWORD>(valueName.size());
    DWORD type = 0, size = 0;
    // The first call passes no data buffer and only learns the size; the second one fetches name
    // and data together.
    LONG status = RegEnumValueW(key, index, valueName.data(), &nameSize, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return status;
    std::vector<BYTE> data(size);
    nameSize = static_cast<DWORD>(valueName.size());
    status = RegEnumValueW(key, index, valueName.data(), &nameSize, nullptr, &type, data.data(), &size);
    if (status != ERROR_SUCCESS) return status;
    // Keeps just the bytes the second call reported, in case the value shrank between the two
    // calls.
    data.resize(size);
    const std::wstring shown(valueName.data(), nameSize);
    // The default value has an empty name and prints as a bare @, while a value really named @
    // appears in quotes.
    std::cout << (shown.empty() ? std::string("@") : quoted(shown)) << " = " << showData(type, data) << "\n";
  }
  std::cout << "\n";
  return ERROR_SUCCESS;
}

// Prints the key and every key below it, depth first, walking with a stack of
// its own (one entry per level) rather than recursion.
LONG dump(HKEY key, const std::string& name) {
  struct Level {
    HKEY key;
    std::string name;
    DWORD next = 0;  // the index of the next subkey to visit
  };
  // One buffer shared by all levels, large enough for the longest value name Windows permits,
  // 16383 characters, and its terminator.
  std::vector<wchar_t> valueName(16384);
  std::vector<Level> levels;
  // Skips entry 0, whose key belongs to the caller; the keys above it were opened here and must be
  // closed on each early return.
  const auto closeAll = [&] {
    for (std::size_t i = 1; i < levels.size(); ++i) RegCloseKey(levels[i].key);
  };
  LONG status = dumpValues(key, name, valueName);
  if (status != ERROR_SUCCESS) return status;
  levels.push_back(Level{key, name});
  while (!levels.empty()) {
    Level& level = levels.back();
    wchar_t subkeyName[256];
    DWORD nameSize = 256;
    status = RegEnumKeyExW(level.key, level.next, subkeyName, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      // The subkeys of this level are used up. Its key is closed unless it is the caller's, and
      // the walk goes on with the parent at the index it had reached.
      if (levels.size() > 1) RegCloseKey(level.key);
      levels.pop_back();
      continue;
    }
    // Must happen before the push below, which may move the vector's storage and leave the level
    // reference dangling. It also makes the walk resume at the next sibling after this subtree.
    ++level.next;
    HKEY subkey = nullptr;
    if (status == ERROR_SUCCESS) status = RegOpenKeyExW(level.key, subkeyName, 0, KEY_READ, &subkey);
    // Catches a failure of either the enumeration or the open; in both cases there is no new key
    // to close.
    if (status != ERROR_SUCCESS) {
      closeAll();
      return status;
    }
    std::string subkeyPath = level.name + "\\" + utf::wideToUtf8(std::wstring(subkeyName, nameSize));
    // Pushed before its values are printed, so that closeAll covers the new key if printing fails.
    // The path has been moved away by then, hence the name is read from the stack.
    levels.push_back(Level{subkey, std::move(subkeyPath)});
    status = dumpValues(subkey, levels.back().name, valueName);
    if (status != ERROR_SUCCESS) {
      closeAll();
      return status;
    }
  }
  return ERROR_SUCCESS;
}

// Runs action on the opened key and closes it afterwards whether or not action succeeded. If the
// key can't be opened, action is not called. As action is a plain function pointer, lambdas passed
// here can't capture and get what they need through target and args.
LONG withKey(const Target& target, bool create, LONG (*action)(HKEY, const Target&, const std::vector<std::string>&),
             const std::vector<std::string>& args) {
  HKEY key = nullptr;
  const LONG opened =
      create ? RegCreateKeyExW(target.root, target.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
             : RegOpenKeyExW(target.root, target.path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (opened != ERROR_SUCCESS) return opened;
  const LONG status = action(key, target, args);
  RegCloseKey(key);
  return status;
}

int badArgument(const std::string& why) {
  std::cerr << "vesk-reg: " << why << "\n";
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

constexpr const char* kUsage =
    "usage: vesk-reg dump [KEY] | create KEY | set KEY NAME TYPE [DATA...] | fill KEY PREFIX COUNT | "
    "delete KEY [NAME]\n";

int usage() {
  std::cerr << kUsage;
  return static_cast<int>(ERROR_INVALID_PARAMETER);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args.size() == 1 && args[0] == "--help") {
    std::cout << kUsage;
    return 0;
  }
  const std::string& command = args[0];
  if (command == "dump" && args.size() == 1) {
    // Roots are predefined handles, so they are dumped without opening or closing them. The first
    // root that fails ends the run.
    for (const char* root : {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
      Target target;
      parseKey(root, target);
      if (const LONG status = dump(target.root, target.rootName); status != ERROR_SUCCESS) return status;
    }
    return 0;
  }
  Target target;
  // Apart from the bare dump, every command needs a KEY. The size test comes first, which also
  // makes the begin() + 2 below valid.
  if (args.size() < 2 || !parseKey(args[1], target)) return usage();
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  LONG status = ERROR_INVALID_PARAMETER;
  if (command == "dump" && rest.empty()) {
    status = withKey(
        target, false,
        [](HKEY key, const Target& t, const std::vector<std::string>&) {
          // Headings carry the long root name: HKCU\Software is printed as
          // HKEY_CURRENT_USER\Software. A bare root gets no trailing backslash.
          return dump(key, t.path.empty() ? t.rootName : vesk::text::concat(t.rootName, "\\", utf::wideToUtf8(t.path)));
        },
        rest);
  } else if (command == "create" && rest.empty()) {
    status = withKey(
        target, true, [](HKEY, const Target&, const std::vector<std::string>&) -> LONG { return ERROR_SUCCESS; }, rest);
  } else if (command == "set" && rest.size() >= 2) {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    // The data are checked before the key is created, so a refused command leaves the registry as
    // it was.
    const std::string refused = parseData(rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()), type, bytes);
    if (!refused.empty()) return badArgument(refused);
    HKEY key = nullptr;
    status = RegCreateKeyExW(target.root, target.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
      status = RegSetValueExW(key, utf::utf8ToWide(rest[0]).c_str(), 0, type, bytes.data(),
                              static_cast<DWORD>(bytes.size()));
      RegCloseKey(key);
    }
  } else if (command == "fill" && rest.size() == 2) {
    // Checked before withKey creates the key, and the reason why the lambda may dereference its
    // own parse of the same text unchecked.
    if (!parseNumber(rest[1], 0xFFFFFFFFull))
      return badArgument("'" + rest[1] + "' is not a count (digits, or 0x and hex digits, up to 0xffffffff)");
    status = withKey(
        target, true,
        [](HKEY key, const Target&, const std::vector<std::string>& a) -> LONG {
          const std::uint64_t count = *parseNumber(a[1], 0xFFFFFFFFull);
          // With PREFIX v and COUNT 3 this sets v0 = 0, v1 = 1 and v2 = 2; COUNT 0 only creates
          // the key. The largest index is 0xfffffffe, so the cast to DWORD loses nothing.
          for (std::uint64_t i = 0; i < count; ++i) {
            const DWORD value = static_cast<DWORD>(i);
            const std::wstring name = utf::utf8ToWide(a[0] + std::to_string(i));
            const LONG set = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
            // Stops at the first failure; values set before it stay.
            if (set != ERROR_SUCCESS) return set;
          }
          return ERROR_SUCCESS;
        },
        rest);
  } else if (command == "delete" && rest.size() <= 1) {
    if (rest.empty()) {
      // Goes through the root instead of withKey, since the named key itself has to disappear
      // along with its subkeys.
      status = RegDeleteTreeW(target.root, target.path.c_str());
    } else {
      status = withKey(
          target, false,
          [](HKEY key, const Target&, const std::vector<std::string>& a) {
            return RegDeleteValueW(key, utf::utf8ToWide(a[0]).c_str());
          },
          rest);
    }
  } else {
    return usage();
  }
  if (status != ERROR_SUCCESS) std::cerr << "vesk-reg: " << command << " failed with error " << status << "\n";
  return static_cast<int>(status);
}
