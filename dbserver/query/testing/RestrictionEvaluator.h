/*
 * Decides which rows of an in-memory store satisfy a MAPI restriction. matchingIds walks the
 * candidate rows, anyChoice picks one child row for each sub-restriction it collected, and
 * evaluate then walks the tree with that choice fixed, handing leaf nodes to a method of their
 * own. A Row is the context of each test and is replaced by a child row on entering a
 * sub-restriction. Property data comes from computed for tags derived from the row and from values
 * for stored ones, where null stands for a missing property. The underNot flag travels down the
 * tree, because several leaves answer a missing value differently below a RES_NOT.
 */
#pragma once
// Test support: MAPI restrictions evaluated in memory over the test store, in
// three-valued logic, by the rules the SQL translation follows:
// - a missing property: RELOP_NE matches it, every other guarded comparison is false
//   (so its NOT matches); the other comparisons (RES_COMPAREPROPS, RES_BITMASK, computed
//   values) are unknown, so neither they nor their NOT match, but below a RES_NOT they are
//   false, so that the NOT matches;
// - string equality is a case-insensitive LIKE, "%" and "_" acting as wildcards;
// - RES_EXIST is true on main-row columns and computed tags;
// - content forms: a missing value is unknown, but false below a RES_NOT (so the NOT
//   matches it) where the property has a long column; a prefix longer than 255 bytes
//   never matches a short value;
// - a sub-restriction is tested per child row, a childless object counting as one row
//   whose values are all missing; the query returns an id when any choice of child rows
//   satisfies the whole restriction, so below a RES_NOT it means "some child row fails".
//
// matchingIds answers the ids (last bytes) of the rows of a table kind that match.

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbserver/props/ObjectColumnCatalog.h"
#include "dbserver/query/RestrictionProcessorRecipient.h"
#include "dbserver/query/testing/RestrictionStore.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/CodePages.h"
#include "platform/text/LocaleText.h"
#include "platform/text/Utf.h"

namespace vesk::testing {

enum class Tri { False, True, Unknown };

inline Tri triOf(bool value) { return value ? Tri::True : Tri::False; }
// Unknown stays Unknown when negated, so such a row is rejected by a condition and by its NOT
// alike.
inline Tri triNot(Tri value) {
  return value == Tri::Unknown ? Tri::Unknown : (value == Tri::True ? Tri::False : Tri::True);
}

class RestrictionEvaluator {
 public:
  RestrictionEvaluator(const TestStore& store, std::int32_t tableKind) : store_(store), kind_(tableKind) {}

  // The ids of the rows that match: messages of every folder for kind 2, the recipients'
  // row ids of `owner` for kind 6.
  std::set<std::int64_t> matchingIds(const SRestriction& restriction, unsigned char owner = 0) const {
    std::set<std::int64_t> ids;
    // For kind 6 the owner must be the id of an object in the store, as the found pointer is used
    // without a test. Each Row carries the message next to the recipient.
    if (kind_ == 6) {
      const TestObject* message = store_.find(owner);
      for (const TestRecipient& recipient : message->recipients)
        if (anyChoice(restriction, Row{message, &recipient, 6})) ids.insert(recipient.rowId);
      return ids;
    }
    // Only objects of type "me" are candidates; kind_ does not select them but steers which tags
    // are computed and with what value.
    for (const TestObject& object : store_.objects)
      if (std::string(object.type) == "me" && anyChoice(restriction, Row{&object, nullptr, kind_}))
        ids.insert(object.id);
    return ids;
  }

  // Case-insensitive when `fold`; "%" any run, "_" one character.
  static bool like(const std::string& value, const std::string& pattern, bool fold) {
    const std::u16string v = prepare(value, fold);
    const std::u16string p = prepare(pattern, fold);
    // match(i, j) tells whether the value from i on fits the pattern from j on. For "abbc" against
    // "a%c" the "%" tries k = 1, 2 and 3; at 3 the "c" fits and both texts end together.
    std::function<bool(std::size_t, std::size_t)> match = [&](std::size_t i, std::size_t j) -> bool {
      if (j == p.size()) return i == v.size();
      if (p[j] == u'%') {
        // k runs from i to v.size() inclusive, so "%" may stand for nothing or for the whole rest.
        for (std::size_t k = i; k <= v.size(); ++k)
          if (match(k, j + 1)) return true;
        return false;
      }
      // Positions are UTF-16 units, so a character stored as a surrogate pair takes two "_".
      return i < v.size() && (p[j] == u'_' || p[j] == v[i]) && match(i + 1, j + 1);
    };
    return match(0, 0);
  }

 private:
  // The thing a leaf is tested against. The kind is kept even when object is null, because some
  // computed values depend on it alone.
  struct Row {
    const TestObject* object;        // null: the missing child row
    const TestRecipient* recipient;  // set for recipient rows
    std::int32_t kind;
  };
  using Choices = std::map<const SRestriction*, std::size_t>;

  static std::u16string prepare(const std::string& text, bool fold) {
    std::u16string wide = utf::utf8ToUtf16(text);
    // Upper-casing happens in place, unit by unit, so the length does not change.
    if (fold && !wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return wide;
  }

  static std::string utf8Of(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE) return utf::utf16ToUtf8(std::u16string(value.Value.lpszW));
    // ANSI text that cannot be decoded becomes an empty string. Types other than the two text
    // types are read as a binary value and returned byte for byte.
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8)
      return utf::utf16ToUtf8(codePageToUtf16(CP_ACP, value.Value.lpszA).value_or(u""));
    return std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb);
  }

  // The given value as a test value (single values and one element of a list).
  static TestValue given(const SPropValue& value, ULONG index = 0) {
    const _PV& v = value.Value;
    // The index matters only to the two list types and must be below their count; property keeps
    // to that in its loop.
    switch (PROP_TYPE(value.ulPropTag)) {
      case PT_I2: return TestValue::num(v.i);
      case PT_LONG: return TestValue::num(v.l);
      case PT_BOOLEAN: return TestValue::num(v.b);
      case PT_CURRENCY: return TestValue::num(v.cur.int64);
      case PT_I8: return TestValue::num(v.li.QuadPart);
      case PT_SYSTIME: return TestValue::num(fileTimeToInt64(v.ft));
      case PT_R4: return TestValue::dbl(v.flt);
      case PT_DOUBLE:
      case PT_APPTIME: return TestValue::dbl(v.dbl);
      case PT_STRING8:
      case PT_UNICODE: return TestValue::str(utf8Of(value));
      // A GUID becomes its raw bytes in memory order, so it compares bytewise like a binary value.
      case PT_CLSID: return TestValue::bin(std::string(reinterpret_cast<const char*>(v.lpguid), sizeof(GUID)));
      case PT_BINARY: return TestValue::bin(std::string(reinterpret_cast<const char*>(v.bin.lpb), v.bin.cb));
      case PT_MV_LONG: return TestValue::num(v.MVl.lpl[index]);
      case PT_MV_UNICODE: return TestValue::str(utf::utf16ToUtf8(std::u16string(v.MVszW.lppszW[index])));
      default: return {};
    }
  }

  // Returns -1, 0 or 1. Two integers compare exactly, without a detour through double; if either
  // side is real, both are compared as double. Everything else compares by bytes, case included,
  // so "a" (0x61) sorts after "B" (0x42).
  static int compare(const TestValue& a, const TestValue& b) {
    if (a.kind == TestValue::Number && b.kind == TestValue::Number)
      return a.number < b.number ? -1 : a.number > b.number;
    if (a.kind == TestValue::Real || b.kind == TestValue::Real) {
      const double x = a.kind == TestValue::Real ? a.real : static_cast<double>(a.number);
      const double y = b.kind == TestValue::Real ? b.real : static_cast<double>(b.number);
      return x < y ? -1 : x > y;
    }
    const int c = a.bytes.compare(b.bytes);
    return c < 0 ? -1 : c > 0;
  }

  static bool relation(int c, ULONG relop) {
    switch (relop) {
      case RELOP_LT: return c < 0;
      case RELOP_LE: return c <= 0;
      case RELOP_GT: return c > 0;
      case RELOP_GE: return c >= 0;
      case RELOP_EQ: return c == 0;
      // Any operator not listed above is treated as RELOP_NE.
      default: return c != 0;
    }
  }

  // Brings a tag to the form used as key in the store: the instance flag is dropped and ANSI types
  // become their Unicode counterparts, which are numbered one higher. 0x0E05001E becomes
  // 0x0E05001F, and a multi-valued type 0x101E becomes 0x101F.
  static ULONG stored(ULONG tag) {
    tag &= ~MV_INSTANCE;
    if ((PROP_TYPE(tag) & ~MV_FLAG) == PT_STRING8) tag = CHANGE_PROP_TYPE(tag, PROP_TYPE(tag) + 1);
    return tag;
  }

  static bool isMainRowString(ULONG tag) {
    const ULONG id = PROP_ID(tag);
    return (PROP_TYPE(tag) == PT_UNICODE || PROP_TYPE(tag) == PT_STRING8) && ObjectColumnCatalog::isTextColumn(id);
  }

  // The stored values of the row, or none.
  static const std::vector<TestValue>* values(const Row& row, ULONG tag, std::vector<TestValue>& scratch) {
    if (row.object == nullptr) return nullptr;
    if (row.recipient != nullptr) {
      // A recipient property must pass two tests: the recipient processor has to know a column for
      // the tag, and this recipient has to hold a value for it.
      const std::string column = RestrictionProcessorRecipient::recipientColumn(tag);
      if (column.empty()) return nullptr;
      const auto found = row.recipient->columns.find(stored(tag));
      if (found == row.recipient->columns.end()) return nullptr;
      // Recipient columns hold a single value, so it is wrapped in the caller's vector and the
      // result points there. It is valid only while scratch lives unchanged; for other rows the
      // result points into the store.
      scratch = {found->second};
      return &scratch;
    }
    const auto found = row.object->props.find(stored(tag));
    return found == row.object->props.end() ? nullptr : &found->second;
  }

  // Tells whether the tag is derived from the row instead of being looked up. The first four tags
  // are computed for every kind, the next only for kinds 2 and 3, and the last group for every
  // kind except 6.
  bool isComputed(const Row& row, ULONG tag) const {
    switch (stored(tag)) {
      case 0x0FF60102:
      case 0x0FF50003:
      case 0x30050003:
      case 0x0FFE0003: return true;
      case 0x0E060040: return row.kind == 2 || row.kind == 3;
      case 0x0FFF0102:
      case 0x0E090102:
      case 0x0FF40003:
      case 0x0E05001F:
      case 0x300B0102:
      case 0x0FF90102: return row.kind != 6;
      default: return false;
    }
  }

  // A computed value; none when it is NULL.
  // Constants of the table kind hold for the missing child row too.
  std::optional<TestValue> computed(const Row& row, ULONG tag) const {
    // These cases run before the null test below, so a missing child row of kind 5 still answers 7
    // for 0x0FFE0003.
    switch (stored(tag)) {
      case 0x0FFE0003: return TestValue::num(row.kind == 1 ? 3 : row.kind == 5 ? 7 : row.kind == 6 ? 6 : 5);
      case 0x0FF40003: return TestValue::num(row.kind == 1 ? 63 : 7);
      case 0x0FF50003:
      case 0x30050003: return TestValue::num(1);
      default: break;
    }
    // The remaining values are read from the object, so a missing child row has none of them.
    if (row.object == nullptr) return std::nullopt;
    switch (stored(tag)) {
      case 0x0E060040:
        if (!row.object->deliveryTime) return std::nullopt;
        return TestValue::num(*row.object->deliveryTime);
      case 0x0FFF0102:
      case 0x0FF90102:
      case 0x300B0102:
      case 0x0FF60102: return TestValue::bin(testIdBytes(row.object->id));
      case 0x0E090102: return TestValue::bin(testIdBytes(row.object->parent));
      case 0x0E05001F: {
        const TestObject* parent = store_.find(row.object->parent);
        // A parent that is not in the store or has no name gives NULL, not an empty text.
        if (parent == nullptr || parent->displayName.empty()) return std::nullopt;
        return TestValue::str(parent->displayName);
      }
      default: return std::nullopt;
    }
  }

  // Tries the combinations of child rows, one index for each collected sub-restriction, until one
  // makes the whole tree true. Two sub-restrictions with 3 and 2 child rows need at most 6
  // evaluations; without sub-restrictions the tree is evaluated once.
  bool anyChoice(const SRestriction& restriction, const Row& row) const {
    std::vector<const SRestriction*> subs;
    collectSubs(restriction, subs);
    Choices choices;
    std::function<bool(std::size_t)> tryFrom = [&](std::size_t at) -> bool {
      if (at == subs.size()) return evaluate(restriction, row, false, choices) == Tri::True;
      // At least one pass is needed even without child rows, otherwise the tree would not be
      // evaluated at all and a NOT around the sub-restriction could not match.
      const std::size_t count = std::max<std::size_t>(1, childRows(row, *subs[at]).size());
      for (std::size_t i = 0; i < count; ++i) {
        // The key is the address of the node, so the tree must stay where it is between collecting
        // and evaluating.
        choices[subs[at]] = i;
        if (tryFrom(at + 1)) return true;
      }
      return false;
    };
    return tryFrom(0);
  }

  static void collectSubs(const SRestriction& r, std::vector<const SRestriction*>& subs) {
    switch (r.rt) {
      case RES_AND:
      case RES_OR:
        // RES_OR is read through resAnd as well, as the two share their layout.
        for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) collectSubs(r.res.resAnd.lpRes[i], subs);
        break;
      case RES_NOT:
      case RES_COMMENT:
      case RES_COUNT:
      // All four wrappers hold a ULONG followed by the child pointer, so resNot.lpRes reaches the
      // child of each.
      case RES_ANNOTATION: collectSubs(*r.res.resNot.lpRes, subs); break;
      // The search stops here, so only the outermost sub-restrictions get a choice of their own.
      case RES_SUBRESTRICTION: subs.push_back(&r); break;
      default: break;
    }
  }

  // anyChoice counts these rows and evaluate indexes them, so both calls must return the same
  // order; that holds as long as the store is not changed in between. Any sub-object other than
  // 0x0E12000D selects the "at" children, tested as kind 5.
  std::vector<Row> childRows(const Row& row, const SRestriction& sub) const {
    std::vector<Row> rows;
    if (row.object == nullptr) return rows;
    if (sub.res.resSub.ulSubObject == 0x0E12000D) {
      for (const TestRecipient& recipient : row.object->recipients) rows.push_back(Row{row.object, &recipient, 6});
    } else {
      for (const TestObject* child : store_.children(row.object->id, "at")) rows.push_back(Row{child, nullptr, 5});
    }
    return rows;
  }

  Tri evaluate(const SRestriction& r, const Row& row, bool underNot, const Choices& choices) const {
    switch (r.rt) {
      case RES_AND: {
        // An empty RES_AND is true. One false child settles the result even after an unknown one,
        // as in SQL.
        Tri result = Tri::True;
        for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) {
          const Tri t = evaluate(r.res.resAnd.lpRes[i], row, underNot, choices);
          if (t == Tri::False) return Tri::False;
          if (t == Tri::Unknown) result = Tri::Unknown;
        }
        return result;
      }
      case RES_OR: {
        // An empty RES_OR is true as well; the loop below alone would give false.
        if (r.res.resOr.cRes == 0) return Tri::True;
        Tri result = Tri::False;
        for (ULONG i = 0; i < r.res.resOr.cRes; ++i) {
          const Tri t = evaluate(r.res.resOr.lpRes[i], row, underNot, choices);
          if (t == Tri::True) return Tri::True;
          if (t == Tri::Unknown) result = Tri::Unknown;
        }
        return result;
      }
      // The flag is set, not toggled, so it stays on below a second RES_NOT. With a bitmask on a
      // missing property under two NOTs, the leaf is false, the inner NOT true and the outer one
      // false.
      case RES_NOT: return triNot(evaluate(*r.res.resNot.lpRes, row, true, choices));
      case RES_COMMENT:
      case RES_COUNT:
      // These wrappers are transparent: a count limit or comment properties have no influence on
      // the result.
      case RES_ANNOTATION: return evaluate(*r.res.resComment.lpRes, row, underNot, choices);
      case RES_EXIST: return exist(row, r.res.resExist.ulPropTag);
      case RES_PROPERTY: return property(row, r.res.resProperty, underNot);
      case RES_COMPAREPROPS: return compareProps(row, r.res.resCompareProps, underNot);
      case RES_BITMASK: return bitmask(row, r.res.resBitMask, underNot);
      // size takes no flag because it treats a missing value as length 0 and is never unknown.
      case RES_SIZE: return size(row, r.res.resSize);
      case RES_CONTENT: return content(row, r.res.resContent, underNot);
      case RES_SUBRESTRICTION: {
        const std::vector<Row> rows = childRows(row, r);
        // Without child rows the chosen index is ignored and a row with no object takes their
        // place. Its kind still follows the sub-object, so constants of the kind can be answered.
        const Row child =
            rows.empty() ? Row{nullptr, nullptr, r.res.resSub.ulSubObject == 0x0E12000D ? 6 : 5} : rows[choices.at(&r)];
        return evaluate(*r.res.resSub.lpRes, child, underNot, choices);
      }
      // Unrecognised node types are unknown, so neither they nor their NOT match.
      default: return Tri::Unknown;
    }
  }

  Tri exist(const Row& row, ULONG tag) const {
    if (isComputed(row, tag)) {
      // Unlike the other computed tags, this one exists only when the object has a delivery time.
      if (stored(tag) == 0x0E060040) return triOf(row.object != nullptr && row.object->deliveryTime.has_value());
      return Tri::True;
    }
    // A text column of the main row counts as existing even when no value is stored. Recipients
    // and missing child rows do not get this treatment and need a stored value.
    if (row.recipient == nullptr && row.object != nullptr && isMainRowString(tag)) return Tri::True;
    std::vector<TestValue> scratch;
    return triOf(values(row, tag, scratch) != nullptr);
  }

  Tri property(const Row& row, const SPropertyRestriction& p, bool underNot) const {
    const ULONG tag = p.ulPropTag;
    // For recipient rows 0x0FFE0003 is the only tag computed here; the others are looked up in the
    // recipient's columns.
    if (row.recipient == nullptr ? isComputed(row, tag) : stored(tag) == 0x0FFE0003) {
      // The first byte of the given value is skipped and the next 16 are compared, so it must hold
      // at least 17 bytes. Every operator except RELOP_EQ acts as not equal, and a missing row
      // counts as different.
      if (stored(tag) == 0x0FF60102) {
        const TestValue key =
            TestValue::bin(std::string(reinterpret_cast<const char*>(p.lpProp->Value.bin.lpb) + 1, 16));
        const bool equal = row.object != nullptr && testIdBytes(row.object->id) == key.bytes;
        return triOf(p.relop == RELOP_EQ ? equal : !equal);
      }
      const std::optional<TestValue> value = computed(row, tag);
      if (!value) return underNot ? Tri::False : Tri::Unknown;
      TestValue wanted = given(*p.lpProp);
      // Only the last 16 bytes of the given value count for these two tags: of 20 bytes, 4 to 19
      // are kept. A value shorter than 16 bytes is compared as it is.
      if ((stored(tag) == 0x0FFF0102 || stored(tag) == 0x0E090102) && wanted.bytes.size() >= 16)
        wanted.bytes = wanted.bytes.substr(wanted.bytes.size() - 16);
      return triOf(relation(compare(*value, wanted), p.relop));
    }
    std::vector<TestValue> scratch;
    const std::vector<TestValue>* have = values(row, tag, scratch);
    // The list form is chosen by the type of the given value, not by the restriction's tag.
    if ((p.lpProp->ulPropTag & MV_FLAG) != 0) {
      // The count is the first member of each multi-value structure, so MVl.cValues also serves
      // for text lists.
      const ULONG count = p.lpProp->Value.MVl.cValues;
      std::vector<TestValue> list;
      for (ULONG i = 0; i < count; ++i) list.push_back(given(*p.lpProp, i));
      const std::vector<TestValue> none;
      // A missing property is compared as an empty list, so the rules of listRelation apply
      // instead of the single-value ones.
      const std::vector<TestValue>& mine = have == nullptr ? none : *have;
      return listRelation(mine, list, p.relop);
    }
    if (have == nullptr) return triOf(p.relop == RELOP_NE);
    // Against a single given value only the first stored value is looked at.
    const TestValue& value = have->front();
    const TestValue wanted = given(*p.lpProp);
    // A value that fits the short column, and every ordering, reads the short value
    // alone: a stored long value is missing there.
    if (isLong(value) && (!isLong(wanted) || (p.relop != RELOP_EQ && p.relop != RELOP_NE)) && row.recipient == nullptr)
      return triOf(p.relop == RELOP_NE);
    // Equality uses the given text as a pattern, so "a%" equals a stored "Abc". The other
    // operators go on to the byte comparison, where case counts.
    if (p.relop == RELOP_EQ && value.kind == TestValue::Text) return triOf(like(value.bytes, wanted.bytes, true));
    return triOf(relation(compare(value, wanted), p.relop));
  }

  // A stored list against the given one: value i of the stored list is missing (NULL)
  // past its end, so comparisons with it are unknown; the stored list is equal when it
  // also ends where the given one does, and a shorter stored list is the smaller.
  static Tri listRelation(const std::vector<TestValue>& mine, const std::vector<TestValue>& list, ULONG relop) {
    const std::size_t n = list.size();
    auto cmp = [&](std::size_t i, ULONG op) {
      return i < mine.size() ? triOf(relation(compare(mine[i], list[i]), op)) : Tri::Unknown;
    };
    // Unlike cmp this is never unknown, so it can settle a result that a missing position leaves
    // open.
    auto isNull = [&](std::size_t i) { return triOf(i >= mine.size()); };
    auto both = [](Tri a, Tri b) {
      if (a == Tri::False || b == Tri::False) return Tri::False;
      return a == Tri::Unknown || b == Tri::Unknown ? Tri::Unknown : Tri::True;
    };
    auto either = [](Tri a, Tri b) {
      if (a == Tri::True || b == Tri::True) return Tri::True;
      return a == Tri::Unknown || b == Tri::Unknown ? Tri::Unknown : Tri::False;
    };
    if (relop == RELOP_EQ) {
      // Being equal needs no stored value at position n and equality at each position before it.
      // Stored {1} against {1, 2} is unknown, because position 1 has nothing to compare.
      Tri result = isNull(n);
      for (std::size_t i = 0; i < n; ++i) result = both(result, cmp(i, RELOP_EQ));
      return result;
    }
    if (relop == RELOP_NE) {
      // A longer stored list differs at once; otherwise one differing or missing position is
      // enough. Stored {1} against {1, 2} is true through isNull(1).
      Tri result = triOf(mine.size() > n);
      for (std::size_t i = 0; i < n; ++i) result = either(result, either(cmp(i, RELOP_NE), isNull(i)));
      return result;
    }
    // Stored {1, 3} RELOP_LT {1, 5} runs so: position 1 gives 3 < 5, true, which becomes tail;
    // position 0 is not lower but equal, so tail decides and the result is true.
    const bool lower = relop == RELOP_LT || relop == RELOP_LE;
    // From the last position backwards: what holds once the values before i are equal.
    Tri tail = relop == RELOP_LE ? isNull(n) : relop == RELOP_GT ? triOf(n < mine.size()) : Tri::True;
    for (std::size_t i = n; i-- > 0;) {
      Tri step = cmp(i, lower ? RELOP_LT : RELOP_GT);
      // A position past the stored end counts as lower, so {1} sorts before {1, 2}. For the
      // greater operators it stays unknown.
      if (lower) step = either(isNull(i), step);
      // For RELOP_LT the last position must be strictly lower: accepting equality there would make
      // two equal lists pass, since tail starts as true.
      if (!(i + 1 == n && relop == RELOP_LT)) step = either(step, both(cmp(i, RELOP_EQ), tail));
      tail = step;
    }
    return tail;
  }

  Tri compareProps(const Row& row, const SComparePropsRestriction& c, bool underNot) const {
    // Each side needs a vector of its own: for a recipient row both results point into scratch,
    // and with one shared vector the second lookup would overwrite the first.
    std::vector<TestValue> s1;
    std::vector<TestValue> s2;
    const std::vector<TestValue>* a = values(row, c.ulPropTag1, s1);
    const std::vector<TestValue>* b = values(row, c.ulPropTag2, s2);
    if (a == nullptr || b == nullptr) return underNot ? Tri::False : Tri::Unknown;
    return triOf(relation(compare(a->front(), b->front()), c.relop));
  }

  Tri bitmask(const Row& row, const SBitMaskRestriction& b, bool underNot) const {
    // Testing bit 1 of the message flags on a non-recipient row has its own rule: missing flags
    // count as not unread, so BMR_NEZ holds for them. Only a missing child row is unknown, with or
    // without a RES_NOT above.
    if (row.recipient == nullptr && b.ulPropTag == kTagMessageFlags && b.ulMask == 1) {
      if (row.object == nullptr) return Tri::Unknown;
      std::vector<TestValue> scratch;
      const std::vector<TestValue>* flags = values(row, kTagMessageFlags, scratch);
      const bool unread = flags != nullptr && (flags->front().number & 1) == 0;
      return triOf(b.relBMR == BMR_NEZ ? !unread : unread);
    }
    std::vector<TestValue> scratch;
    const std::vector<TestValue>* have = values(row, b.ulPropTag, scratch);
    if (have == nullptr) return underNot ? Tri::False : Tri::Unknown;
    // One common bit is enough: a value of 4 with mask 6 satisfies BMR_NEZ.
    const bool set = (have->front().number & b.ulMask) != 0;
    return triOf(b.relBMR == BMR_NEZ ? set : !set);
  }

  Tri size(const Row& row, const SSizeRestriction& s) const {
    const ULONG type = PROP_TYPE(s.ulPropTag);
    std::vector<TestValue> scratch;
    const std::vector<TestValue>* have = values(row, s.ulPropTag, scratch);
    if (type == PT_UNICODE || type == PT_STRING8 || type == PT_BINARY) {
      // The limit for text is halved before it meets the stored byte count, rounding down: 10 and
      // 11 both compare as 5. Binary limits are used unchanged.
      const std::int64_t wanted = type == PT_BINARY ? s.cb : s.cb / 2;
      std::int64_t length = 0;
      if (have != nullptr) length = static_cast<std::int64_t>(have->front().bytes.size());
      return triOf(relation(length < wanted ? -1 : length > wanted, s.relop));
    }
    // A missing property has size 0, not the width of its type, so "smaller than 4" holds for a
    // missing PT_LONG but not for a stored one.
    const std::int64_t fixed = have == nullptr      ? 0
                               : type == PT_LONG    ? 4
                               : type == PT_I2      ? 2
                               : type == PT_BOOLEAN ? 1
                                                    : 8;
    const std::int64_t cb = s.cb;
    return triOf(relation(fixed < cb ? -1 : fixed > cb, s.relop));
  }

  static bool isLong(const TestValue& value) {
    if (value.kind == TestValue::Text) return RestrictionStoreDatabase::isLongText(value.bytes);
    // 255 bytes are still short and 256 are long. Numbers are never long.
    return value.kind == TestValue::Bytes && value.bytes.size() > 255;
  }

  static bool hasLongColumn(const Row& row, ULONG tag) {
    const ULONG type = PROP_TYPE(tag) & ~MV_INSTANCE;
    return row.kind != 6 && (type == PT_UNICODE || type == PT_STRING8 || type == PT_BINARY);
  }

  static bool isAlnum(char16_t c) {
    // Every unit from 0x80 up counts as part of a word, so accented letters and surrogates do not
    // separate words.
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0x80;
  }

  // The words of `text` appear in `value` in sequence: the first at a word start,
  // separated by non-alphanumeric characters, the last ending at a word end when
  // `whole`.
  static bool wordsMatch(const std::string& value, const std::string& text, bool fold, bool whole) {
    const std::u16string v = prepare(value, fold);
    const std::u16string t = prepare(text, fold);
    std::vector<std::u16string> words;
    std::u16string word;
    for (char16_t c : t) {
      // The search text is split at blanks, tabs and newlines only, so "a-b" stays one word,
      // whereas in the value any non-alphanumeric character separates.
      if (c == u' ' || c == u'\t' || c == u'\n') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) words.push_back(word);
    // A search text without words matches nothing, and from can rely on words[0].
    if (words.empty()) return false;
    // from(at, w) tells whether word w and those after it fit the value starting at position at.
    // Callers keep at within v.size(), which compare requires.
    std::function<bool(std::size_t, std::size_t)> from = [&](std::size_t at, std::size_t w) -> bool {
      if (v.compare(at, words[w].size(), words[w]) != 0) return false;
      std::size_t end = at + words[w].size();
      // After the last word the rest of the value matters only for whole words: "gre" fits "green"
      // unless `whole` is set.
      if (w + 1 == words.size()) return !whole || end == v.size() || !isAlnum(v[end]);
      std::size_t next = end;
      while (next < v.size() && !isAlnum(v[next])) {
        // Stepping first demands at least one separator. Each position after it is tried, as a
        // word may itself begin with a separator: in "red, green" the word "green" fails at 4 and
        // fits at 5.
        ++next;
        if (from(next, w + 1)) return true;
      }
      return false;
    };
    for (std::size_t i = 0; i < v.size(); ++i)
      if ((i == 0 || !isAlnum(v[i - 1])) && from(i, 0)) return true;
    return false;
  }

  Tri content(const Row& row, const SContentRestriction& c, bool underNot) const {
    const ULONG tag = c.ulPropTag;
    const std::string text = utf8Of(*c.lpProp);
    std::optional<TestValue> value;
    if (row.recipient == nullptr && isComputed(row, tag)) {
      value = computed(row, tag);
    } else {
      std::vector<TestValue> scratch;
      const std::vector<TestValue>* have = values(row, tag, scratch);
      if (have != nullptr) value = have->front();
    }
    // The low half holds the form of the match, the high half options such as FL_IGNORECASE.
    const ULONG low = c.ulFuzzyLevel & 0xFFFF;
    const bool fold = (c.ulFuzzyLevel & FL_IGNORECASE) != 0;
    const bool binary = PROP_TYPE(tag) == PT_BINARY;
    const bool prefix = !binary && (low & 0x30) == 0 && (low & FL_PREFIX) != 0;
    const bool pattern = !binary && (low & 0x30) != 0;
    // A prefix longer than the short column reads the long value alone.
    if (prefix && value && text.size() > 255 && !isLong(*value)) return underNot ? Tri::False : Tri::Unknown;
    // For a missing value the word forms answer false, so their NOT matches. A computed value
    // stays unknown even below a RES_NOT.
    if (!value) {
      if (pattern) return Tri::False;
      if (row.recipient == nullptr && isComputed(row, tag)) return Tri::Unknown;
      return underNot && hasLongColumn(row, tag) ? Tri::False : Tri::Unknown;
    }
    const std::string& v = value->bytes;
    if (binary) {
      // Binary values ignore the case option, and a value shorter than the given bytes fails the
      // prefix test.
      if ((low & (FL_PREFIX | 0x10)) != 0) return triOf(v.compare(0, text.size(), text) == 0);
      if ((low & (FL_SUBSTRING | 0x20)) != 0) return triOf(v.find(text) != std::string::npos);
      return triOf(like(v, text, false));
    }
    // The order of these tests decides when several bits are set: whole words, then word prefixes,
    // then prefix, then substring.
    if ((low & 0x20) != 0) return triOf(wordsMatch(v, text, fold, true));
    if ((low & 0x10) != 0) return triOf(wordsMatch(v, text, fold, false));
    if ((low & FL_PREFIX) != 0) {
      // A prefix is compared literally, so "%" and "_" are ordinary characters here.
      const std::u16string a = prepare(v, fold);
      const std::u16string b = prepare(text, fold);
      return triOf(a.compare(0, b.size(), b) == 0);
    }
    if ((low & FL_SUBSTRING) != 0) {
      // Ignoring case, the text is searched literally; with case it goes through like and its
      // wildcards act. "a_c" is therefore found in "xabcx" only by the case-sensitive form.
      if (fold) return triOf(prepare(v, true).find(prepare(text, true)) != std::u16string::npos);
      return triOf(like(v, "%" + text + "%", false));
    }
    return triOf(like(v, text, fold));
  }

  // Held by reference, so the store must outlive the evaluator.
  const TestStore& store_;
  std::int32_t kind_;
};

}  // namespace vesk::testing
