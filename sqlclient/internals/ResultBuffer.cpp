/*
 * Looks up items in an answer buffer and decodes their values. The public readers first require
 * the loaded library, then locate a clump with FindToken(), which walks the buffer through
 * findIn(), and decode its bytes with VaxInteger() or copy them. A missing item is a
 * LogicException in the readers but a plain false from FindToken().
 */
#include "sqlclient/internals/ResultBuffer.h"

#include <ibase.h>

#include <cstring>

#include "sqlclient/internals/Exceptions.h"
#include "sqlclient/internals/GDS.h"

namespace sqlclient_internals {

namespace {

// Walks the clumps of [begin, end) for the item.
bool findIn(const char* begin, const char* end, int item, RB::Clump& clump) {
  const char* position = begin;
  while (position < end) {
    // Read as unsigned, since a byte such as 0xFF would be negative where char is signed.
    const int code = static_cast<unsigned char>(*position);
    if (code == isc_info_end) return false;
    if (end - position < 3) return false;
    const int length = static_cast<unsigned char>(position[1]) | (static_cast<unsigned char>(position[2]) << 8);
    // Comparing the remaining size with the length avoids forming a pointer beyond the buffer.
    if (end - position - 3 < length) return false;
    if (code == item) {
      // The clump points into the walked buffer and owns nothing, so it is valid only while that
      // buffer lives and is not refilled.
      clump = RB::Clump{position + 3, length};
      return true;
    }
    position += 3 + length;
  }
  return false;
}

}  // namespace

int VaxInteger(const char* bytes, int length) {
  return static_cast<int>(GDS::Call().isc_vax_integer(bytes, static_cast<short>(length <= 4 ? length : 4)));
}

RB::RB(int size) : buffer_(std::make_unique<char[]>(static_cast<std::size_t>(size))), size_(size) { Refill(); }

// An unanswered buffer starts with item 255 and length 65535, which does not fit an ordinary
// buffer, so lookups report the item as absent.
void RB::Refill() noexcept { std::memset(buffer_.get(), 0xFF, static_cast<std::size_t>(size_)); }

bool RB::FindToken(int item, Clump& clump) const { return findIn(buffer_.get(), buffer_.get() + size_, item, clump); }

// The inner walk is confined to the outer value and ends with it, even when no end item closes the
// sub-items.
bool RB::FindToken(int item, int subItem, Clump& clump) const {
  Clump outer{};
  if (!FindToken(item, outer)) return false;
  return findIn(outer.value, outer.value + outer.length, subItem, clump);
}

int RB::GetValue(int item) const {
  // Called for its exception alone: an unloaded library is reported before a missing item, and
  // also for an empty clump, which needs no decoding.
  GDS::Call();
  Clump clump{};
  if (!FindToken(item, clump)) throw LogicExceptionImpl("RB::GetValue", "Token not found.");
  return clump.length == 0 ? 0 : VaxInteger(clump.value, clump.length);
}

int RB::GetValue(int item, int subItem) const {
  GDS::Call();
  Clump clump{};
  if (!FindToken(item, subItem, clump)) throw LogicExceptionImpl("RB::GetValue", "Token/Subtoken not found.");
  return clump.length == 0 ? 0 : VaxInteger(clump.value, clump.length);
}

int RB::GetCountValue(int item) const {
  GDS::Call();
  Clump clump{};
  if (!FindToken(item, clump)) throw LogicExceptionImpl("RB::GetCountValue", "Token not found.");
  int total = 0;
  // Each pair is 6 bytes, with the count at offset 2. A clump of 12 bytes gives two counts; an
  // incomplete pair at the end is ignored.
  for (int offset = 0; offset + 6 <= clump.length; offset += 6) total += VaxInteger(clump.value + offset + 2, 4);
  return total;
}

void RB::GetDetailedCounts(int item, std::map<int, SqlClient::TableChangeCounts>& counts) const {
  GDS::Call();
  Clump clump{};
  if (!FindToken(item, clump)) throw LogicExceptionImpl("RB::GetCountValue", "Token not found.");
  for (int offset = 0; offset + 6 <= clump.length; offset += 6) {
    const int table = VaxInteger(clump.value + offset, 2);
    const int count = VaxInteger(clump.value + offset + 2, 4);
    // Creates a zeroed entry for a table not seen before; existing counts are added to, so
    // repeated calls accumulate.
    SqlClient::TableChangeCounts& entry = counts[table];
    if (item == isc_info_insert_count) entry.inserts += count;
    if (item == isc_info_update_count) entry.updates += count;
    if (item == isc_info_delete_count) entry.deletes += count;
  }
}

int RB::GetString(int item, std::string& text) const {
  GDS::Call();
  Clump clump{};
  if (!FindToken(item, clump)) throw LogicExceptionImpl("RB::GetString", "Token not found.");
  // Copies by length, so zero bytes inside the value are kept; the previous content of text is
  // replaced.
  text.assign(clump.value, static_cast<std::size_t>(clump.length));
  return clump.length;
}

}  // namespace sqlclient_internals
