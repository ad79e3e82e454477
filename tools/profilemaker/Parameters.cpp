/*
 * Turns ProfileMaker's command line into a checked set of options and then into the property block
 * handed to the message service. parse runs first: it copies the arguments, masks the password in
 * argv, gives each copy to parseArgument and finally calls validate. The four reporting functions
 * at the end print a message and throw, which parse turns into the result 2. print and
 * exportConfiguration only read the fields, and they rely on validate having moved a given port
 * into the HTTP or HTTPS field.
 */
#include "tools/profilemaker/Parameters.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "tools/profilemaker/ServiceConfig.h"

namespace profileMaker {
namespace {

// The properties of the service, in the order they are written.
constexpr ULONG kHost = 0x660C001E;
// The low 16 bits of a tag are its MAPI type: 001E is 8-bit text, 001F UTF-16 text, 0003 a LONG
// and 000B a boolean. The setter that exportConfiguration uses for a tag has to match that type.
constexpr ULONG kUserName = 0x661A001E;
constexpr ULONG kPassword = 0x67F1001E;
constexpr ULONG kSavePassword = 0x670D000B;
constexpr ULONG kUserNameW = 0x670E001F;
constexpr ULONG kHttpPort = 0x67000003;
constexpr ULONG kHttpsPort = 0x67010003;
constexpr ULONG kSsl = 0x6705000B;
constexpr ULONG kSpa = 0x6706000B;
constexpr ULONG kCompression = 0x6709000B;
constexpr ULONG kTimeLimit = 0x67070003;
constexpr ULONG kOffline = 0x670B000B;
// Sizes the block and is the count reported to the caller, so it has to equal the number of props
// entries filled in exportConfiguration (0 to 11).
constexpr ULONG kPropertyCount = 12;

// The fixed length keeps the printed row from showing how long the password is.
constexpr const char* kPasswordMask = "********";

constexpr const char* kUsage[] = {
    "\n",
    "PROFILEMAKER - Utility for creating MAPI profile with VESK messaging service\n\n",
    "Using:\n\n",
    "PROFILEMAKER /help\n\n",
    "or (for user / password authentication)\n\n",
    "PROFILEMAKER /profile=<profile> /host=<host> /user=<user>\n    /password=<password> [/port=<port>] "
    "[/tlimit=<tlimit>]\n    [/quiet] [/nossl] [/nocompression] [/offline] [/rename] [/nosavepass]\n\n",
    "or (for secure password authentication)\n\n",
    "PROFILEMAKER /profile=<profile> /host=<host> /spa [/port=<port>]\n    [/tlimit=<tlimit>] [/quiet] [/nossl] "
    "[/nocompression] [/offline] [/rename]\n\n",
    "help              Display this help.\n",
    "profile           Name of MAPI profile to be created (compound name has to be\n                  enclosed in "
    "quotation marks)\n",
    "host              Name of Ostrel TalvoRelay\n",
    "user              Login name of Ostrel TalvoRelay account\n",
    "password          Password of Ostrel TalvoRelay account\n",
    "port              Number of http port\n",
    "tlimit            Time limit of http connection\n",
    "quiet             Suppress any reports to console.\n",
    "nossl             Disable secure connection (SSL).\n",
    "nocompression     Disable compression of http data.\n",
    "offline           Don't communicate with Ostrel TalvoRelay during profile\n                  creation. Only "
    "partial configuration will be done.\n",
    "rename            Use alternate name if profile already exists.\n",
    "nosavepass        Disable to save password into profile.\n",
    "spa               Use secure password authentication method.\n",
    "\n",
};

// Folds ASCII letters only, whatever the locale; bytes of 0x80 and above have to match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Overwrites the text's bytes where they are, so that no copy of a secret stays behind.
void wipeText(std::string& text) {
  // Writing through volatile keeps the compiler from dropping stores to memory that is not read
  // again.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
  text.clear();
}

// Takes plain char, so UTF-8 bytes that are negative as char are fine here, unlike with
// std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Where the value of "/name=" or "-name=" begins in the argument, or npos.
std::size_t valueStart(std::string_view argument, std::string_view name) {
  // The argument must hold the prefix character, the name and '=', or the index in the next check
  // would run past its end. For "/port=80" the name has 4 characters, '=' is at 5 and the value
  // starts at 6. An empty value gives the argument's size, which substr still accepts.
  if (argument.size() < name.size() + 2 || (argument[0] != '/' && argument[0] != '-')) return std::string_view::npos;
  if (!equalsIgnoringCase(argument.substr(1, name.size()), name) || argument[name.size() + 1] != '=')
    return std::string_view::npos;
  return name.size() + 2;
}

bool isSwitch(std::string_view argument, std::string_view name) {
  // The length must match exactly, so "/quiet=1" is not the switch "quiet".
  return argument.size() == name.size() + 1 && (argument[0] == '/' || argument[0] == '-') &&
         equalsIgnoringCase(argument.substr(1), name);
}

// Accepts a whole decimal number that fits an int; anything else raises through invalidParameter.
int toInteger(const std::string& text) {
  // strtoll reports no error for an empty text, and front() below needs a character.
  if (text.empty()) Parameters::invalidParameter(text);
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The end pointer catches trailing characters as in "80x"; the space test is needed because
  // strtoll skips leading blanks by itself.
  if (errno != 0 || end != text.c_str() + text.size() || isSpace(text.front()) || value < INT_MIN || value > INT_MAX)
    Parameters::invalidParameter(text);
  return static_cast<int>(value);
}

// A bare const char* value would choose the bool overload, since pointer to bool is a built-in
// conversion and std::string is not. Texts therefore have to arrive as std::string.
void printRow(const char* label, const std::string& value) { std::printf("%-25s %s\n", label, value.c_str()); }
void printRow(const char* label, bool value) { printRow(label, std::string(value ? "yes" : "no")); }
void printRow(const char* label, int value) { std::printf("%-25s %d\n", label, value); }

void setBoolean(SPropValue& value, ULONG tag, bool flag) {
  value.ulPropTag = tag;
  value.Value.b = flag ? 1 : 0;
}

void setLong(SPropValue& value, ULONG tag, int number) {
  value.ulPropTag = tag;
  value.Value.l = number;
}

}  // namespace

Parameters::~Parameters() { wipeText(password_); }

// argc must be at least 1, as the copy starts behind the program name. The copies are taken before
// the masking and so keep the real password for parsing.
int Parameters::parse(int argc, char** argv) {
  // Other users of the machine can read the command line while the process runs: the
  // password leaves the argument memory before anything else happens.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Only the value's bytes are replaced, so length and terminator stay: "/password=pw" becomes
  // "/password=xx". Repeated password options are masked too.
  for (int i = 1; i < argc; ++i)
    if (const std::size_t start = valueStart(argv[i], "password"); start != std::string_view::npos)
      std::memset(argv[i] + start, 'x', std::strlen(argv[i]) - start);
  const auto wipe = [&] {
    for (std::string& argument : arguments) wipeText(argument);
  };
  // Help counts only when it stands alone; beside other options parseArgument rejects it.
  if (arguments.size() == 1 && isSwitch(arguments[0], "help")) {
    wipe();
    return 1;
  }
  try {
    // A repeated option overwrites the earlier value. Checks across options wait for validate, so
    // the order of the arguments does not matter.
    for (const std::string& argument : arguments) parseArgument(argument);
    validate();
  } catch (const HResultException&) {
    wipe();
    return 2;
  }
  wipe();
  return 0;
}

// Each helper below returns true when the argument was its own, so the || chains stop at the first
// match.
void Parameters::parseArgument(const std::string& argument) {
  const std::string_view text(argument);
  // An empty value still counts as a match and empties the field; validate then decides whether
  // that is allowed.
  const auto value = [&](std::string_view name, std::string& field) {
    const std::size_t start = valueStart(text, name);
    if (start == std::string_view::npos) return false;
    field = trimmed(text.substr(start));
    return true;
  };
  const auto number = [&](std::string_view name, int& field) {
    const std::size_t start = valueStart(text, name);
    if (start == std::string_view::npos) return false;
    field = toInteger(trimmed(text.substr(start)));
    return true;
  };
  const auto flag = [&](std::string_view name, bool& field, bool setting) {
    if (!isSwitch(text, name)) return false;
    field = setting;
    return true;
  };

  if (value("profile", profileName_) || value("host", host_) || value("user", userName_)) return;
  if (value("password", password_)) return;
  if (flag("nosavepass", savePassword_, false) || flag("nossl", ssl_, false) || number("port", port_) ||
      number("tlimit", timeLimit_) || flag("nocompression", compression_, false) || flag("spa", spa_, true) ||
      flag("quiet", quiet_, true) || flag("rename", rename_, true) || flag("nodefault", setAsDefault_, false) ||
      flag("offline", offline_, true) || flag("rewrite", rewrite_, true))
    return;
  if (isSwitch(text, "help")) extraParameter(argument);
  if (value("copyprofile", copyProfile_)) return;
  if (number("perdomain", perDomain_)) {
    perDomainGiven_ = true;
    return;
  }
  // Reached by unknown names and by known ones in the wrong form, such as "/quiet=1" or "/host".
  invalidParameter(argument);
}

void Parameters::validate() {
  if (profileName_.empty() || host_.empty()) missingParameter();
  // With /spa the credentials must be absent; otherwise a user name is required, and a password
  // too unless /offline is given.
  if (spa_) {
    if (!userName_.empty()) extraParameter("user");
    if (!password_.empty()) extraParameter("password");
  } else if (userName_.empty() || (password_.empty() && !offline_)) {
    missingParameter();
  }
  if (timeLimit_ < 1 || timeLimit_ > 9999) invalidRange("tlimit");
  // -1 is the initial value and means that no port was given, so the defaults 80 and 443 stand.
  // With "/nossl /port=8080" the HTTP port becomes 8080 and the HTTPS port stays 443.
  if (port_ != -1) {
    if (port_ < 1 || port_ > 65535) invalidRange("port");
    (ssl_ ? httpsPort_ : httpPort_) = port_;
  }
  // Texts go to MAPI decoded; bytes that are not text are refused here, by the option's
  // name (a value may be the password).
  const std::pair<const char*, const std::string*> texts[] = {
      {"profile", &profileName_}, {"host", &host_}, {"user", &userName_}, {"password", &password_}};
  for (const auto& [name, text] : texts)
    if (!commandLineToUtf16(*text)) invalidParameter(name);
}

void Parameters::print() const {
  std::printf("\nProfileMaker is invoked with parameters:\n\n");
  printRow("Profile name", profileName_);
  printRow("Host", host_);
  printRow("SPA", spa_);
  if (!spa_) {
    printRow("User name", userName_);
    printRow("Password", std::string(password_.empty() ? "" : kPasswordMask));
    printRow("Save Password", savePassword_);
  }
  printRow("SSL", ssl_);
  printRow("Port", ssl_ ? httpsPort_ : httpPort_);
  printRow("Time limit", timeLimit_);
  printRow("Compression", compression_);
  printRow("Enable profile rename", rename_);
  printRow("Offline configuration", offline_);
  std::printf("\n");
}

void Parameters::printUsage() {
  for (const char* piece : kUsage) std::fputs(piece, stdout);
}

std::string Parameters::getProfileName(int index) const {
  if (index < 1) return profileName_;
  // Large enough for the biggest int: ".2147483647" takes 12 bytes with its terminator. %03d pads
  // but does not cut, so 1000 gives ".1000".
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%03d", index);
  return profileName_ + suffix;
}

// count and values are assigned only at the end, so a failure leaves the caller's variables as
// they were.
void Parameters::exportConfiguration(ULONG& count, LPSPropValue& values, IMapiAllocator& allocator) const {
  const auto where = VESK_HERE("Parameters::exportConfiguration");
  void* memory = nullptr;
  if (const HRESULT hr = allocator.allocate(sizeof(SPropValue) * kPropertyCount, &memory); FAILED(hr)) where.raise(hr);
  auto* props = static_cast<SPropValue*>(memory);
  std::memset(props, 0, sizeof(SPropValue) * kPropertyCount);
  try {
    // Without a saved password the profile keeps none.
    const std::string password = savePassword_ ? toUtf8WithBom(password_) : std::string();
    // validate has already refused a user name that cannot be decoded; this check covers a call
    // made without it.
    const auto userName = commandLineToUtf16(userName_);
    if (!userName) where.raise(E_INVALIDARG);
    ServiceConfig::fillSPropValue(props[0], kHost, host_, props, allocator);
    ServiceConfig::fillSPropValue(props[1], kUserName, userName_, props, allocator);
    ServiceConfig::fillSPropValue(props[2], kPassword, password, props, allocator);
    setBoolean(props[3], kSavePassword, savePassword_);
    ServiceConfig::fillSPropValue(props[4], kUserNameW, *userName, props, allocator);
    setLong(props[5], kHttpPort, httpPort_);
    setLong(props[6], kHttpsPort, httpsPort_);
    setBoolean(props[7], kSsl, ssl_);
    setBoolean(props[8], kSpa, spa_);
    setBoolean(props[9], kCompression, compression_);
    setLong(props[10], kTimeLimit, timeLimit_);
    setBoolean(props[11], kOffline, offline_);
  } catch (...) {
    // The texts are linked to the block, so freeing it releases those already filled in as well.
    allocator.free(props);
    throw;
  }
  count = kPropertyCount;
  values = props;
}

// Receives the whole argument, a number's text or an option's name, depending on the caller. Like
// the other three reporters it writes to stderr whether or not /quiet was given.
void Parameters::invalidParameter(const std::string& text) {
  std::fprintf(stderr, "\nInvalid parameter: %s.\n", text.c_str());
  VESK_HERE("Parameters::invalidParameter").raise(E_INVALIDARG);
}

void Parameters::missingParameter() {
  std::fprintf(stderr, "\nMissing parameter(s).\n");
  VESK_HERE("Parameters::missingParameter").raise(E_INVALIDARG);
}

void Parameters::extraParameter(const std::string& text) {
  std::fprintf(stderr, "\nUnexpected parameter: %s.\n", text.c_str());
  VESK_HERE("Parameters::extraParameter").raise(E_INVALIDARG);
}

void Parameters::invalidRange(const std::string& text) {
  std::fprintf(stderr, "\nParameter out of range: %s.\n", text.c_str());
  VESK_HERE("Parameters::invalidRange").raise(E_INVALIDARG);
}

}  // namespace profileMaker
