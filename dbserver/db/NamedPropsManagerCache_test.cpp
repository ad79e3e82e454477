// The profile's name cache on a common database restored from the carried image: names
// created and resolved, names and tags listed, the preset blocks, the identifier range,
// a second cache over the same table, and several threads creating names at once.

#include "dbserver/db/NamedPropsManagerCache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/DbError.h"
#include "comsupport/MapiAlloc.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/db/DatabaseUpdater.h"
#include "dbserver/db/NameIdArrays.h"
#include "dbserver/db/PresetNamedProps.h"
#include "dbserver/namedprops/testing/NamedPropsTesting.h"
#include "platform/hresults.h"
#include "platform/testing/Watchdog.h"

namespace {

using namespace vesk::testing;
using TagHolder = MapiBufferHolder<SPropTagArray>;

// The first bytes in memory are 01 for this set and 02 for the next, so kSetA's names come before
// kSetB's in key order. The expected identifiers below depend on that order, and describe() uses
// the same byte to tell the two sets apart.
const GUID kSetA = {0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kSetB = {0x00000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
// Numerically the largest, yet first in memory order (Data1 is little-endian).
const GUID kSetHigh = {0x01000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// The holder starts empty but already knows the task-memory free function, because the cache hands
// out its tag arrays as task memory that the caller must release.
TagHolder newTags() { return TagHolder(MapiAlloc::taskMemoryFunctions().freeBuffer); }

// Copies the tags out, so the result stays valid after the holder frees the array. The holder must
// not be empty, since it is dereferenced unchecked.
std::vector<ULONG> tagsOf(const TagHolder& tags) {
  return std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + tags->cValues);
}

std::wstring lastErrorText(NamedPropsManagerCache& cache, HRESULT hr) {
  _DbError* error = nullptr;
  EXPECT_EQ(cache.getLastError(hr, &error), S_OK);
  if (error == nullptr) return L"<none>";
  std::wstring text = error->message != nullptr ? utf::utf16ToWide(error->message) : L"";
  freeDbError(error);
  return text;
}

class NamedPropsCacheTest : public ::testing::Test {
 protected:
  NamedPropsCacheTest() : cache(NamedPropsManagerCache::create(&owner)) {}

  // The tags of one getIdsFromNames call, which must answer `expected`.
  std::vector<ULONG> resolve(NameArray& names, bool create, HRESULT expected = S_OK) {
    return resolveWith(*cache, names, create, expected);
  }
  // Static and given its cache explicitly, so that tests can send the same names to a second cache
  // over the same table and compare the tags with those of the fixture's own cache.
  static std::vector<ULONG> resolveWith(NamedPropsManagerCache& with, NameArray& names, bool create,
                                        HRESULT expected = S_OK) {
    TagHolder tags = newTags();
    EXPECT_EQ(with.getIdsFromNames(names.get(), create, tags.out()), expected);
    // A failed query leaves the out parameter alone, so the holder is still empty. Answering an
    // empty vector then lets the caller's comparison fail instead of dereferencing null.
    return tags ? tagsOf(tags) : std::vector<ULONG>{};
  }
  // Commits here because the insertion leaves that to its caller. Without the commit, the row
  // checks that read the database file separately could not count on seeing the presets. The moves
  // replace the content of the given vector; they are not appended.
  void insertPresets(NamedPropsManagerCache& into, int version, std::vector<DbIdentifierMove>* moves = nullptr) {
    auto transaction = owner.transaction();
    const auto moved = into.insertPresetNamedProps(*transaction, version);
    if (moves != nullptr) *moves = moved;
    transaction->commit();
  }

  // Declared before the cache, so it is constructed first and destroyed last: the cache keeps only
  // a plain pointer to its owner.
  TestNamedPropsOwner owner;
  boost::shared_ptr<NamedPropsManagerCache> cache;
};

// Identifiers follow key order while the answer follows input order. The LID 1 of kSetA is given
// first but is ninth by key, so it gets 0x8008; kSetHigh's "z" is given last but sorts first and
// gets 0x8000. Within a set, string names come before LIDs, and LIDs compare as signed numbers, so
// -1 precedes 1.
TEST_F(NamedPropsCacheTest, NewNamesAscendInKeyOrderFromTheFirstGeneratedIdentifier) {
  NameArray names;
  names.lid(kSetA, 1)
      .name(kSetA, u"b")
      .lid(kSetA, -1)
      .name(kSetA, u"\U00010000")  // D800 DC00: before U+E000 in code-unit order
      .name(kSetA, u"\uE000")
      .name(kSetA, u"ab")
      .name(kSetA, u"a")
      .name(kSetA, u"A")  // another name than "a"
      .lid(kSetB, 0)
      .name(kSetHigh, u"z");
  const std::vector<ULONG> tags = resolve(names, true);
  // Key order: kSetHigh "z"; kSetA "A", "a", "ab", "b", U+10000, U+E000, LIDs -1, 1; kSetB 0.
  const std::vector<ULONG> expected{0x80080000, 0x80040000, 0x80070000, 0x80050000, 0x80060000,
                                    0x80030000, 0x80020000, 0x80010000, 0x80090000, 0x80000000};
  EXPECT_EQ(tags, expected);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 10u);
  // The same names resolve again, without creating, from the indexes alone.
  const int connections = owner.connections;
  EXPECT_EQ(resolve(names, false), expected);
  // An unchanged connection count shows that the second call was answered from memory: the first
  // call had already entered its new rows in the indexes.
  EXPECT_EQ(owner.connections, connections);
}

}  // namespace

namespace {

TEST_F(NamedPropsCacheTest, ANameGivenTwiceIsOneRowAndNothingIsCreatedWithoutCreate) {
  NameArray unknown;
  unknown.name(kSetA, u"first").lid(kSetB, 7);
  // Unknown names are not a failure of the call: the answer is a warning and a tag array is still
  // returned, with PT_ERROR in the place of each name.
  EXPECT_EQ(resolve(unknown, false, MAPI_W_ERRORS_RETURNED), (std::vector<ULONG>{PT_ERROR, PT_ERROR}));
  EXPECT_TRUE(namedPropertyRows(owner.path()).empty());

  NameArray twice;
  twice.name(kSetA, u"first").name(kSetA, u"first");
  // Both entries have the same key, so one identifier serves both positions. That it is 0x8000,
  // the first of the generated range, also shows that the earlier query without create drew none.
  EXPECT_EQ(resolve(twice, true), (std::vector<ULONG>{0x80000000, 0x80000000}));
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 1u);
  // A known set without the LID, and a set never seen, stay unknown.
  EXPECT_EQ(resolve(unknown, false, MAPI_W_ERRORS_RETURNED), (std::vector<ULONG>{0x80000000, PT_ERROR}));
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 1u);
}

TEST_F(NamedPropsCacheTest, MalformedEntriesGetPtErrorAndAWarningWhileTheOthersResolve) {
  NameArray names;
  // Four malformed entries stand before the good one: no entry, no GUID, no name text, and a kind
  // that is neither string nor LID. Their positions 0 to 3 are the indexes that the log lines
  // below must name.
  names.nullEntry().withoutGuid(3).nullName(kSetA).kind(kSetA, 2).name(kSetA, u"fine");
  // The good name gets 0x8000 although it is the fifth entry, so the malformed ones are sorted out
  // before identifiers are drawn and do not use up the range.
  EXPECT_EQ(resolve(names, true, MAPI_W_ERRORS_RETURNED),
            (std::vector<ULONG>{PT_ERROR, PT_ERROR, PT_ERROR, PT_ERROR, 0x80000000}));
  const std::string log = owner.logText();
  for (const char* line :
       {"The mapiNameIdArray[0] is NULL", "The mapiNameIdArray[1]->lpguid is NULL",
        "mapiNameIdArray[2]->Kind.lpwstrName is NULL.", "mapiNameIdArray[3]->ulKind is 2: neither string nor ID"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 1u);
}

TEST_F(NamedPropsCacheTest, BadArgumentsAreRefusedRecordedAndLeaveTheOutputsAlone) {
  // Made-up addresses that are only compared, never dereferenced. If a refused call wrote to an
  // out parameter, even just null, the comparison would show it.
  SPropTagArray* const untouchedTags = reinterpret_cast<SPropTagArray*>(0x10);
  _MAPINAMEID_ARRAY* const untouchedNames = reinterpret_cast<_MAPINAMEID_ARRAY*>(0x20);
  NameArray none;
  SPropTagArray noTags{0, {0}};
  struct Case {
    const char* what;
    // One signature serves the three queries: the lambda picks the out parameter its query needs
    // and ignores the other. The last case passes null for the tags but a real names pointer, to
    // show that the names stay alone too.
    std::function<HRESULT(SPropTagArray**, _MAPINAMEID_ARRAY**)> call;
    HRESULT hr;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"no names", [&](auto tags, auto) { return cache->getIdsFromNames(none.get(), true, tags); }, E_INVALIDARG,
       L"Called with propCount = 0"},
      {"null names", [&](auto tags, auto) { return cache->getIdsFromNames(nullptr, true, tags); }, E_POINTER,
       L"NULL pointer passed as argument"},
      {"no tags", [&](auto, auto names) { return cache->getNamesFromIds(&noTags, true, true, names); }, E_INVALIDARG,
       L"Empty PropTagArray passed as argument"},
      {"null tag out", [&](auto, auto names) { return cache->getAllNames(nullptr, true, true, nullptr, names); },
       E_POINTER, L"NULL pointer passed as argument"},
  };
  for (const Case& c : cases) {
    SPropTagArray* tags = untouchedTags;
    _MAPINAMEID_ARRAY* names = untouchedNames;
    EXPECT_EQ(c.call(&tags, &names), c.hr) << c.what;
    EXPECT_EQ(tags, untouchedTags) << c.what;
    EXPECT_EQ(names, untouchedNames) << c.what;
    // Errors are looked up by HRESULT, and E_INVALIDARG and E_POINTER each occur twice in the
    // table. The third case must therefore find its own text, not the one that the first case
    // recorded under the same code.
    EXPECT_NE(lastErrorText(*cache, c.hr).find(c.text), std::wstring::npos) << c.what;
  }
}

TEST_F(NamedPropsCacheTest, APackedAnsiNameIsItsWideTwinAndIsStoredAsIt) {
  NameArray names;
  // The first two entries reach the cache in different forms but are one name after decoding,
  // given an ANSI code page in which 0xE9 is e acute. The third holds five letters, which fill at
  // most three 16-bit units, under the four that decoding requires, so its units are taken as they
  // are.
  names.packed(kSetA, "PR_RIM\xE9t\xE9").name(kSetA, u"PR_RIM\u00E9t\u00E9").packed(kSetA, "PR_RI");
  const std::vector<ULONG> tags = resolve(names, true);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], tags[1]);
  EXPECT_NE(tags[0], tags[2]) << "too short to be packed: a name of its own";
  // The decoded name sorts first: it begins with U+0050, while the undecoded packed name begins
  // with 0x5250, the letters P and R in one little-endian unit. It therefore holds 0x8000 and is
  // row 0, stored in its decoded form.
  EXPECT_EQ(namedPropertyRows(owner.path())[0], "8000 " + Guid(kSetA).toString() + " PR_RIM\u00E9t\u00E9");

  // A single tag fits the array member that the structure itself declares, so this one can live on
  // the stack.
  SPropTagArray one{1, {tags[0]}};
  NameIdArrayHolder found;
  ASSERT_EQ(cache->getNamesFromIds(&one, true, true, found.out()), S_OK);
  EXPECT_EQ(std::u16string(found->names[0]->Kind.lpwstrName), u"PR_RIM\u00E9t\u00E9");
}

// A name's text: "name" or "#lid", with its set's first byte.
std::string describe(const MAPINAMEID* name) {
  // A null entry is legitimate in a name array: it stands for an unknown identifier or for a kind
  // that was not asked for.
  if (name == nullptr) return "null";
  // Reads the GUID's first byte in memory, which is the low byte of Data1: kSetB gives "2:", so
  // its LID 5 is written "2:#5".
  const std::string set = std::to_string(reinterpret_cast<const BYTE*>(name->lpguid)[0]) + ":";
  if (name->ulKind == MNID_ID) return set + "#" + std::to_string(name->Kind.lID);
  return set + utf::utf16ToUtf8(name->Kind.lpwstrName);
}
std::vector<std::string> describe(const _MAPINAMEID_ARRAY* names) {
  std::vector<std::string> result;
  for (ULONG i = 0; i < names->count; ++i) result.push_back(describe(names->names[i]));
  return result;
}

TEST_F(NamedPropsCacheTest, NamesOfTagsAreGivenForTheKindsAskedFor) {
  NameArray names;
  names.name(kSetA, u"s").lid(kSetB, 5);
  ASSERT_EQ(resolve(names, true), (std::vector<ULONG>{0x80000000, 0x80010000}));
  struct Case {
    bool ids;
    bool strings;
    std::vector<std::string> names;
  };
  // A name of a kind not asked for turns into a null entry but keeps its place, so positions still
  // match the tags. The last two tags are unknown in each case, which is why even the query for
  // both kinds answers with the warning.
  const Case cases[] = {{true, true, {"1:s", "2:#5", "null", "null"}},
                        {true, false, {"null", "2:#5", "null", "null"}},
                        {false, true, {"1:s", "null", "null", "null"}}};
  // The type is ignored; a standard property and an identifier the table lacks give null.
  SPropTagArray* tags = nullptr;
  // Four tags exceed the one element that the structure declares, so the array is allocated; the
  // holder on the next line takes over freeing it.
  MapiAlloc::allocSPropTagArray(&tags, 4, nullptr);
  TagHolder tagHolder(MapiAlloc::taskMemoryFunctions().freeBuffer, tags);
  tags->aulPropTag[0] = 0x8000001F;
  tags->aulPropTag[1] = 0x80010003;
  tags->aulPropTag[2] = 0x0037001F;
  tags->aulPropTag[3] = 0x90000102;
  for (const Case& c : cases) {
    NameIdArrayHolder found;
    EXPECT_EQ(cache->getNamesFromIds(tags, c.ids, c.strings, found.out()), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(describe(found.get()), c.names);
  }
  // Shortening the count hides the two unknown tags without a new allocation. The remaining two
  // resolve completely, so the same query now answers S_OK.
  tags->cValues = 2;
  NameIdArrayHolder both;
  EXPECT_EQ(cache->getNamesFromIds(tags, true, true, both.out()), S_OK);
}

TEST_F(NamedPropsCacheTest, AllNamesOfASetListStringsThenLidsAndOfAllSetsByIdentifier) {
  NameArray names;
  names.lid(kSetA, 2).name(kSetB, u"x").name(kSetA, u"b").lid(kSetA, -3).name(kSetA, u"a");
  // Identifiers in key order: A "a" 8000, "b" 8001, #-3 8002, #2 8003; B "x" 8004.
  ASSERT_EQ(resolve(names, true).size(), 5u);
  struct Case {
    const char* what;
    const GUID* set;
    bool ids;
    bool strings;
    std::vector<ULONG> tags;
    std::vector<std::string> names;
  };
  // No name is ever created in this set. Asking for it must give empty arrays and S_OK, not an
  // error or a warning.
  const GUID unknownSet = {9, 9, 9, {9}};
  // Listing one set goes by name and then by LID, listing all sets goes by identifier. The two
  // orders agree here, since the five names were created in one call and so got their identifiers
  // in key order.
  const Case cases[] = {
      {"set A", &kSetA, true, true, {0x80000000, 0x80010000, 0x80020000, 0x80030000}, {"1:a", "1:b", "1:#-3", "1:#2"}},
      {"set A, LIDs", &kSetA, true, false, {0x80020000, 0x80030000}, {"1:#-3", "1:#2"}},
      {"all sets, names", nullptr, false, true, {0x80000000, 0x80010000, 0x80040000}, {"1:a", "1:b", "2:x"}},
      {"all sets",
       nullptr,
       true,
       true,
       {0x80000000, 0x80010000, 0x80020000, 0x80030000, 0x80040000},
       {"1:a", "1:b", "1:#-3", "1:#2", "2:x"}},
      {"neither kind", nullptr, false, false, {}, {}},
      {"unknown set", &unknownSet, true, true, {}, {}},
  };
  for (const Case& c : cases) {
    TagHolder tags = newTags();
    NameIdArrayHolder found;
    EXPECT_EQ(cache->getAllNames(c.set, c.ids, c.strings, tags.out(), found.out()), S_OK) << c.what;
    EXPECT_EQ(tagsOf(tags), c.tags) << c.what;
    EXPECT_EQ(describe(found.get()), c.names) << c.what;
    if (c.tags.empty()) {
      // Even with nothing to list, the name array itself is returned; only its inner pointer is
      // null. Callers must go by the count and not expect a null result.
      EXPECT_EQ(found->names, nullptr) << c.what;
    }
  }
}

TEST_F(NamedPropsCacheTest, ASecondCacheOverTheTableMapsEveryNameToTheSameIdentifier) {
  NameArray names;
  names.name(kSetA, u"one").lid(kSetA, 1).name(kSetB, u"two").lid(kSetB, -1);
  const std::vector<ULONG> tags = resolve(names, true);
  // The new cache has loaded nothing, so its first query has to read the rows that the first cache
  // committed. This stands in for a restart of the program.
  const auto restarted = NamedPropsManagerCache::create(&owner);
  EXPECT_EQ(resolveWith(*restarted, names, false), tags);
  // Asking with create must not store known names again: the tags stay the same, and the row count
  // below stays at four.
  EXPECT_EQ(resolveWith(*restarted, names, true), tags);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 4u);
}

TEST_F(NamedPropsCacheTest, NamesThatDifferOnlyInTrailingBlanksAreMappedApartAndStoredAsGiven) {
  NameArray first;
  first.name(kSetA, u"Name");
  ASSERT_EQ(resolve(first, true), (std::vector<ULONG>{0x80000000}));
  NameArray blanks;
  blanks.name(kSetA, u"Name ").name(kSetA, u"Name  ").name(kSetA, u"Name");
  // "Name " is a prefix of "Name  " and so sorts first, taking 0x8001 before 0x8002. "Name" keeps
  // the 0x8000 it got in the first call, although it is given last here.
  const std::vector<ULONG> expected{0x80010000, 0x80020000, 0x80000000};
  EXPECT_EQ(resolve(blanks, true), expected);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 3u);
  const auto restarted = NamedPropsManagerCache::create(&owner);
  EXPECT_EQ(resolveWith(*restarted, blanks, false), expected);
}

// Pairs of names that differ in one code unit, many of which a collation of the text
// holds equal.
struct NamePair {
  const char* what;
  std::u16string first;
  std::u16string second;
};
// The twenty names also differ from one pair to the next. The test below relies on this when it
// expects four identifiers per pair, one for each name in each of two sets; a new entry must not
// repeat a name already listed.
const NamePair kNamePairs[] = {
    {"precomposed and decomposed e acute", u"caf\u00E9", u"cafe\u0301"},
    {"a zero-width space", u"y", u"y\u200B"},
    {"U+0001", u"z", u"z\u0001"},
    {"a soft hyphen", u"w", u"w\u00AD"},
    {"A ring and the Angstrom sign", u"\u00C5", u"\u212B"},
    {"letter case", u"Case", u"case"},
    {"a trailing blank", u"Blank", u"Blank "},
    {"a zero-width joiner", u"ab", u"a\u200Db"},
    {"a combining mark", u"a", u"a\u0308"},
    {"a control character", u"c", u"c\u0085"},
};

// The names of the tags as the cache gives them back ("<none>" for a null entry).
std::vector<std::u16string> namesOf(NamedPropsManagerCache& cache, const std::vector<ULONG>& tags) {
  SPropTagArray* array = nullptr;
  MapiAlloc::allocSPropTagArray(&array, static_cast<ULONG>(tags.size()), nullptr);
  TagHolder holder(MapiAlloc::taskMemoryFunctions().freeBuffer, array);
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  NameIdArrayHolder found;
  // The tags passed in must all be known, because a single unknown one would turn S_OK into the
  // warning. When the call fails, the holder stays empty and the loop below is skipped.
  EXPECT_EQ(cache.getNamesFromIds(array, true, true, found.out()), S_OK);
  std::vector<std::u16string> names;
  for (ULONG i = 0; found.get() != nullptr && i < found->count; ++i)
    names.push_back(found->names[i] != nullptr ? std::u16string(found->names[i]->Kind.lpwstrName) : u"<none>");
  return names;
}

TEST_F(NamedPropsCacheTest, NamesThatDifferInOneCodeUnitAreTwoPropertiesAcrossReloadsAndRestarts) {
  // Set A: both names of every pair in one call. Set B: the first names in one call, the
  // second names in the next, so that the second ones meet rows already stored.
  NameArray together;
  NameArray firsts;
  NameArray seconds;
  std::vector<std::u16string> togetherNames;
  for (const NamePair& pair : kNamePairs) {
    together.name(kSetA, pair.first).name(kSetA, pair.second);
    togetherNames.insert(togetherNames.end(), {pair.first, pair.second});
    firsts.name(kSetB, pair.first);
    seconds.name(kSetB, pair.second);
  }
  const std::vector<ULONG> tagsTogether = resolve(together, true);
  const std::vector<ULONG> tagsFirst = resolve(firsts, true);
  const std::vector<ULONG> tagsSecond = resolve(seconds, true);
  std::set<ULONG> distinct(tagsTogether.begin(), tagsTogether.end());
  distinct.insert(tagsFirst.begin(), tagsFirst.end());
  distinct.insert(tagsSecond.begin(), tagsSecond.end());
  EXPECT_EQ(distinct.size(), 4 * std::size(kNamePairs));
  // Needed beside the count above: a single refused name would add PT_ERROR as one more distinct
  // value, and the total of 40 would still come out right.
  EXPECT_EQ(distinct.count(PT_ERROR), 0u);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 4 * std::size(kNamePairs));

  std::vector<std::u16string> firstNames;
  std::vector<std::u16string> secondNames;
  for (const NamePair& pair : kNamePairs) {
    firstNames.push_back(pair.first);
    secondNames.push_back(pair.second);
  }
  // Checks both directions, names to tags and tags to names. It resolves without create, so a name
  // that was lost shows up as PT_ERROR instead of being quietly stored again.
  const auto check = [&](NamedPropsManagerCache& with, const char* when) {
    EXPECT_EQ(resolveWith(with, together, false), tagsTogether) << when;
    EXPECT_EQ(resolveWith(with, firsts, false), tagsFirst) << when;
    EXPECT_EQ(resolveWith(with, seconds, false), tagsSecond) << when;
    EXPECT_EQ(namesOf(with, tagsTogether), togetherNames) << when;
    EXPECT_EQ(namesOf(with, tagsFirst), firstNames) << when;
    EXPECT_EQ(namesOf(with, tagsSecond), secondNames) << when;
  };
  check(*cache, "as mapped");
  check(*NamedPropsManagerCache::create(&owner), "after a reload of the cache");
  // A backend started anew: new attachments, a new cache, the same file.
  owner.pools()->clear();
  // Opens the same database file through an owner of its own, after the first owner's pools were
  // cleared, so that nothing held in memory can answer for the table.
  TestNamedPropsOwner restarted(TestNamedPropsOwner::Existing{owner.path()});
  const auto afterRestart = NamedPropsManagerCache::create(&restarted);
  check(*afterRestart, "after a restart");
  EXPECT_EQ(resolveWith(*afterRestart, together, true), tagsTogether);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 4 * std::size(kNamePairs));
}

TEST_F(NamedPropsCacheTest, ANameWithALoneSurrogateIsRefusedBeforeAnIdentifierIsDrawn) {
  const std::u16string loneHigh{u's', char16_t{0xD800}};
  const std::u16string loneLow{u's', char16_t{0xDC00}};
  const std::u16string reversedPair{char16_t{0xDC00}, char16_t{0xD800}};
  NameArray names;
  names.name(kSetA, loneHigh)
      .name(kSetA, loneLow)
      .name(kSetA, reversedPair)
      .name(kSetA, u"s\uFFFD")           // what the lone surrogate would have become
      .name(kSetA, u"\U00010000")        // a pair
      .packed(kSetA, "PR_RIM\xD8\xD8");  // 0xD8D8 while packed, "PR_RIM" and two U+00D8 as fixed
  // The accepted names get consecutive identifiers from 0x8000, so the three refused ones drew
  // none. By first code unit, the decoded "PR_RIM" name (0x0050) comes before "s" (0x0073), and
  // that before the pair (0xD800). The decoded name is valid because its surrogate-like unit
  // 0xD8D8 exists only while it is packed.
  const std::vector<ULONG> expected{PT_ERROR, PT_ERROR, PT_ERROR, 0x80010000, 0x80020000, 0x80000000};
  EXPECT_EQ(resolve(names, true, MAPI_W_ERRORS_RETURNED), expected);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 3u);
  const std::string log = owner.logText();
  for (int i = 0; i < 3; ++i) {
    const std::string line = "mapiNameIdArray[" + std::to_string(i) + "]->Kind.lpwstrName holds an unpaired surrogate";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  const auto reloaded = NamedPropsManagerCache::create(&owner);
  // Refusal does not depend on what is loaded: a fresh cache gives the same answers without create
  // and, on the next line, with it.
  EXPECT_EQ(resolveWith(*reloaded, names, false, MAPI_W_ERRORS_RETURNED), expected);
  EXPECT_EQ(resolveWith(*reloaded, names, true, MAPI_W_ERRORS_RETURNED), expected);
  EXPECT_EQ(namesOf(*reloaded, {0x80000000, 0x80010000, 0x80020000}),
            (std::vector<std::u16string>{u"PR_RIM\u00D8\u00D8", u"s\uFFFD", u"\U00010000"}));
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 3u);
}

TEST_F(NamedPropsCacheTest, AFailedLoadIsAnsweredAndTheNextQueryLoadsAgain) {
  NameArray names;
  names.name(kSetA, u"kept");
  ASSERT_EQ(resolve(names, true), (std::vector<ULONG>{0x80000000}));
  // A fresh cache is needed, because the first one has its indexes loaded and would answer without
  // opening a connection.
  const auto restarted = NamedPropsManagerCache::create(&owner);
  owner.failConnections = true;
  SPropTagArray* const untouched = reinterpret_cast<SPropTagArray*>(0x10);
  SPropTagArray* tags = untouched;
  EXPECT_EQ(restarted->getIdsFromNames(names.get(), false, &tags), VESK_E_DATABASE);
  EXPECT_EQ(tags, untouched);
  EXPECT_NE(lastErrorText(*restarted, VESK_E_DATABASE).find(L"refused"), std::wstring::npos);
  owner.failConnections = false;
  // A failed load must leave the cache marked as not loaded. Otherwise this query would search
  // empty indexes and answer PT_ERROR for a name that the table holds.
  EXPECT_EQ(resolveWith(*restarted, names, false), (std::vector<ULONG>{0x80000000}));
}

TEST_F(NamedPropsCacheTest, TheNumericNameOfTheUpdaterIsLookedUpWithoutCreating) {
  EXPECT_TRUE(cache->getIdsFromNumericName(kSetA, 0x8540).empty());
  NameArray names;
  names.lid(kSetA, 0x8540);
  resolve(names, true);
  // The tag is the identifier in the high half with type 0. That it is 0x8000 shows that the
  // lookup before the name existed drew no identifier.
  EXPECT_EQ(cache->getIdsFromNumericName(kSetA, 0x8540), (std::vector<ULONG>{0x80000000}));
  EXPECT_TRUE(cache->getIdsFromNumericName(kSetB, 0x8540).empty());
}

// ---- Presets

std::vector<std::string> presetIdsIn(const std::string& path) {
  std::vector<std::string> ids;
  // A row's text begins with its identifier in hexadecimal, so cutting at the first blank turns
  // "AF0F {...} #34168" into "AF0F".
  for (const std::string& row : namedPropertyRows(path)) ids.push_back(row.substr(0, row.find(' ')));
  return ids;
}
// Both ends are included. The digits are uppercase to match the row texts: 0xAF34 to 0xAF36 gives
// "AF34", "AF35", "AF36".
std::vector<std::string> idRange(ULONG first, ULONG last) {
  std::vector<std::string> ids;
  for (ULONG id = first; id <= last; ++id) {
    std::ostringstream text;
    text << std::hex << std::uppercase << id;
    ids.push_back(text.str());
  }
  return ids;
}

TEST(NamedPropsPresets, EachStoredVersionGetsExactlyTheBlocksItLacks) {
  struct Case {
    int version;
    bool presetsBefore;
    std::vector<std::string> ids;
  };
  // A higher stored version lacks fewer blocks: from version 2 the presets from 0xAF2D on are
  // added, from 5 only the last three, from 8 none. Where the presets already exist, the rows are
  // replaced under the same identifiers, so the full range remains and nothing is reported as
  // moved.
  const Case cases[] = {
      {0, false, idRange(0xAF00, 0xAF36)},
      {2, false, idRange(0xAF2D, 0xAF36)},
      {2, true, idRange(0xAF00, 0xAF36)},
      {5, false, idRange(0xAF34, 0xAF36)},
      {8, false, {}},
      {-1, true, idRange(0xAF00, 0xAF36)},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.presetsBefore ? " over all presets" : ""));
    // A database file of its own for each case, so that rows of an earlier case cannot hide a
    // block that was not inserted.
    TestNamedPropsOwner owner(("presets" + std::to_string(file++) + ".fdb").c_str());
    if (c.presetsBefore) {
      const auto first = NamedPropsManagerCache::create(&owner);
      auto transaction = owner.transaction();
      EXPECT_TRUE(first->insertPresetNamedProps(*transaction, 0).empty());
      transaction->commit();
    }
    const auto cache = NamedPropsManagerCache::create(&owner);
    auto transaction = owner.transaction();
    EXPECT_TRUE(cache->insertPresetNamedProps(*transaction, c.version).empty());
    transaction->commit();
    EXPECT_EQ(presetIdsIn(owner.path()), c.ids);
  }
}

TEST(NamedPropsPresets, TheListHoldsFiftyFiveNamesOfTheirSets) {
  TestNamedPropsOwner owner;
  const auto cache = NamedPropsManagerCache::create(&owner);
  auto transaction = owner.transaction();
  cache->insertPresetNamedProps(*transaction, -1);
  transaction->commit();
  const std::vector<std::string> rows = namedPropertyRows(owner.path());
  // 0xAF00 to 0xAF36 is 0x37 identifiers, which is 55, so the presets fill their range without a
  // gap.
  ASSERT_EQ(rows.size(), 55u);
  // LIDs appear in decimal: #34112 is 0x8540, the LID that the takeover test below creates as a
  // client name.
  for (const char* row :
       {"AF00 {69939CB1-0122-49C4-B980-88F4BF4C25EB} PR_NAMED_MSG_SID",
        "AF0F {00062008-0000-0000-C000-000000000046} #34168", "AF17 {4A7934F6-8E3D-4C5D-B4CA-71A343DC8537} Is Spam",
        "AF21 {6ED8DA90-450B-101B-98DA-00AA003F1305} #3", "AF29 {00062002-0000-0000-C000-000000000046} #33293",
        "AF34 {00062008-0000-0000-C000-000000000046} #34112",
        "AF36 {69939CB1-0122-49C4-B980-88F4BF4C25EB} PR_NAMED_BODY_DOWNLOAD_DATE"})
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
}

TEST_F(NamedPropsCacheTest, PresetsInsertedIntoALoadedCacheResolveWithoutTheDatabase) {
  NameArray client;
  client.name(PSETID_PrivateSync, u"PR_NAMED_SEARCH_CRITERIA");
  ASSERT_EQ(resolve(client, true), (std::vector<ULONG>{0x80000000})) << "made by a client before the presets";
  NameArray other;
  other.name(PSETID_PrivateSync, u"PR_NAMED_MY_RIGHTS");
  // Also leaves the cache loaded and the name known to be missing, so the tag found after the
  // insertion must come from the indexes having taken the new rows.
  ASSERT_EQ(resolve(other, false, MAPI_W_ERRORS_RETURNED), (std::vector<ULONG>{PT_ERROR}));
  std::vector<DbIdentifierMove> moves;
  insertPresets(*cache, -1, &moves);
  EXPECT_TRUE(moves.empty()) << "a loaded cache keeps the identifiers it handed out";
  // Counted only after the insertion, whose own transaction may need a connection; from here on,
  // the two queries must do without one.
  const int connections = owner.connections;
  EXPECT_EQ(resolve(other, true), (std::vector<ULONG>{0xAF0A0000}));
  EXPECT_EQ(resolve(client, true), (std::vector<ULONG>{0x80000000}));
  EXPECT_EQ(owner.connections, connections);
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 55u) << "the client's row stands for its preset";
}

TEST_F(NamedPropsCacheTest, APresetTakesOverAClientNameAndTheMoveIsReported) {
  NameArray client;
  client.name(PSETID_PrivateSync, u"PR_NAMED_BODY_DOWNLOAD_DATE").lid(PSETID_Common, 0x8540);
  ASSERT_EQ(resolve(client, true), (std::vector<ULONG>{0x80010000, 0x80000000}));
  {
    // Marks the database as being at preset version 5, so the updater has to add the block 0xAF34
    // to 0xAF36, which contains both client names. The session ends with this scope, before the
    // updater opens its transaction.
    SqlSession session(owner.path(), "");
    session.exec(infoInsert(false, 0));
    session.exec("update common_info set preset_named_props_version = 5");
    session.commit();
  }
  // The cache must be unloaded for this: a loaded one keeps the identifiers it has handed out, and
  // the client rows would stay as they are.
  const auto restarted = NamedPropsManagerCache::create(&owner);
  DatabaseUpdater updater(restarted);
  std::vector<DbIdentifierMove> moves;
  {
    auto transaction = owner.transaction();
    EXPECT_TRUE(updater.addNewPresetNamedProps(*transaction, false, moves));
    transaction->commit();
  }
  // The LID had 0x8000 and the string name 0x8001, since PSETID_Common sorts first. They now sit
  // at 0xAF34 and 0xAF36. 0xAF35 was new to the table, so it is not a move.
  EXPECT_EQ(moves, (std::vector<DbIdentifierMove>{{0x8000, 0xAF34}, {0x8001, 0xAF36}}));
  EXPECT_EQ(presetIdsIn(owner.path()), (std::vector<std::string>{"AF34", "AF35", "AF36"}));
  EXPECT_EQ(resolveWith(*restarted, client, false), (std::vector<ULONG>{0xAF360000, 0xAF340000}));
}

// The engine refuses a second row of a (set, name) or (set, LID) through the table's
// unique key, although one of its columns is always null.
TEST_F(NamedPropsCacheTest, ANameAnotherCacheStoredMeanwhileIsNotStoredTwice) {
  NameArray names;
  names.name(kSetA, u"race");
  NameArray other;
  other.name(kSetB, u"other");
  const auto second = NamedPropsManagerCache::create(&owner);
  resolveWith(*second, other, true);  // loaded before the name exists
  EXPECT_EQ(resolve(names, true), (std::vector<ULONG>{0x80010000}));
  // The second cache does not know the name and tries to store it, and the table's unique key
  // refuses the row. The name is answered as unresolved instead of the call failing, and the cache
  // does not look up the other row's identifier.
  EXPECT_EQ(resolveWith(*second, names, true, MAPI_W_ERRORS_RETURNED), (std::vector<ULONG>{PT_ERROR}));
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), 2u);
  const auto restarted = NamedPropsManagerCache::create(&owner);
  EXPECT_EQ(resolveWith(*restarted, names, false), (std::vector<ULONG>{0x80010000}));
}

TEST_F(NamedPropsCacheTest, GeneratedIdentifiersSkipThePresetsAndEndAt0xFFFF) {
  insertPresets(*cache, -1);
  struct Case {
    const char* what;
    int generator;  // the value before the next one is drawn
    ULONG tag;
  };
  // From 0xAEFF the next value would be 0xAF00, and from 0xAF10 it would be 0xAF11; both lie in
  // the presets' range, so the generator jumps to 0xAF37. From 0xFFFE the last identifier is still
  // usable, while after 0xFFFF the next value would be 0x10000, which no longer fits 16 bits.
  const Case cases[] = {
      {"next on the first preset", 0xAEFF, 0xAF370000},
      {"next inside the presets", 0xAF10, 0xAF370000},
      {"next is the last", 0xFFFE, 0xFFFF0000},
      {"none left", 0xFFFF, PT_ERROR},
  };
  int n = 0;
  for (const Case& c : cases) {
    {
      SqlSession session(owner.path(), "");
      session.exec("alter sequence GEN_NAMED_PROPERTY_ID restart with " + std::to_string(c.generator));
      session.commit();
    }
    const auto rowsBefore = namedPropertyRows(owner.path()).size();
    NameArray names;
    // A new name in each case, because a known one would be found in the indexes and the generator
    // would not be asked.
    names.name(kSetA, u"n" + utf::utf8ToUtf16(std::to_string(n++)));
    const bool refused = c.tag == PT_ERROR;
    EXPECT_EQ(resolve(names, true, refused ? MAPI_W_ERRORS_RETURNED : S_OK), (std::vector<ULONG>{c.tag})) << c.what;
    EXPECT_EQ(namedPropertyRows(owner.path()).size(), rowsBefore + (refused ? 0 : 1)) << c.what;
    if (refused) {
      // The query itself answers only the warning; the reason is recorded under an HRESULT of its
      // own and has to be asked for by that code.
      EXPECT_NE(lastErrorText(*cache, MAPI_E_NOT_ENOUGH_RESOURCES).find(L"No property identifier is left"),
                std::wstring::npos);
    }
    // Rows made under an identifier in the presets' range would have refused the name.
    if (c.tag == 0xAF370000) {
      SqlSession session(owner.path(), "");
      // The first two cases both end on 0xAF37, so the row has to go before the identifier can be
      // given out a second time.
      session.exec("delete from named_property where id = " + std::to_string(0xAF37));
      session.commit();
      // The old cache would still map the deleted row in its indexes, so a new one takes its place
      // and loads the table as it is now.
      cache = NamedPropsManagerCache::create(&owner);
    }
  }
}

TEST_F(NamedPropsCacheTest, ThreadsCreatingOverlappingNamesEndWithOneIdentifierPerName) {
  const Watchdog watchdog("overlapping names");
  constexpr int kThreads = 4;
  constexpr int kNames = 12;
  // Sized before the threads start, and thread t touches only seen[t], so the results need no lock
  // of their own.
  std::vector<std::vector<ULONG>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value, because the loop goes on changing t while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        NameArray names;
        for (int i = 0; i < kNames; ++i)
          names.name(kSetA, u"name" + utf::utf8ToUtf16(std::to_string((i + t) % kNames)));
        TagHolder tags = newTags();
        if (cache->getIdsFromNames(names.get(), true, tags.out()) != S_OK) return;
        std::vector<ULONG> byName(kNames);
        // Undoes the rotation of the request: thread 2 asks for name2 first, so its entry 0 goes
        // to byName[2]. Only then can the threads' results be compared index by index.
        for (int i = 0; i < kNames; ++i) byName[(i + t) % kNames] = tags->aulPropTag[i];
        if (seen[t].empty()) seen[t] = byName;
        if (seen[t] != byName) seen[t].clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << t;
  // Twelve distinct tags are needed as well as agreement: the loop above would also be satisfied
  // if every thread had ended with an empty result.
  EXPECT_EQ(std::set<ULONG>(seen[0].begin(), seen[0].end()).size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(namedPropertyRows(owner.path()).size(), static_cast<std::size_t>(kNames));
}

}  // namespace
