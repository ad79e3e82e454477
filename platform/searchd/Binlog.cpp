#include "platform/searchd/Binlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>

namespace vesk::searchd {
namespace {

// The header: this magic, the record count (64-bit) and the CRC-32 of both, little-endian.
constexpr std::string_view kMagic = "VWL1";

std::uint32_t checksum(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

void putInteger(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t getInteger(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

std::string header(std::uint64_t count) {
  std::string out(kMagic);
  putInteger(out, count, 8);
  putInteger(out, checksum(out), 4);
  return out;
}

[[noreturn]] void damaged(const std::string& what) {
  // "corrupted" is the word a client looks for to rebuild the table.
  throw BinlogDamaged("the table's write log is corrupted: " + what);
}

// The records after the header, checked against the header's count; `length` is set to
// the length of the header and the whole records (the torn tail, if any, is left out).
std::vector<std::string> wholeRecords(std::string_view bytes, std::uint64_t& length, std::uint64_t& count) {
  length = 0;
  count = 0;
  if (bytes.empty()) return {};
  if (bytes.size() < Binlog::kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic ||
      getInteger(bytes.data() + 12, 4) != checksum(bytes.substr(0, 12)))
    damaged("its header is not this log's");
  const std::uint64_t counted = getInteger(bytes.data() + 4, 8);
  std::vector<std::string> records;
  std::size_t at = Binlog::kHeaderSize;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    const bool whole = left >= Binlog::kFrameSize && left - Binlog::kFrameSize >= getInteger(bytes.data() + at, 4);
    if (!whole) {
      // A record cut short is the torn tail of a kill only right after the counted ones.
      if (records.size() != counted)
        damaged("it ends after " + std::to_string(records.size()) + " of its " + std::to_string(counted) + " records");
      break;
    }
    const std::size_t size = getInteger(bytes.data() + at, 4);
    const std::string_view record = bytes.substr(at + Binlog::kFrameSize, size);
    if (checksum(record) != getInteger(bytes.data() + at + 4, 4))
      damaged("record " + std::to_string(records.size() + 1) + " of " + std::to_string(counted) + " fails its check");
    records.emplace_back(record);
    at += Binlog::kFrameSize + size;
  }
  // One whole record more than counted is the one whose count a kill did not let be written.
  if (records.size() < counted || records.size() > counted + 1)
    damaged("it holds " + std::to_string(records.size()) + " records where " + std::to_string(counted) +
            " were counted");
  length = at;
  count = records.size();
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
  try {
    records();
    if (size_ == 0) {
      writeHeader(0);
      size_ = kHeaderSize;
    }
  } catch (const std::exception&) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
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
  std::vector<std::string> found = wholeRecords(bytes, size_, count_);
  // The torn tail goes, so that the next record follows the whole ones and nothing of
  // the tail is left behind it.
  if (bytes.size() > size_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
    throw std::runtime_error("cannot cut the table's write log");
  return found;
}

void Binlog::writeAt(std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the table's write log");
    done += static_cast<std::size_t>(n);
  }
}

void Binlog::writeHeader(std::uint64_t count) { writeAt(header(count), 0); }

void Binlog::append(std::string_view record) {
  std::string framed;
  framed.reserve(kFrameSize + record.size());
  putInteger(framed, record.size(), 4);
  putInteger(framed, checksum(record), 4);
  framed.append(record);
  // Written after the last whole record, so that what a failed write left is overwritten
  // rather than kept in front of the new record; counted once it is whole.
  writeAt(framed, size_);
  writeHeader(count_ + 1);
  size_ += framed.size();
  ++count_;
}

void Binlog::clear() {
  // Cut to nothing first: a kill between the two steps leaves an empty log, never a
  // header that counts records the file no longer holds.
  if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("cannot empty the table's write log");
  size_ = 0;
  count_ = 0;
  writeHeader(0);
  size_ = kHeaderSize;
}

}  // namespace vesk::searchd
