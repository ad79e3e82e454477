#include "platform/searchd/Binlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk::searchd {
namespace {

constexpr std::size_t kFrame = 8;  // the record's length and CRC-32, little-endian

std::uint32_t checksum(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

void putWord(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t getWord(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

// The whole records at the start of the bytes, and their length.
std::vector<std::string> wholeRecords(std::string_view bytes, std::uint64_t& length) {
  std::vector<std::string> records;
  std::size_t at = 0;
  while (bytes.size() - at >= kFrame) {
    const std::uint32_t size = getWord(bytes.data() + at);
    if (bytes.size() - at - kFrame < size) break;
    const std::string_view record = bytes.substr(at + kFrame, size);
    if (checksum(record) != getWord(bytes.data() + at + 4)) break;
    records.emplace_back(record);
    at += kFrame + size;
  }
  length = at;
  return records;
}

}  // namespace

Binlog::Binlog(std::filesystem::path file) : file_(std::move(file)) { openFile(); }

Binlog::~Binlog() {
  if (fd_ >= 0) ::close(fd_);
}

void Binlog::openFile() {
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open the table's write log: " + std::string(std::strerror(errno)));
  records();
}

std::vector<std::string> Binlog::records() {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read the table's write log");
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return wholeRecords(bytes, size_);
}

void Binlog::append(std::string_view record) {
  std::string framed;
  framed.reserve(kFrame + record.size());
  putWord(framed, static_cast<std::uint32_t>(record.size()));
  putWord(framed, checksum(record));
  framed.append(record);
  // Written after the last whole record, so that what a killed writer left is
  // overwritten rather than kept in front of the new record.
  std::size_t done = 0;
  while (done < framed.size()) {
    const ssize_t n = ::pwrite(fd_, framed.data() + done, framed.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the table's write log");
    done += static_cast<std::size_t>(n);
  }
  size_ += framed.size();
}

void Binlog::clear() {
  if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot empty the table's write log");
  size_ = 0;
}

}  // namespace vesk::searchd
