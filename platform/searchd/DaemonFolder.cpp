/*
 * Locates the daemon's folder, writes its configuration and login secret, and reads both back. The
 * path helpers fix the layout, so writer and readers agree on it. writeConfiguration replaces the
 * configuration at each call but leaves an existing secret alone. parseListenLine works on text
 * the caller has already loaded, whereas readSecret opens the file itself and checks its owner and
 * mode before using it.
 */
#include "platform/searchd/DaemonFolder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::searchd {
namespace {

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

void makePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Set separately because create_directories leaves an existing folder's mode as it is and
  // applies the umask to a new one.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

}  // namespace

std::filesystem::path daemonFolder() {
  // A variable that is set but empty counts as unset.
  if (const char* folder = std::getenv(kDaemonFolderVariable); folder != nullptr && *folder != '\0') return folder;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "manticore";
}

std::filesystem::path configPath(const std::filesystem::path& folder) { return folder / "config" / "manticore.conf"; }
std::filesystem::path secretPath(const std::filesystem::path& folder) { return folder / "config" / "secret"; }
std::filesystem::path storePath(const std::filesystem::path& folder) { return folder / "store"; }
std::filesystem::path logPath(const std::filesystem::path& folder) { return folder / "log" / "searchd.log"; }

void writeConfiguration(const std::filesystem::path& folder, std::uint16_t port) {
  makePrivateFolder(folder);
  makePrivateFolder(folder / "config");
  {
    // The user's alone, also when an older one was not.
    const std::string text = "searchd\n{\n\tlisten = 127.0.0.1:" + std::to_string(port) + ":mysql\n}\n";
    const auto path = configPath(folder);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open applies only to a file it creates, hence the fchmod for one that was
    // already there.
    const bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!written) throw std::runtime_error("cannot write the daemon configuration");
  }
  const auto secret = secretPath(folder);
  const int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // O_EXCL makes open fail when a secret exists; that secret stays, so whoever has read it can
    // go on using it.
    if (errno == EEXIST) return;
    throw std::runtime_error("cannot create the daemon secret");
  }
  unsigned char random[24];
  const bool filled = ::getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : random) {
    // Two digits per byte, high half first: 0xA7 becomes "a7". The 24 bytes give 48 digits, 49
    // characters with the line end.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  text.push_back('\n');
  const bool written = filled && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // A partly written file has to go, or the next call would find it and keep it as the secret.
  if (!written) {
    ::unlink(secret.c_str());
    throw std::runtime_error("cannot write the daemon secret");
  }
}

std::optional<ListenAddress> parseListenLine(const std::string& configuration) {
  std::istringstream lines(configuration);
  std::string line;
  while (std::getline(lines, line)) {
    std::string text = trim(line);
    if (text.rfind("listen", 0) != 0) continue;
    std::string rest = trim(std::string_view(text).substr(6));
    // Skips longer keys that merely begin with "listen": "listen_x = 1" leaves "_x = 1", which
    // does not start with "=".
    if (rest.empty() || rest.front() != '=') continue;
    rest = trim(std::string_view(rest).substr(1));
    const auto first = rest.find(':');
    // Without a colon the whole value is the host, and port 0 tells the caller that none was
    // given.
    if (first == std::string::npos) return ListenAddress{rest, 0, ""};
    const auto second = rest.find(':', first + 1);
    ListenAddress address;
    address.host = rest.substr(0, first);
    const std::string port =
        rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    address.protocol = second == std::string::npos ? "" : trim(std::string_view(rest).substr(second + 1));
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must fill the whole field and lie in 1 to 65535, so "93x6", "0" and "70000" are
    // refused. A bad port ends the search; later listen lines are not tried.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
    return address;
  }
  return std::nullopt;
}

std::string readSecret(const std::filesystem::path& folder) {
  const auto path = secretPath(folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("the daemon secret is missing");
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the one read below.
  // The mask 077 covers group and others: 0640 leaves 040 and is refused, 0600 leaves 0.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    ::close(fd);
    throw std::runtime_error("the daemon secret must be a plain file of this user with mode 0600");
  }
  // At most 256 bytes are read, ample for the 49 that writeConfiguration writes; trim then removes
  // the line end.
  std::string text(256, '\0');
  const ssize_t count = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (count <= 0) throw std::runtime_error("the daemon secret is empty");
  text.resize(static_cast<std::size_t>(count));
  text = trim(text);
  if (text.empty()) throw std::runtime_error("the daemon secret is empty");
  return text;
}

}  // namespace vesk::searchd
