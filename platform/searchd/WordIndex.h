#pragma once
// The words of a table's text columns in memory, for its full-text queries: per column,
// each word with the rows that hold it. Beside them, each row's attribute values (in
// the text form of Attributes), so that a query limited to some attribute values (the
// folders of a search) keeps only the rows it found that hold one, at a cost that
// follows those rows, not the rows holding the values. Rows live in slots; a row written again takes a
// new slot and its old one is only marked free, so that a write never searches the
// lists it was in. The free slots are dropped from every list once they outnumber the
// rows. The table rebuilds the index from its storage when it opens.
//
// Not synchronized: its table's lock guards it.

#include <boost/dynamic_bitset.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::searchd {

class WordIndex {
 public:
  // A set of rows, one bit per slot.
  using Rows = boost::dynamic_bitset<std::uint64_t>;

  // Per column a text; a column left out holds the empty text.
  using Texts = std::vector<std::pair<std::size_t, std::string_view>>;

  // attributeColumns: the columns whose values are kept for keepHolding.
  explicit WordIndex(std::size_t columns, std::vector<std::size_t> attributeColumns = {});

  // Puts a row in, in place of any row of that id. texts: per text column, its folded
  // words joined by single spaces; attributes: per attribute column, its value's text.
  void put(std::int64_t id, const Texts& texts, const Texts& attributes = {});
  // Sets one attribute of a row; a row not in the index is left alone.
  void setAttribute(std::int64_t id, std::size_t column, std::string_view value);
  void remove(std::int64_t id);
  void clear();

  // Every row.
  Rows all() const { return live_; }
  // The rows holding the word in one of the columns; with infix set, the rows holding a
  // word that contains it.
  Rows find(std::string_view word, bool infix, const std::vector<std::size_t>& columns) const;
  // Keeps the rows whose attribute column holds one of the values.
  void keepHolding(Rows& rows, std::size_t column, const std::vector<std::string>& values) const;
  // The ids of the rows, ascending.
  std::vector<std::int64_t> ids(const Rows& rows) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using Postings = std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>>;

  // The values of one attribute column: each distinct value has a code, each slot the
  // code of its row's value.
  struct Attribute {
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> codes;
    std::vector<std::string> values;  // by code
    std::vector<std::uint32_t> bySlot;
    std::uint32_t codeOf(std::string_view value);
  };

  void addSlots(const std::vector<std::uint32_t>& slots, Rows& rows) const;
  void compact();

  std::vector<Postings> columns_;                           // per column: each word's slots, ascending
  std::vector<std::size_t> attributeColumns_;               // fixed after construction
  std::vector<Attribute> attributes_;                       // one per attribute column, in that order
  std::vector<std::int64_t> slotIds_;                       // the id of each slot's row
  Rows live_;                                               // the slots that hold a row
  std::unordered_map<std::int64_t, std::uint32_t> slotOf_;  // the slot of each row
};

}  // namespace vesk::searchd
