/*
 * Checks entry identifiers from three sides: the bytes that building produces, the two ways of
 * parsing them, and reading one from an object's property. rawId makes identifiers whose length
 * and kind need not fit together, and expectRaised checks the code of a refusal and the place it
 * names. Many tests put a known value into an output beforehand, to show that a refusal or a
 * missing field leaves it alone. The property tests use a fake object whose answer is set by each
 * case and which records the tags it was asked for.
 */
#include "comsupport/EntryId.h"

#include <gtest/gtest.h>

#include <string>

#include "common/HResultException.h"
#include "comsupport/testing/FakeDbMapiProps.h"
#include "platform/hresults.h"

namespace {

// The two GUIDs differ so that a parser mixing up the store and object fields is caught.
const GUID kStore{0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
const GUID kObject{0xCAFEBABE, 0x0102, 0x0304, {1, 2, 3, 4, 5, 6, 7, 8}};

std::string bytesOf(const EntryId& id) { return id.bytes(); }

// A raw identifier of the given length whose kind field says kind.
std::string rawId(ULONG length, ULONG kind) {
  // Starts from a 40-byte folder identifier and cuts it or fills it up with 0x5A, so 44 bytes end
  // in four filler bytes where the child id would be.
  std::string bytes = EntryId::fromComponents(kStore, otFolder, kObject).bytes();
  bytes.resize(length, '\x5A');
  // Shorter results have no complete kind field, so the kind is ignored for them.
  if (length >= 24) {
    for (int i = 0; i < 4; ++i) bytes[20 + i] = static_cast<char>((kind >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// The message must contain both the place and the text. The default empty text is found in any
// message, so leaving it out checks just the code and the place. An exception of another type is
// not caught here and fails the test.
template <class Action>
void expectRaised(Action action, HRESULT hr, const wchar_t* where, const wchar_t* text = L"") {
  try {
    action();
    ADD_FAILURE() << "nothing raised";
  } catch (const HResultException& e) {
    EXPECT_EQ(e.getHResult(), hr);
    const std::wstring message = e.message();
    EXPECT_NE(message.find(where), std::wstring::npos) << message;
    EXPECT_NE(message.find(text), std::wstring::npos) << message;
  }
}

// Pins down the exact bytes, as clients hold identifiers and hand them back: a changed offset or
// byte order has to fail here even if building and parsing still agree.
TEST(EntryId, BuildsTheThreeLayouts) {
  const EntryId store = EntryId::fromComponents(kStore, otStore, kObject);
  ASSERT_EQ(store.size(), 24u);
  EXPECT_EQ(bytesOf(store).substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(bytesOf(store).substr(4, 16), std::string(reinterpret_cast<const char*>(&kStore), 16));
  // The kind of a store is 0, so its field cannot be told from the flags by value, only by its
  // place.
  EXPECT_EQ(bytesOf(store).substr(20, 4), std::string("\0\0\0\0", 4));

  EntryId recipient = EntryId::fromComponents(kStore, otRecipient, kObject);
  EXPECT_EQ(recipient.size(), 40u);
  const ULONG child = 0x01020304;
  recipient.setComponents(kStore, otRecipient, kObject, &child);
  ASSERT_EQ(recipient.size(), 44u);
  EXPECT_EQ(bytesOf(recipient).substr(20, 4), std::string("\x06\0\0\0", 4));
  EXPECT_EQ(bytesOf(recipient).substr(24, 16), std::string(reinterpret_cast<const char*>(&kObject), 16));
  // 0x01020304 is stored lowest byte first, at offset 40 right after the object GUID.
  EXPECT_EQ(bytesOf(recipient).substr(40), std::string("\x04\x03\x02\x01", 4));
  recipient.setComponents(kStore, otMessage, kObject, &child);
  EXPECT_EQ(recipient.size(), 40u);  // only recipients carry a child id
}

// Recipients are left out of the loop because fromComponents gives them 40 bytes, which this parse
// refuses; they are built below with a child id.
TEST(EntryId, MemberParseRoundTripsAndRefusesWrongSizes) {
  GUID object{}, store{};
  _ObjectType kind{};
  for (_ObjectType k : {otStore, otFolder, otMessage, otAssociatedMessage, otEmbeddedMessage, otAttachment}) {
    EntryId::fromComponents(kStore, k, kObject).getComponents(object, store, kind);
    EXPECT_EQ(kind, k);
    EXPECT_EQ(store, kStore);
    // The object GUID given for a store is dropped when building, and the parse answers with the
    // store GUID in its place.
    EXPECT_EQ(object, k == otStore ? kStore : kObject);
  }
  const ULONG child = 9;
  EntryId recipient;
  recipient.setComponents(kStore, otRecipient, kObject, &child);
  EXPECT_EQ(recipient.getChildId(), 9u);
  EXPECT_EQ(recipient.getObjectGuid(), kObject);
  ULONG out = 0;
  EXPECT_FALSE(EntryId::fromComponents(kStore, otFolder, kObject).getRecipientChildId(out));

  struct Case {
    std::string bytes;
    const wchar_t* text;
  };
  // Each text names the actual size, and the wanted one where there is one, which tells the three
  // size checks apart. The last two cases show that a recipient needs 44 bytes here and that no
  // other kind may have them.
  const Case cases[] = {
      {rawId(23, 0), L"EntryId too small: 23"},
      {rawId(40, otStore), L"Invalid size of store EntryId: 40 != 24"},
      {rawId(24, otFolder), L"Invalid size of EntryId: 24 != 40"},
      {rawId(40, otRecipient), L"Invalid size of EntryId: 40 != 44"},
      {rawId(44, otMessage), L"Invalid size of EntryId: 44 != 40"},
  };
  for (const Case& c : cases) {
    const EntryId id(c.bytes.data(), static_cast<ULONG>(c.bytes.size()));
    expectRaised([&] { id.getComponents(object, store, kind); }, MAPI_E_INVALID_ENTRYID, L"EntryId::getComponents",
                 c.text);
  }
  // The folder identifier parses without trouble; it is the kind that getChildId refuses.
  expectRaised([&] { EntryId::fromComponents(kStore, otFolder, kObject).getChildId(); }, MAPI_E_INVALID_ENTRYID,
               L"EntryId::getChildId", L"It is not EntryId of recipient");
}

// Four bytes are enough to construct from, though far too few to parse. Both constructors must
// give the same identifier for the same bytes.
TEST(EntryId, ConstructionRefusesShortOrMissingBytes) {
  EXPECT_TRUE(EntryId(nullptr, 0).empty());
  const BYTE bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(EntryId(SBinary{0, nullptr}).empty());
  EXPECT_TRUE(EntryId(SBinary{0, const_cast<BYTE*>(bytes)}).empty());
  EXPECT_EQ(EntryId(bytes, 4).size(), 4u);
  EXPECT_EQ(EntryId(bytes, 4), EntryId(SBinary{4, const_cast<BYTE*>(bytes)}));
  const BYTE other[4] = {1, 2, 3, 5};
  EXPECT_NE(EntryId(bytes, 4), EntryId(other, 4));
  const wchar_t* where = L"EntryId::EntryId";
  // A real pointer with length 0 is refused, unlike the SBinary above with count 0 and the same
  // pointer.
  expectRaised([&] { EntryId(bytes, 0); }, MAPI_E_INVALID_ENTRYID, where, L"EntryId constructor: size of buffer < 4");
  expectRaised([&] { EntryId(bytes, 3); }, MAPI_E_INVALID_ENTRYID, where, L"size of buffer < 4");
  // With both faults present the size is the one reported, so the pointer text needs a length of
  // at least 4, as in the next call.
  expectRaised([&] { EntryId(nullptr, 3); }, MAPI_E_INVALID_ENTRYID, where, L"size of buffer < 4");
  expectRaised([&] { EntryId(nullptr, 24); }, MAPI_E_INVALID_ENTRYID, where,
               L"EntryId constructor: ID pointer is NULL");
  expectRaised(
      [&] {
        EntryId(SBinary{2, const_cast<BYTE*>(bytes)});
      },
      MAPI_E_INVALID_ENTRYID, where, L"size of buffer < 4");
  expectRaised(
      [&] {
        EntryId(SBinary{24, nullptr});
      },
      MAPI_E_INVALID_ENTRYID, where, L"EntryId constructor: lpb is NULL");
}

// Length and kind must fit together: a 40-byte recipient passes, while a 44-byte message, a
// 40-byte embedded message and the unknown kind 99 do not. Lengths 0, 23 and 25 fail whatever the
// kind.
TEST(EntryId, RawChecksByLengthAndKind) {
  struct Case {
    ULONG length;
    ULONG kind;
    bool valid;
  };
  const Case cases[] = {
      {24, otStore, true},
      {24, otFolder, false},
      {40, otStore, false},
      {40, otFolder, true},
      {40, otMessage, true},
      {40, otAssociatedMessage, true},
      {40, otEmbeddedMessage, false},
      {40, otAttachment, true},
      {40, otRecipient, true},
      {44, otRecipient, true},
      {44, otMessage, false},
      {40, 99, false},
      {0, otStore, false},
      {25, otStore, false},
      {23, otStore, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, kind " << c.kind);
    const std::string bytes = rawId(c.length, c.kind);
    EXPECT_EQ(EntryId::isValidEntryId(c.length, bytes.data()), c.valid);
    // Starts as otUnknown, so the comparison below also proves that a refused identifier leaves
    // the output alone.
    _ObjectType kind = otUnknown;
    EXPECT_EQ(EntryId::getType(c.length, bytes.data(), kind, false), c.valid);
    EXPECT_EQ(kind, c.valid ? c.kind : otUnknown);
    if (!c.valid) {
      expectRaised([&] { EntryId::getType(c.length, bytes.data(), kind, true); }, MAPI_E_INVALID_ENTRYID,
                   L"EntryId::getType");
    }
  }
  // Nothing at all is simply not valid, whereas a null pointer claiming 24 bytes is a wrong
  // argument and raises.
  EXPECT_FALSE(EntryId::isValidEntryId(0, nullptr));
  expectRaised([] { EntryId::isValidEntryId(24, nullptr); }, E_INVALIDARG, L"EntryId::isValidEntryId");
}

// The static parse gives a null object GUID for a store where the member parse gives the store
// GUID, and getObjectGuid refuses a store outright.
TEST(EntryId, RawComponentsAndObjectGuid) {
  GUID store{}, object{};
  _ObjectType kind{};
  // 77 is there to be overwritten only when an identifier really carries a child id.
  ULONG child = 77;
  const EntryId storeId = EntryId::fromComponents(kStore, otStore, kObject);
  ASSERT_TRUE(EntryId::getComponents(storeId.size(), storeId.data(), store, kind, object, &child, true));
  EXPECT_EQ(store, kStore);
  EXPECT_EQ(object, GUID_NULL);
  expectRaised([&] { EntryId::getObjectGuid(storeId.size(), storeId.data()); }, E_INVALIDARG,
               L"EntryId::getObjectGuid");

  EntryId recipient = EntryId::fromComponents(kStore, otRecipient, kObject);
  ASSERT_TRUE(EntryId::getComponents(recipient.size(), recipient.data(), store, kind, object, &child, true));
  EXPECT_EQ(child, 77u);  // a 40-byte recipient has no child id to give
  const ULONG number = 3;
  recipient.setComponents(kStore, otRecipient, kObject, &number);
  ASSERT_TRUE(EntryId::getComponents(recipient.size(), recipient.data(), store, kind, object, &child, true));
  EXPECT_EQ(kind, otRecipient);
  EXPECT_EQ(object, kObject);
  EXPECT_EQ(child, 3u);
  EXPECT_EQ(EntryId::getObjectGuid(recipient.size(), recipient.data()), kObject);

  // An attachment identifier is valid but has no raw components; the member parse reads it.
  const EntryId attachment = EntryId::fromComponents(kStore, otAttachment, kObject);
  EXPECT_TRUE(EntryId::isValidEntryId(attachment.size(), attachment.data()));
  // Passing raise as false does not hold this refusal back, for the identifier is valid and the
  // flag covers invalid ones.
  expectRaised(
      [&] { EntryId::getComponents(attachment.size(), attachment.data(), store, kind, object, nullptr, false); },
      E_UNEXPECTED, L"EntryId::getComponents");
  expectRaised([&] { EntryId::getObjectGuid(attachment.size(), attachment.data()); }, E_UNEXPECTED,
               L"EntryId::getComponents");
  EXPECT_EQ(attachment.getObjectGuid(), kObject);

  // With raise off, a store-sized folder identifier gives false; getObjectGuid has no such switch
  // and raises from getType.
  const std::string invalid = rawId(24, otFolder);
  EXPECT_FALSE(EntryId::getComponents(24, invalid.data(), store, kind, object, nullptr, false));
  expectRaised([&] { EntryId::getObjectGuid(24, invalid.data()); }, MAPI_E_INVALID_ENTRYID, L"EntryId::getType");
}

class ReadEntryIdProp : public testing::Test {
 protected:
  // The value points into the fixture's own bytes, which each call replaces. So the value made
  // last is the one whose bytes may be read; earlier ones are good for their tag and type. A size
  // below 40 cuts the identifier short.
  SPropValue binaryValue(ULONG tag, ULONG size) {
    bytes = EntryId::fromComponents(kStore, otFolder, kObject).bytes();
    bytes.resize(size);
    return SPropValue{tag, 0, {.bin = SBinary{size, reinterpret_cast<BYTE*>(bytes.data())}}};
  }

  vesk::testing::FakeDbMapiProps object;
  std::string bytes;
  const ULONG tag = PR_ENTRYID;
};

TEST_F(ReadEntryIdProp, ReadsTheBinaryValue) {
  object.answer = {binaryValue(tag, 40)};
  EntryId id;
  EXPECT_EQ(readEntryIdProp(id, &object, tag), S_OK);
  EXPECT_EQ(id.bytes(), bytes);
  // One call asking for exactly one tag: the function must not ask again or for more than it
  // needs.
  ASSERT_EQ(object.askedTags.size(), 1u);
  EXPECT_EQ(object.askedTags[0], std::vector<ULONG>{tag});
}

TEST_F(ReadEntryIdProp, AnswersEveryOtherOutcomeWithItsCode) {
  // Keeps the property id and swaps the type, which is how an object answers that it cannot give a
  // property.
  SPropValue error{CHANGE_PROP_TYPE(tag, PT_ERROR), 0, {.err = MAPI_E_NOT_FOUND}};
  SPropValue wrongType{CHANGE_PROP_TYPE(tag, PT_LONG), 0, {.l = 5}};
  SPropValue otherProperty = binaryValue(PR_INSTANCE_KEY, 40);
  struct Case {
    HRESULT result;
    std::vector<SPropValue> answer;
    bool answerNull;
    HRESULT expected;
  };
  // In order: an error value gives its own code, a wrong type, a foreign property, two values,
  // none, no array at all, and a failed call whose code wins over the good value next to it.
  const Case cases[] = {
      {S_OK, {error}, false, MAPI_E_NOT_FOUND},
      {S_OK, {wrongType}, false, MAPI_E_INVALID_OBJECT},
      {S_OK, {otherProperty}, false, E_INVALIDARG},
      {S_OK, {binaryValue(tag, 40), binaryValue(tag, 40)}, false, E_INVALIDARG},
      {S_OK, {}, false, E_INVALIDARG},
      {S_OK, {}, true, E_INVALIDARG},
      {MAPI_E_CALL_FAILED, {binaryValue(tag, 40)}, false, MAPI_E_CALL_FAILED},
  };
  for (const Case& c : cases) {
    object.result = c.result;
    object.answer = c.answer;
    object.answerNull = c.answerNull;
    // Filled with 4 bytes beforehand, so a size still at 4 shows that no failing path assigned to
    // it.
    EntryId id(bytes.data(), 4);
    EXPECT_EQ(readEntryIdProp(id, &object, tag), c.expected);
    EXPECT_EQ(id.size(), 4u);  // left as it was
  }
  const size_t calls = object.askedTags.size();
  EntryId id;
  EXPECT_EQ(readEntryIdProp(id, &object, CHANGE_PROP_TYPE(tag, PT_LONG)), MAPI_E_UNEXPECTED_TYPE);
  // The unchanged number of calls shows that a tag of the wrong type is refused without asking the
  // object.
  EXPECT_EQ(object.askedTags.size(), calls);
  EXPECT_EQ(readEntryIdProp(id, nullptr, tag), E_INVALIDARG);
}

// Three bytes are below the constructor's minimum of 4, and its exception passes through
// readEntryIdProp instead of becoming a return code, so callers must be ready for both.
TEST_F(ReadEntryIdProp, MalformedIdentifierValuesAreRaised) {
  object.answer = {binaryValue(tag, 3)};
  EntryId id;
  expectRaised([&] { readEntryIdProp(id, &object, tag); }, MAPI_E_INVALID_ENTRYID, L"EntryId::EntryId",
               L"size of buffer < 4");
}

}  // namespace
