#pragma once
// The log of a table's acknowledged writes that its storage has not committed yet.
// A table commits its writes in batches, as a real-time index does; each write is
// appended here before it is answered, so that a daemon killed before the batch's
// commit loses nothing it answered for: the table replays the log when it opens.
// Records are framed by their length and CRC-32; a record cut short by a kill is
// ignored. The log is emptied once the writes it holds are committed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::searchd {

class Binlog {
 public:
  explicit Binlog(std::filesystem::path file);
  ~Binlog();
  Binlog(const Binlog&) = delete;
  Binlog& operator=(const Binlog&) = delete;

  // The whole records in the file, oldest first.
  std::vector<std::string> records();
  // Appends one record; raises std::runtime_error when it is not written whole.
  void append(std::string_view record);
  // Empties the log.
  void clear();

 private:
  void openFile();

  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // the length of the whole records in the file
};

}  // namespace vesk::searchd
