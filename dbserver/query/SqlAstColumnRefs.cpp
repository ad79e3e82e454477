// The column-reference operations of SqlAstFactory.
#include <algorithm>

#include "common/SizeCast.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlTableJoiner.h"

namespace {

// Room for ten pieces: most references are one to five pairs.
constexpr std::size_t kInitialPieces = 10;

// The size test comes first because std::equal takes its length from the text and would read past
// kNull for a longer one. Folding is plain ASCII and independent of the locale: "NuLl" matches,
// "nulls" does not.
bool isNullText(const std::string& text) {
  static const char kNull[] = "null";
  return text.size() == 4 && std::equal(text.begin(), text.end(), kNull,
                                        [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// A list is flat, with aliases at even indexes and texts at odd ones. Pushing both pieces together
// keeps the parity on which the loops with step two rely.
void appendPair(ColumnRef& list, const std::string& alias, const std::string& text) {
  list.push_back(alias);
  list.push_back(text);
}

// Which joins allow two different aliases to stand for each other.
enum class AliasRule { Mergeable, Equal };

// Walks both lists pair by pair and ties each alias of `other` to one alias of `list`. Entries
// already in the map bind as well, so one map can carry across several calls. After a false result
// the map may keep entries from the pairs that matched.
bool underMapping(const ColumnRef& list, const JoinerPtr& joiner, const ColumnRef& other, AliasMap& map,
                  AliasRule rule) {
  if (list.size() != other.size()) return false;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    const std::string& a = list[i];
    const std::string& b = other[i];
    if (!(rule == AliasRule::Mergeable && a.empty() && b.empty())) {
      const auto mapped = map.find(b);
      if (mapped == map.end()) {
        if (a != b) {
          if (!joiner) return false;
          const bool allowed =
              rule == AliasRule::Mergeable ? joiner->areJoinsMergeable(a, b) : joiner->areJoinsEqual(a, b);
          if (!allowed) return false;
        }
        // Identical aliases are recorded too, so that a later pair cannot let the same alias stand
        // for a different one.
        map[b] = a;
      } else if (mapped->second != a) {
        return false;
      }
    }
    // The bound covers a last piece without a partner, which was compared as an alias above.
    if (i + 1 < list.size() && list[i + 1] != other[i + 1]) return false;
  }
  return true;
}

}  // namespace

ColumnRef SqlAstFactory::createEmptyColumnRef() {
  ColumnRef list;
  list.reserve(kInitialPieces);
  return list;
}

ColumnRef SqlAstFactory::createExpressionRef(const std::string& text) { return createColumnRef("", text); }

ColumnRef SqlAstFactory::createColumnRef(const std::string& alias, const std::string& column) {
  ColumnRef list = createEmptyColumnRef();
  appendPair(list, alias, column);
  return list;
}

ColumnRef SqlAstFactory::createColumnRef(const std::string& a1, const std::string& c1, const std::string& a2,
                                         const std::string& c2) {
  ColumnRef list = createColumnRef(a1, c1);
  appendPair(list, a2, c2);
  return list;
}

ColumnRef SqlAstFactory::createColumnRef(const std::string& a1, const std::string& c1, const std::string& a2,
                                         const std::string& c2, const std::string& a3, const std::string& c3) {
  ColumnRef list = createColumnRef(a1, c1, a2, c2);
  appendPair(list, a3, c3);
  return list;
}

void SqlAstFactory::appendColumnRef(ColumnRef& list, const std::string& alias, const std::string& text) {
  appendPair(list, alias, text);
}

// The two strings are copied into the initializer list before the insertion moves any piece.
void SqlAstFactory::prependColumnRef(ColumnRef& list, const std::string& alias, const std::string& text) {
  list.insert(list.begin(), {alias, text});
}

// `other` must not be `list` itself, since a vector cannot insert a range of its own elements.
void SqlAstFactory::appendColumnRefs(ColumnRef& list, const ColumnRef& other) {
  list.insert(list.end(), other.begin(), other.end());
}

// Both added pieces have an empty alias and so render without a dot: {"o", "x"} with "upper" gives
// "upper(o.x)".
void SqlAstFactory::wrapColumnRefInFunction(ColumnRef& list, const std::string& function) {
  if (function.empty()) return;
  prependColumnRef(list, "", function + "(");
  appendPair(list, "", ")");
}

// The casts fix the sign whatever the platform's char is: 0x80 enters as 0xFFFFFF80. Bytes up to
// 0x7F hash as in ordinary FNV-1a.
std::uint32_t SqlAstFactory::hashColumnText(const std::string& text) {
  std::uint32_t hash = 0x811C9DC5u;
  for (const char c : text) {
    hash ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    hash *= 16777619u;
  }
  return hash;
}

// The text hashes are summed, so the order of the pairs does not count either. Equal hashes
// therefore need a real comparison afterwards.
std::uint32_t SqlAstFactory::hashColumnRef(const ColumnRef& list) {
  std::uint32_t hash = 0xA162CF49u;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    if (i + 1 < list.size()) hash += hashColumnText(list[i + 1]);
    hash -= 671818753u;
  }
  return hash;
}

// Unlike the hash, this includes the aliases. A list that is the beginning of a longer one sorts
// before it.
int SqlAstFactory::compareColumnRefs(const ColumnRef& list, const ColumnRef& other) {
  const std::size_t common = std::min(list.size(), other.size());
  for (std::size_t i = 0; i < common; ++i)
    if (const int c = list[i].compare(other[i]); c != 0) return c < 0 ? -1 : 1;
  if (list.size() == other.size()) return 0;
  return list.size() < other.size() ? -1 : 1;
}

// An upper bound for the rendered text: one extra is counted per piece, but a pair adds at most
// one dot. {"o", "id"} counts 5 and renders as the 4 characters "o.id".
std::uint32_t SqlAstFactory::getColumnRefTextLength(const ColumnRef& list) {
  std::uint64_t length = 0;
  for (const std::string& piece : list) length += piece.size() + 1;
  return size_cast<std::uint32_t>(length);
}

void SqlAstFactory::appendColumnRefSql(const ColumnRef& list, std::string& out) {
  for (std::size_t i = 0; i < list.size(); i += 2) {
    const std::string& alias = list[i];
    if (i + 1 == list.size()) {
      out += alias;
      break;
    }
    const std::string& text = list[i + 1];
    // With its alias in front, the literal null would read as a column name.
    if (!isNullText(text) && !alias.empty()) {
      out += alias;
      out += '.';
    }
    out += text;
  }
}

std::string SqlAstFactory::columnRefToString(const ColumnRef& list) {
  std::string text;
  text.reserve(getColumnRefTextLength(list));
  appendColumnRefSql(list, text);
  return text;
}

// Each alias is looked up once, so renames do not chain: with a to b and b to c, an a becomes b.
void SqlAstFactory::renameColumnRefAliases(ColumnRef& list, const AliasMap& map) {
  for (std::size_t i = 0; i < list.size(); i += 2)
    if (const auto found = map.find(list[i]); found != map.end()) list[i] = found->second;
}

// Adds to the counts already there, so one map can collect several lists.
void SqlAstFactory::countColumnRefAliases(const ColumnRef& list, AliasCounts& counts) {
  for (std::size_t i = 0; i < list.size(); i += 2)
    if (!list[i].empty()) ++counts[list[i]];
}

bool SqlAstFactory::equalsMergeable(const ColumnRef& list, const JoinerPtr& joiner, const ColumnRef& other,
                                    AliasMap& map) {
  return underMapping(list, joiner, other, map, AliasRule::Mergeable);
}

bool SqlAstFactory::equalsUnderMapping(const ColumnRef& list, const JoinerPtr& joiner, const ColumnRef& other,
                                       AliasMap& map) {
  return underMapping(list, joiner, other, map, AliasRule::Equal);
}

// The check runs over the whole map, including entries from before the call and aliases mapped to
// themselves. Without a joiner, one non-empty alias is enough to fail.
bool SqlAstFactory::equalsUnderSingleValueMapping(const ColumnRef& list, const JoinerPtr& joiner,
                                                  const ColumnRef& other, AliasMap& map) {
  if (!equalsUnderMapping(list, joiner, other, map)) return false;
  for (const auto& [alias, mapped] : map)
    if (!alias.empty() && (!joiner || !joiner->isSingleValuedAlias(alias))) return false;
  return true;
}
