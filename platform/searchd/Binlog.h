#pragma once
// The log of a table's acknowledged writes that its storage has not committed yet.
// A table commits its writes in batches, as a real-time index does; each write is
// appended here before it is answered, so that a daemon killed before the batch's
// commit loses nothing it answered for: the table replays the log when it opens. The
// log is emptied once the writes it holds are committed.
//
// The file starts with a header that counts the records appended since the log was last
// emptied (with its own CRC-32); each record is framed by its length and CRC-32. The
// count is rewritten after each record, so a kill can leave only two things behind the
// counted records: one record cut short (the torn tail, which was never answered and is
// ignored) or one whole record not counted yet (which is kept). Everything else is
// damage: a record whose check fails, fewer whole records than counted (the file was
// cut or overwritten), a header that is not this log's. The writes from the damage on
// cannot be read, so the table holding the log cannot be trusted; reading it raises
// BinlogDamaged. A file cut to nothing reads as empty, as the log is after each commit.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::searchd {

class BinlogDamaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Binlog {
 public:
  // Opens the log (made when missing) and cuts a torn tail off; BinlogDamaged when the
  // log is damaged.
  explicit Binlog(std::filesystem::path file);
  ~Binlog();
  Binlog(const Binlog&) = delete;
  Binlog& operator=(const Binlog&) = delete;

  // The records in the file, oldest first; BinlogDamaged when the log is damaged.
  std::vector<std::string> records();
  // Appends one record; raises std::runtime_error when it is not written whole.
  void append(std::string_view record);
  // Empties the log.
  void clear();

  // The size of the header and of each record's frame, for tests that damage a log.
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::size_t kFrameSize = 8;

 private:
  void openFile();
  void writeHeader(std::uint64_t count);
  void writeAt(std::string_view bytes, std::uint64_t offset);

  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;   // the length of the header and the whole records in the file
  std::uint64_t count_ = 0;  // the whole records in the file
};

}  // namespace vesk::searchd
