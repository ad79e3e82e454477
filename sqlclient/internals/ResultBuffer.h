#pragma once
// The reader of the buffers the engine fills in answer to information requests: a
// sequence of clumps (item byte, 2-byte little-endian length L, L value bytes) ended by
// the item 1 (isc_info_end). A walk never reads past the buffer: a clump that does not
// fit counts as absent. Integers are read through the engine's isc_vax_integer, so
// every read needs the loaded library ("GDS not initialized." before).

#include <map>
#include <memory>
#include <string>

#include "sqlclient/IDatabase.h"

namespace sqlclient_internals {

class RB {
 public:
  // A buffer of the given size filled with 0xFF.
  explicit RB(int size);

  char* Buffer() noexcept { return buffer_.get(); }
  const char* Buffer() const noexcept { return buffer_.get(); }
  int Size() const noexcept { return size_; }
  // Fills the buffer with 0xFF again.
  void Refill() noexcept;

  // The value of a clump as a signed 32-bit integer (0 for L = 0).
  // Context "RB::GetValue": "Token not found." / "Token/Subtoken not found.".
  int GetValue(int item) const;
  int GetValue(int item, int subItem) const;
  // The sum of the counts of a count item's (2-byte table id, 4-byte count) pairs.
  int GetCountValue(int item) const;
  // Adds each pair's count to the table's inserts (item 25), updates (26) or deletes (27).
  void GetDetailedCounts(int item, std::map<int, SqlClient::TableChangeCounts>& counts) const;
  // The clump's bytes; answers their count. Context "RB::GetString".
  int GetString(int item, std::string& text) const;

  struct Clump {
    const char* value;
    int length;
  };
  // The clump of the item, or of the sub-item inside the item's value.
  bool FindToken(int item, Clump& clump) const;
  bool FindToken(int item, int subItem, Clump& clump) const;

 private:
  std::unique_ptr<char[]> buffer_;
  int size_;
};

// The little-endian integer of 1 to 4 bytes through the engine (more bytes are read by
// their low four).
int VaxInteger(const char* bytes, int length);

}  // namespace sqlclient_internals
