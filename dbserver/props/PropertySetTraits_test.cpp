/*
 * Checks the descriptor tables of the object kinds and the lookups that are built from them. The
 * table tests walk the raw rows and compare flags and computers where the kinds differ. The traits
 * tests then cover the choice by type code, matching by id alone, small hand-made tables with
 * duplicate ids and rows after the end marker, and first requests from several threads. Computers,
 * setters and traits are compared by address, since each is expected to be one shared object.
 */
#include "dbserver/props/PropertySetTraits.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dbserver/props/PropertyDescriptorTables.h"

namespace {

namespace tables = PropertyDescriptorTables;

// The end row is not counted. A table without one would be read past its end.
std::size_t rowCount(const PropertyDescriptor* table) {
  std::size_t count = 0;
  while (table[count].tag != kDescriptorEnd) ++count;
  return count;
}

ULONG flagsOf(const PropertySetTraits& traits, ULONG tag) {
  const auto found = traits.getFlagsMap().find(tag);
  // The marker for a missing row cannot be mistaken for real flags, because the four defined bits
  // together give at most 0xF.
  return found == traits.getFlagsMap().end() ? 0xFFFFFFFFu : found->second;
}

// The tags a property list shows of the kind's computed properties.
std::set<ULONG> listedComputed(const PropertySetTraits& traits) {
  std::set<ULONG> tags;
  for (const auto& [tag, flags] : traits.getFlagsMap())
    if ((flags & DESC_COMPUTED) != 0 && (flags & DESC_NOT_LISTED) == 0) tags.insert(tag);
  return tags;
}

TEST(PropertyDescriptorTables, RowCountsAndNoIdTwiceInATable) {
  struct Case {
    const char* kind;
    const PropertyDescriptor* table;
    std::size_t rows;
  };
  // The row counts are fixed numbers, so adding or removing a table row means changing the number
  // here as well.
  for (const Case& c :
       {Case{"store", tables::storeTable(), 19}, Case{"folder", tables::folderTable(), 30},
        Case{"message", tables::messageTable(), 44}, Case{"embedded message", tables::embeddedMessageTable(), 23},
        Case{"attachment", tables::attachTable(), 15}, Case{"recipient", tables::recipientTable(), 2}}) {
    EXPECT_EQ(rowCount(c.table), c.rows) << c.kind;
    std::set<ULONG> ids;
    for (const PropertyDescriptor* row = c.table; row->tag != kDescriptorEnd; ++row) {
      // insert reports false for an id already seen. A second row with the same id would have no
      // effect in the traits, since the first one wins, so it has to be caught in the raw table.
      EXPECT_TRUE(ids.insert(row->tag >> 16).second) << c.kind << " " << std::hex << row->tag;
      // A computed row always names its computer.
      if ((row->flags & DESC_COMPUTED) != 0) {
        EXPECT_NE(row->computer, nullptr) << std::hex << row->tag;
      }
    }
  }
}

TEST(PropertyDescriptorTables, TheKindsDifferWhereTheTablesSaySo) {
  const PropertySetTraits& store = tables::storeTraits();
  const PropertySetTraits& folder = tables::folderTraits();
  const PropertySetTraits& message = tables::messageTraits();
  const PropertySetTraits& embedded = tables::embeddedMessageTraits();
  const PropertySetTraits& attach = tables::attachTraits();

  // The delivery time names a computer but is not computed on messages.
  EXPECT_EQ(flagsOf(message, 0x0E060040), 0xEu);
  // The flags 0xE are the own-store, own-delete and not-listed bits (2 + 4 + 8) without the
  // computed bit, so the constructor does not register the computer and getComputer falls back to
  // the fake one.
  EXPECT_EQ(message.findComputer(0x0E06), nullptr);
  EXPECT_EQ(&message.getComputer(0x0E06), &FakePropComputer::instance);
  EXPECT_TRUE(message.hasFlags(0x0E060040, DESC_NOT_LISTED));
  // The message size is computed on embedded messages only.
  EXPECT_EQ(flagsOf(message, 0x0E080003), 0x6u);
  // On messages the same id has the flags 0x6, own store and own delete, with no computed bit; on
  // embedded messages a computer supplies the value.
  EXPECT_EQ(&embedded.getComputer(0x0E08), &PropMessageSizeComputer::instance);
  // The modification time is computed on embedded messages, only deleted by the others.
  EXPECT_EQ(&embedded.getComputer(0x3008), &PropEmbeddedLastModificationTimeComputer::instance);
  EXPECT_EQ(flagsOf(message, 0x30080040), DESC_OWN_DELETE);
  EXPECT_EQ(flagsOf(attach, 0x30080040), DESC_OWN_DELETE);
  // The entry id is computed on folders and messages, not on the store.
  EXPECT_EQ(flagsOf(store, 0x0FFF0102), 0x6u);
  EXPECT_EQ(&folder.getComputer(0x0FFF), &PropEntryIdComputer::instance);
  EXPECT_EQ(&message.getComputer(0x0FFF), &PropEntryIdComputer::instance);
  // A written attachment size is stored.
  EXPECT_EQ(flagsOf(attach, 0x0E200003), 0x5u);
  // 0x5 is computed plus own delete (1 + 4). The own-store bit is absent, so a write does not go
  // to the attachment object's own store operation.
  EXPECT_FALSE(attach.hasFlags(0x0E200003, DESC_OWN_STORE));
  // Only the own-store or own-delete bit.
  EXPECT_EQ(flagsOf(message, 0xAF190003), DESC_OWN_STORE);
  EXPECT_EQ(flagsOf(message, 0x001A001F), DESC_OWN_DELETE);
  EXPECT_EQ(flagsOf(embedded, 0x30070040), DESC_OWN_DELETE);
  EXPECT_EQ(flagsOf(store, 0x661C001F), DESC_OWN_DELETE);
  // The rights belong to the folder and message objects for writes and deletes alike.
  EXPECT_EQ(flagsOf(folder, 0xAF0A0003), 0x6u);
  EXPECT_EQ(flagsOf(message, 0xAF0A0003), 0x6u);

  // Computed tags left out of the property list.
  const std::set<ULONG> messageListed = listedComputed(message);
  for (ULONG tag : {0x0FFF0102u, 0x0E090102u, 0x65E00102u}) EXPECT_EQ(messageListed.count(tag), 1u) << std::hex << tag;
  // 0x0E060040 fails both conditions of listedComputed: its flags 0xE lack the computed bit and
  // contain the not-listed one.
  for (ULONG tag : {0x0E05001Fu, 0xAF000102u, 0x66700102u, 0xAF100040u, 0x0E060040u})
    EXPECT_EQ(messageListed.count(tag), 0u) << std::hex << tag;
  const std::set<ULONG> folderListed = listedComputed(folder);
  EXPECT_EQ(folderListed.count(0x0FFF0102), 1u);
  // 0x65E00102 is listed for messages a few lines above but not for folders, so listing is decided
  // per kind and not per tag.
  for (ULONG tag : {0x65E00102u, 0xAF13000Bu, 0x66700102u}) EXPECT_EQ(folderListed.count(tag), 0u) << std::hex << tag;
  EXPECT_EQ(listedComputed(store).count(0xAF120003), 0u);
}

TEST(PropertySetTraits, ForObjectTypeMapsEachCodeToItsKind) {
  EXPECT_EQ(&PropertySetTraits::forObjectType(0), &tables::storeTraits());
  EXPECT_EQ(&PropertySetTraits::forObjectType(1), &tables::folderTraits());
  EXPECT_EQ(&PropertySetTraits::forObjectType(2), &tables::messageTraits());
  EXPECT_EQ(&PropertySetTraits::forObjectType(3), &tables::messageTraits());
  EXPECT_EQ(&PropertySetTraits::forObjectType(4), &tables::embeddedMessageTraits());
  EXPECT_EQ(&PropertySetTraits::forObjectType(5), &tables::attachTraits());
  EXPECT_EQ(&PropertySetTraits::forObjectType(6), &tables::recipientTraits());
  // 7 is the first code without a kind of its own, and the largest value shows that a code is not
  // used as an index.
  for (std::uint32_t code : {7u, 8u, 0xFFFFFFFFu})
    EXPECT_EQ(&PropertySetTraits::forObjectType(code), &PropertySetTraits::defaultTraits());

  const PropertySetTraits& fallback = PropertySetTraits::defaultTraits();
  EXPECT_TRUE(fallback.getFlagsMap().empty());
  // With all mask bits set, any flag would give true, so false means that the tag has no flags at
  // all.
  EXPECT_FALSE(fallback.hasFlags(0x0FFE0003, 0xFFFFFFFF));
  EXPECT_FALSE(fallback.isObjectProp(0x3701000D));
  EXPECT_EQ(fallback.getObjectTags()[0], kDescriptorEnd);
  EXPECT_EQ(&fallback.getComputer(0x0FFE), &FakePropComputer::instance);
  EXPECT_TRUE(fallback.hasSpecialSetter(0x0FF60102));

  const PropertySetTraits& recipient = tables::recipientTraits();
  EXPECT_TRUE(recipient.hasFlags(0x0FFE0003, DESC_COMPUTED));
  EXPECT_FALSE(recipient.hasFlags(0x30000003, DESC_COMPUTED));
  // Recipients are the one kind tested here without setters, although the default traits and the
  // other kinds know this same tag.
  EXPECT_FALSE(recipient.hasSpecialSetter(0x0FF60102));
  // Code 3 is left out because it gives the same object as code 2.
  for (std::uint32_t code : {0u, 1u, 2u, 4u, 5u})
    EXPECT_TRUE(PropertySetTraits::forObjectType(code).hasSpecialSetter(0x0FF60102)) << code;
}

TEST(PropertySetTraits, LookupsIgnoreTheType) {
  const PropertySetTraits& message = tables::messageTraits();
  const PropertySetTraits& attach = tables::attachTraits();
  // The row's tag is 0x0070001F. Both the 0x001E type and a zero type must find it.
  EXPECT_TRUE(message.hasFlags(0x0070001E, DESC_COMPUTED));
  EXPECT_TRUE(message.hasFlags(0x00700000, DESC_COMPUTED));
  EXPECT_TRUE(attach.isObjectProp(0x37010102));
  EXPECT_TRUE(attach.isObjectProp(0x37010000));
  EXPECT_FALSE(attach.isObjectProp(0x3702000D));
  EXPECT_TRUE(message.isObjectProp(0x0E12001F));
  EXPECT_TRUE(message.hasSpecialSetter(0x30050102));
  // Id 0 is that of PR_NULL, whose tag is 1, so an id of zero has a setter too and is not a sign
  // of a missing tag.
  EXPECT_EQ(message.getSpecialSetter(0), &PropNullSetter::instance);
  EXPECT_EQ(message.getSpecialSetter(0x3005), &PropDepthSetter::instance);
  EXPECT_EQ(message.getSpecialSetter(0x0E06), nullptr);
  EXPECT_EQ(message.findComputer(0x0070), &PropConversationTopicComputer::instance);
  EXPECT_EQ(&tables::folderTraits().getComputer(0x3617), &PropContentCountComputer::instance);
  // The stored key is the row's full tag.
  EXPECT_EQ(message.getFlagsMap().find(0x00700000)->first, 0x0070001Fu);
}

TEST(PropertySetTraits, TheFirstRowOfAnIdWinsAndAbsentTablesAreEmpty) {
  // The rows cover three cases: an id given twice with different flags and computers, a row that
  // names a computer without being computed, and a row after the end marker that must not be read.
  const PropertyDescriptor table[] = {{0x66010003, DESC_COMPUTED | DESC_OWN_STORE, &PropAccessComputer::instance},
                                      {0x6601001F, DESC_COMPUTED | DESC_OWN_DELETE, &PropDeletedComputer::instance},
                                      {0x66020003, DESC_OWN_DELETE, &PropDeletedComputer::instance},
                                      {kDescriptorEnd, 0x7, &PropDeletedComputer::instance},
                                      {0x66030003, DESC_COMPUTED, &PropDeletedComputer::instance}};
  const ULONG objects[] = {0x6610000D, kDescriptorEnd, 0x6611000D};
  const PropertySetTraits traits(table, objects, false);
  // Two entries remain from the three rows before the end: 0x6601 counts once and 0x6602 once.
  EXPECT_EQ(traits.getFlagsMap().size(), 2u);
  // The first row gives 0x3. Had the second one replaced it the result would be 0x5, and merged
  // flags would give 0x7.
  EXPECT_EQ(flagsOf(traits, 0x66010000), DESC_COMPUTED | DESC_OWN_STORE);
  EXPECT_EQ(traits.findComputer(0x6601), &PropAccessComputer::instance);
  EXPECT_EQ(traits.findComputer(0x6602), nullptr);
  EXPECT_EQ(traits.findComputer(0x6603), nullptr);
  EXPECT_TRUE(traits.isObjectProp(0x66100003));
  // This tag stands behind the end marker of the object list, so the search stops before reaching
  // it.
  EXPECT_FALSE(traits.isObjectProp(0x6611000D));
  // Tag 1 has id 0, which has a setter in the filled map. False shows that the map stays empty
  // when the setters are not asked for.
  EXPECT_FALSE(traits.hasSpecialSetter(0x00000001));

  const PropertySetTraits empty(nullptr, nullptr, true);
  EXPECT_TRUE(empty.getFlagsMap().empty());
  EXPECT_FALSE(empty.isObjectProp(0x00010000));
  EXPECT_TRUE(empty.hasSpecialSetter(0x662B0102));
}

TEST(PropertySetTraits, ConcurrentFirstRequestsGetOneObject) {
  // The vector gets its full size up front, and each thread writes only its own element, so the
  // threads need no lock among themselves.
  std::vector<const PropertySetTraits*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // With eight threads and i % 7, the first and the last both ask for code 0, and codes 2 and 3
  // share the message traits, so some objects are requested by two threads.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back(
        [&seen, i] { seen[i] = &PropertySetTraits::forObjectType(static_cast<std::uint32_t>(i % 7)); });
  // All threads are joined before the results are read, which makes their writes visible here.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], &PropertySetTraits::forObjectType(static_cast<std::uint32_t>(i % 7)));
}

}  // namespace
