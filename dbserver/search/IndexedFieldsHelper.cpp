/*
 * Turns the properties of a message into the text of one index row. getIndexObjectQuery asks the
 * object for the indexed ids, makes each value into text with propValueToString or, for a body
 * that comes back as an error, through its stream, then escapes it and hands it to
 * IndexRowStatement. The id lists are compile-time constants that also decide the order of the
 * columns and of the properties asked for. The column names are built from them on first use and
 * kept.
 */
#include "dbserver/search/IndexedFieldsHelper.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/ErrorLocation.h"
#include "comsupport/MapiHolders.h"
#include "comsupport/StreamUtils.h"
#include "dbserver/search/FtsQuery.h"
#include "dbserver/search/IndexRowStatement.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Concat.h"
#include "platform/text/Utf.h"

namespace {

// The order here is the order of the inline columns in the index table and, after the
// property-table ids, of the ids asked for.
constexpr std::array<ULONG, 7> kInlineStringTags = {
    0x0037001F,  // PR_SUBJECT
    0x0E04001F,  // PR_DISPLAY_TO
    0x0E03001F,  // PR_DISPLAY_CC
    0x0C1F001F,  // PR_SENDER_EMAIL_ADDRESS
    0x0C1A001F,  // PR_SENDER_NAME
    0x0065001F,  // PR_SENT_REPRESENTING_EMAIL_ADDRESS
    0x0042001F,  // PR_SENT_REPRESENTING_NAME
};

// 0x0010, PR_DISPLAY_BCC, PR_BODY, PR_MESSAGE_CLASS.
constexpr std::array<std::uint16_t, 4> kPropertyTableIds = {0x0010, 0x0E02, 0x1000, 0x001A};

// Joins 4 property-table ids and 7 inline ids into 11. The three sizes must change together: one
// entry too many does not compile, one too few leaves an id 0 at the end.
constexpr std::array<std::uint16_t, 11> makeIndexedIds() {
  std::array<std::uint16_t, 11> ids{};
  std::size_t next = 0;
  for (std::uint16_t id : kPropertyTableIds) ids[next++] = id;
  for (ULONG tag : kInlineStringTags) ids[next++] = static_cast<std::uint16_t>(PROP_ID(tag));
  return ids;
}
constexpr std::array<std::uint16_t, 11> kIndexedIds = makeIndexedIds();

// Named-property ids, the company name and the postal address.
constexpr std::array<std::uint16_t, 8> kIndexBlockingIds = {0x8058, 0x8059, 0x805A, 0x8191,
                                                            0x8198, 0x819F, 0x3A16, 0x3A15};

// The last two characters in the source are one backslash, which makes fourteen members.
constexpr std::string_view kEscapeSet = "'!\"$()-/<@^|~\\";
static_assert(kEscapeSet.size() == 14);

// Whether a byte is in kEscapeSet, looked up once per byte of a text.
constexpr std::array<bool, 256> kEscaped = [] {
  // Indexed through unsigned char, because a UTF-8 byte from 0x80 up is negative where char is
  // signed.
  std::array<bool, 256> escaped{};
  for (const char c : kEscapeSet) escaped[static_cast<unsigned char>(c)] = true;
  return escaped;
}();

bool isEscaped(char c) { return kEscaped[static_cast<unsigned char>(c)]; }

constexpr ULONG kBodyId = 0x1000;
constexpr ULONG kBodyUnicodeTag = 0x1000001F;
constexpr const char* kValueWhere = "IndexedFieldsHelper::propValueToString";
constexpr const char* kQueryWhere = "IndexedFieldsHelper::getIndexObjectQuery";

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& ids, ULONG tag) noexcept {
  // The type half of the tag is dropped, so 0x0037001E and 0x0037001F both match id 0x0037.
  return std::find(ids.begin(), ids.end(), static_cast<std::uint16_t>(PROP_ID(tag))) != ids.end();
}

// The view is measured up to the first zero character, so text must not be null; callers check
// that first.
void appendUtf16(const WCHAR* text, std::string& out) { out += utf::utf16ToUtf8(std::u16string_view(text)); }

// A list's pointer and its elements must all be there.
template <class T>
void requireList(const T* list, ULONG count, const wchar_t* nullList, const char* nullElement) {
  // A null list raises even with a count of 0.
  if (list == nullptr) VESK_HERE(kValueWhere).raise(E_INVALIDARG, nullList);
  for (ULONG i = 0; i < count; ++i)
    if (list[i] == nullptr) VESK_HERE(kValueWhere).raiseFormatted(E_INVALIDARG, nullElement, i);
}

}  // namespace

const std::array<ULONG, 7>& IndexedFieldsHelper::getInlineStringTags() noexcept { return kInlineStringTags; }
const std::array<std::uint16_t, 4>& IndexedFieldsHelper::getPropertyTableIds() noexcept { return kPropertyTableIds; }
const std::array<std::uint16_t, 11>& IndexedFieldsHelper::getIndexedIds() noexcept { return kIndexedIds; }
const std::array<std::uint16_t, 8>& IndexedFieldsHelper::getIndexBlockingIds() noexcept { return kIndexBlockingIds; }
std::string_view IndexedFieldsHelper::getEscapeSet() noexcept { return kEscapeSet; }

// A function-local static is initialised once, also when several threads make the first call.
const std::vector<std::string>& IndexedFieldsHelper::getInlineColumnNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (ULONG tag : kInlineStringTags) result.push_back(inlineColumnName(tag));
    return result;
  }();
  return names;
}

const std::vector<IndexedFieldsHelper::Column>& IndexedFieldsHelper::getIndexColumns() {
  static const std::vector<Column> columns = [] {
    // Makes 2 id columns, 7 pairs for the inline tags and 4 pairs for the property-table ids, 24
    // in all, with the long column right after its short one.
    std::vector<Column> result = {{"object_id", "string"}, {"parent_id", "string"}};
    for (const std::string& name : getInlineColumnNames()) {
      result.push_back({name, "text"});
      result.push_back({"LONG_" + name, "text"});
    }
    for (std::uint16_t id : kPropertyTableIds) {
      // The id is printed in decimal: 0x1000 becomes p4096_string.
      result.push_back({vesk::text::concat("p", std::to_string(id), "_string"), "text"});
      result.push_back({vesk::text::concat("p", std::to_string(id), "_long_string"), "text"});
    }
    return result;
  }();
  return columns;
}

bool IndexedFieldsHelper::isIndexedProperty(const SPropValue& value) noexcept {
  return contains(kIndexedIds, value.ulPropTag);
}

bool IndexedFieldsHelper::isIndexBlockingProperty(const SPropValue& value) noexcept {
  return contains(kIndexBlockingIds, value.ulPropTag);
}

void IndexedFieldsHelper::propValueToString(const SPropValue& value, std::string& text) {
  // Cleared first because the list cases append to it, and so that an error leaves it empty.
  text.clear();
  const _PV& v = value.Value;
  // The type keeps its multi-value flag, which is why lists have cases of their own below.
  const ULONG type = PROP_TYPE(value.ulPropTag);
  switch (type) {
    case PT_STRING8:
      if (v.lpszA == nullptr)
        VESK_HERE(kValueWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL lpszA");
      // An 8-bit string ends at its first zero byte, whereas a binary is copied by its length and
      // may hold zeros.
      text = v.lpszA;
      return;
    case PT_UNICODE:
      if (v.lpszW == nullptr)
        VESK_HERE(kValueWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL lpszW");
      appendUtf16(v.lpszW, text);
      return;
    case PT_BINARY:
      if (v.bin.lpb == nullptr)
        VESK_HERE(kValueWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL bin.lpb");
      text.assign(reinterpret_cast<const char*>(v.bin.lpb), v.bin.cb);
      return;
    case PT_MV_STRING8:
      // The whole list is checked before any element is appended, so a null in the middle leaves
      // no partial text.
      requireList(v.MVszA.lppszA, v.MVszA.cValues, L"RES_CONTENT restriction contains NULL MVszA.lppszA",
                  "RES_CONTENT restriction contains NULL MVszA.lppszA[%u]");
      // No separator is put between elements: "one" and "two" become "onetwo".
      for (ULONG i = 0; i < v.MVszA.cValues; ++i) text += v.MVszA.lppszA[i];
      return;
    case PT_MV_UNICODE:
      requireList(v.MVszW.lppszW, v.MVszW.cValues, L"RES_CONTENT restriction contains NULL MVszW.lppszW",
                  "RES_CONTENT restriction contains NULL MVszW.lppszW[%u]");
      for (ULONG i = 0; i < v.MVszW.cValues; ++i) appendUtf16(v.MVszW.lppszW[i], text);
      return;
    case PT_MV_BINARY: {
      const SBinary* list = v.MVbin.lpbin;
      if (list == nullptr)
        VESK_HERE(kValueWhere).raise(E_INVALIDARG, L"RES_CONTENT restriction contains NULL MVbin.lpbin");
      for (ULONG i = 0; i < v.MVbin.cValues; ++i) {
        // The pointer must be there even for an element of length 0.
        if (list[i].lpb == nullptr)
          VESK_HERE(kValueWhere)
              .raiseFormatted(E_INVALIDARG, "RES_CONTENT restriction contains NULL MVbin.lpbin[%u].lpb", i);
        text.append(reinterpret_cast<const char*>(list[i].lpb), list[i].cb);
      }
      return;
    }
    default:
      VESK_HERE(kValueWhere)
          .raiseFormatted(MAPI_E_TOO_COMPLEX, "RES_CONTENT restriction supports only string types, got type=%04x",
                          static_cast<unsigned>(type));
  }
}

bool IndexedFieldsHelper::hasIndexWord(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit offsets, so a longer text is looked at only up to INT32_MAX bytes.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence, which must be ruled out before
    // the category lookup.
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return true;
  }
  return false;
}

void IndexedFieldsHelper::escapeText(std::string& text) {
  // A text without members stays as it is, with no second buffer.
  if (std::none_of(text.begin(), text.end(), isEscaped)) return;
  std::string escaped;
  // A first guess, not a limit: a text of nothing but backslashes grows to four times its size.
  escaped.reserve(text.size() * 2);
  appendEscaped(text, escaped);
  text.swap(escaped);
}

void IndexedFieldsHelper::appendEscaped(std::string_view text, std::string& out) {
  // Runs without a member of the escape set are copied whole.
  for (auto at = text.begin(); at != text.end();) {
    const auto marked = std::find_if(at, text.end(), isEscaped);
    out.append(at, marked);
    if (marked == text.end()) return;
    // Once the quoted literal is read, a dash arrives as \- and a backslash as \\, still marked
    // for the query level, while an apostrophe arrives bare.
    if (*marked == '\\')
      out += "\\\\\\";
    else if (*marked == '\'')
      out += '\\';
    else
      out += "\\\\";
    out += *marked;
    at = marked + 1;
  }
}

// The number returned counts bytes of the stream, not of the text, so a stream that begins with a
// zero character gives a nonzero result and an empty text.
ULONG IndexedFieldsHelper::readUnicodeStreamProperty(IndexedPropsSource& object, ULONG tag, std::string& text) {
  ComPtr<IUnknown> opened;
  if (FAILED(object.openProperty(tag, IID_IStream, 0, 0, opened.put())) || !opened) return 0;
  // The cast relies on the interface asked for above being IID_IStream.
  IStream* stream = static_cast<IStream*>(opened.get());
  const ULONG size = streamUtils::getStreamSize(stream);
  // Widened before the addition, and one byte longer than the stream, so the buffer has storage
  // even for an empty one.
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
  const ULONG read = streamUtils::readToBuffer(stream, buffer.data(), buffer.size(), false);
  if (read == 0) return 0;
  // The text ends at its first zero character, if it holds one.
  std::u16string wide(read / 2, u'\0');
  std::memcpy(wide.data(), buffer.data(), wide.size() * sizeof(char16_t));
  // Without a zero character find returns npos, and min keeps the full length.
  wide.resize(std::min(wide.size(), wide.find(u'\0')));
  text = utf::utf16ToUtf8(wide);
  return read;
}

void IndexedFieldsHelper::getIndexObjectQuery(const std::string& tableName, IndexedPropsSource& object,
                                              std::string& statement) {
  // Laid out as an SPropTagArray: one ULONG for the count, then two tags for each of the 11 ids,
  // 23 in all.
  std::vector<ULONG> storage(1 + 2 * kIndexedIds.size());
  auto* tags = reinterpret_cast<SPropTagArray*>(storage.data());
  tags->cValues = 0;
  for (std::uint16_t id : kIndexedIds) {
    // Each id is asked for as a single string and as a list, since the two forms go to different
    // columns.
    tags->aulPropTag[tags->cValues++] = PROP_TAG(PT_UNICODE, id);
    tags->aulPropTag[tags->cValues++] = PROP_TAG(PT_MV_UNICODE, id);
  }

  // The object version is the document id of the row, so a second REPLACE INTO for the same
  // version overwrites the first.
  IndexRowStatement row(tableName, object.getObjectVersion());
  ULONG count = 0;
  MapiBufferHolder<SPropValue> values(object.getFreeBuffer());
  object.getProps(*tags, &count, values.out());
  // A missing array is the failure here; an array with no usable values still gives a row with its
  // ids.
  if (!values) VESK_HERE(kQueryWhere).raise(MAPI_E_NOT_FOUND, L"Failed to get properties for indexing");

  // Whole tags, type included, so one property may fill both its short and its long column but
  // neither of them twice.
  std::vector<ULONG> written;
  auto isWritten = [&](ULONG tag) { return std::find(written.begin(), written.end(), tag) != written.end(); };
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& value = values.get()[i];
    ULONG tag = value.ulPropTag;
    std::string text;
    // A property that did not come back as a value has the type PT_ERROR and keeps its id. Just
    // the body gets a second try, through its stream. Both body tags can come back this way, and
    // isWritten stops the second from adding the column again.
    if (PROP_TYPE(tag) == PT_ERROR) {
      if (PROP_ID(tag) != kBodyId) continue;
      tag = kBodyUnicodeTag;
      if (isWritten(tag) || readUnicodeStreamProperty(object, tag, text) == 0) continue;
    } else {
      if (isWritten(tag)) continue;
      propValueToString(value, text);
    }
    // A list goes to the long column: 0x0010101F to p16_long_string, 0x0010001F to p16_string.
    const std::string column =
        (PROP_TYPE(tag) & MV_FLAG) != 0 ? ftsQuery::getLongFieldName(tag) : ftsQuery::getFieldName(tag);
    escapeText(text);
    row.addColumn(column, text);
    written.push_back(tag);
  }

  row.addColumn("object_id", object.getObjectGuid().toPlainString());
  // A parent that cannot be read stays all zeros in the row instead of stopping the indexing.
  GUID parent = GUID_NULL;
  object.getParentId(parent);
  row.addColumn("parent_id", Guid(parent).toPlainString());
  statement = row.finish();
}
