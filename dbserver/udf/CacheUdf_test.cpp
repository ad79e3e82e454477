/*
 * Calls the entry points directly with arguments built by hand in the engine's forms: result
 * buffers, descriptors, and blobs served by a callback that splits long segments. The cases
 * concentrate on the edges, such as null arguments, a length word larger than its buffer, matches
 * that cross segments and text cut at the size limit. A fake blob keeps its read position, so one
 * instance serves a single full read and each further match needs a fresh one.
 */
#include "dbserver/udf/CacheUdf.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A VARCHAR result buffer as the engine lays it out: a length word and the bytes.
struct Varying {
  // The 0xEE filler makes a length word or result byte that was never written show up as a wrong
  // value, which zeros could hide.
  explicit Varying(std::size_t capacity) : storage(sizeof(ISC_USHORT) + capacity + 8, 0xEE) {}
  PARAMVARY* get() { return reinterpret_cast<PARAMVARY*>(storage.data()); }
  std::string value() {
    const ISC_USHORT length = get()->vary_length;
    return std::string(reinterpret_cast<const char*>(storage.data()) + offsetof(PARAMVARY, vary_string), length);
  }
  std::vector<unsigned char> storage;
};

// A blob argument served from segments, as the engine's segment reader does.
struct FakeBlob {
  explicit FakeBlob(std::vector<std::string> parts) : segments(std::move(parts)) {
    callback.blob_get_segment = &FakeBlob::getSegment;
    // The callback holds this object's address, so a FakeBlob must stay where it was constructed;
    // a copy would still read through the first one.
    callback.blob_handle = this;
    for (const std::string& s : segments) callback.blob_total_length += static_cast<ISC_LONG>(s.size());
    callback.blob_number_segments = static_cast<ISC_LONG>(segments.size());
  }
  // Hands out the rest of the current segment, up to the size asked for. A segment of 70000 bytes
  // read in requests of 65535 gives 65535 bytes with status -1, then 4465 with status 1, and only
  // then does the next segment begin.
  static short getSegment(void* handle, ISC_UCHAR* buffer, ISC_USHORT size, ISC_USHORT* length) {
    auto* self = static_cast<FakeBlob*>(handle);
    if (self->next == self->segments.size()) {
      *length = 0;
      return 0;
    }
    const std::string& segment = self->segments[self->next];
    const std::size_t rest = segment.size() - self->offset;
    const std::size_t count = rest < size ? rest : size;
    std::memcpy(buffer, segment.data() + self->offset, count);
    *length = static_cast<ISC_USHORT>(count);
    self->offset += count;
    if (self->offset < segment.size()) return -1;
    ++self->next;
    self->offset = 0;
    return 1;
  }
  std::vector<std::string> segments;
  std::size_t next = 0;
  std::size_t offset = 0;
  blobcallback callback{};
};

// The header gives 7 as the byte length of \Qred\E and 1 for ignoring case.
const char* const kRedPattern = "7,1:\\Qred\\E";

TEST(CacheUdfEntry, ResultsWrittenIntoArguments) {
  const ISC_INT64 number = 258;
  // The zeros before the last GUID byte show that copying does not stop at the first zero; the
  // 17th byte is the string's terminator.
  const ISC_UCHAR guid[17] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0};
  Varying key(22);
  ASSERT_EQ(CacheUdf_create_xid_key(&number, guid, key.get()), key.get());
  // The key is the 16 GUID bytes followed by the number in six bytes, highest first, so 258 ends
  // it with 01 02.
  EXPECT_EQ(key.value(), std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xAB\0\0\0\0\x01\x02", 22));

  const short length = 3;
  Varying bytes(8);
  ASSERT_EQ(CacheUdf_number_as_b_string(&number, &length, bytes.get()), bytes.get());
  EXPECT_EQ(bytes.value(), std::string("\0\x01\x02", 3));

  Varying prefix(1020 * 4);
  ASSERT_EQ(CacheUdf_subject_get_prefix("RE: hello", prefix.get()), prefix.get());
  EXPECT_EQ(prefix.value(), "RE: ");
  // The buffer still holds the previous prefix, so this passes only if the length word is
  // rewritten to 0.
  CacheUdf_subject_get_prefix(nullptr, prefix.get());
  EXPECT_EQ(prefix.value(), "");

  ISC_UCHAR first[16] = {}, second[16] = {};
  ASSERT_EQ(CacheUdf_create_guid(first), first);
  CacheUdf_create_guid(second);
  EXPECT_NE(std::memcmp(first, second, 16), 0);
  // The third GUID field is stored low byte first, which puts the version in the upper half of
  // byte 7; 4 marks a random GUID.
  EXPECT_EQ(first[7] >> 4, 4);
}

TEST(CacheUdfEntry, FileTimeDescriptor) {
  ISC_INT64 slot = 0;
  PARAMDSC result{};
  result.dsc_dtype = dtype_int64;
  result.dsc_length = sizeof slot;
  // The slot starts out null so that the check below proves the flag was cleared.
  result.dsc_flags = DSC_null;
  result.dsc_address = reinterpret_cast<ISC_UCHAR*>(&slot);
  ASSERT_EQ(CacheUdf_getFileTimeNow(&result), &result);
  EXPECT_GT(slot, 130000000000000000LL);  // after the year 2012
  EXPECT_EQ(result.dsc_flags & DSC_null, 0);

  // A descriptor of another type is left alone.
  ISC_LONG small = 7;
  // The slot here has only four bytes, so writing a file time would run past it.
  PARAMDSC other{};
  other.dsc_dtype = dtype_long;
  other.dsc_length = sizeof small;
  other.dsc_address = reinterpret_cast<ISC_UCHAR*>(&small);
  CacheUdf_getFileTimeNow(&other);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(CacheUdf_getFileTimeNow(nullptr), nullptr);
}

TEST(CacheUdfEntry, BinaryLengthFromDescriptor) {
  unsigned char varying[2 + 255] = {};
  const ISC_USHORT five = 5;
  std::memcpy(varying, &five, sizeof five);
  unsigned char text[16] = {};
  char cstring[8] = "abc";

  struct Case {
    ISC_UCHAR type;
    ISC_USHORT length;
    ISC_USHORT flags;
    unsigned char* address;
    ISC_LONG expected;
  };
  // The full VARCHAR length of 257 is the two-byte length word plus 255 bytes of data.
  const Case cases[] = {
      {dtype_varying, 257, 0, varying, 5},
      {dtype_varying, 4, 0, varying, 2},  // a length word beyond the buffer is cut to it
      {dtype_text, 16, 0, text, 16},
      {dtype_cstring, 8, 0, reinterpret_cast<unsigned char*>(cstring), 3},
      {dtype_varying, 257, DSC_null, varying, 0},
      {dtype_varying, 257, 0, nullptr, 0},
      {dtype_long, 4, 0, text, 0},
  };
  for (const Case& c : cases) {
    PARAMDSC value{};
    value.dsc_dtype = c.type;
    value.dsc_length = c.length;
    value.dsc_flags = c.flags;
    value.dsc_address = c.address;
    EXPECT_EQ(CacheUdf_binstrlen(&value), c.expected) << int(c.type) << " " << c.length;
  }
  EXPECT_EQ(CacheUdf_binstrlen(nullptr), 0);
}

TEST(CacheUdfEntry, BlobArguments) {
  // The word lies across the first two segments and in capitals, so a match needs the segments
  // joined and case ignored. The total is 3 + 6 + 70000 = 70009.
  FakeBlob blob({"a R", "ED car", std::string(70000, 'x')});
  EXPECT_EQ(CacheUdf_bloblen(&blob.callback), 70009);
  EXPECT_EQ(CacheUdf_blob_matches(&blob.callback, kRedPattern), 1);

  // The first segment takes two reads, so the word is found only if reading goes on after a
  // partial segment.
  FakeBlob tail({std::string(70000, 'x'), "red"});
  EXPECT_EQ(CacheUdf_blob_matches(&tail.callback, kRedPattern), 1);

  // Only the first 8 MiB are searched; a character cut at that limit is dropped.
  const std::size_t limit = 8 * 1024 * 1024;
  FakeBlob beyond({std::string(limit, 'x'), "red"});
  EXPECT_EQ(CacheUdf_blob_matches(&beyond.callback, kRedPattern), 0);
  // 3 + (limit - 4) bytes leave room for one more, so only the first byte of the two-byte
  // character is read. If it were kept, the text would be invalid UTF-8 and the match would be
  // lost.
  FakeBlob cut({"red", std::string(limit - 4, 'x'), "\xC3\xA9"});
  EXPECT_EQ(CacheUdf_blob_matches(&cut.callback, kRedPattern), 1);

  FakeBlob other({"blue"});
  EXPECT_EQ(CacheUdf_blob_matches(&other.callback, kRedPattern), 0);

  blobcallback null{};
  EXPECT_EQ(CacheUdf_bloblen(&null), 0);
  // The empty expression matches any valid text, so a 0 here comes from the blob being null and
  // not from the search.
  EXPECT_EQ(CacheUdf_blob_matches(&null, "0,0:"), 0);
  EXPECT_EQ(CacheUdf_blob_matches(nullptr, "0,0:"), 0);
  FakeBlob any({"x"});
  EXPECT_EQ(CacheUdf_blob_matches(&any.callback, nullptr), 0);
}

TEST(CacheUdfEntry, PropertyMatchesPrefersTheLongValue) {
  blobcallback null{};
  EXPECT_EQ(CacheUdf_property_matches("red", &null, kRedPattern), 1);
  FakeBlob longValue({"a blue car"});
  // The short text would match, so the 0 shows that it is not consulted once a blob is present.
  EXPECT_EQ(CacheUdf_property_matches("red", &longValue.callback, kRedPattern), 0);
  FakeBlob longRed({"a red car"});
  EXPECT_EQ(CacheUdf_property_matches(nullptr, &longRed.callback, kRedPattern), 1);
  EXPECT_EQ(CacheUdf_property_matches(nullptr, &null, "0,0:"), 0);
  EXPECT_EQ(CacheUdf_string_matches(nullptr, "0,0:"), 0);
  EXPECT_EQ(CacheUdf_string_matches("red", nullptr), 0);
  EXPECT_EQ(CacheUdf_string_matches("", "0,0:"), 1);
}

TEST(CacheUdfEntry, RowAfterAGivenUpSearchStillMatches) {
  // The length is hexadecimal: b stands for the 11 bytes of the expression. Its nested repeats can
  // divide a run of a's in very many ways, and each fails when no c follows.
  const char* const hostile = "b,0:(a+)+(a+)+c";
  const std::string almost = std::string(2000, 'a') + "b";
  EXPECT_EQ(CacheUdf_string_matches(almost.c_str(), hostile), 0);
  // The same pattern is reused from the thread's compiled entry, so this fails if the search
  // before it left a mark there.
  EXPECT_EQ(CacheUdf_string_matches("aac", hostile), 1);
  FakeBlob blob({almost});
  EXPECT_EQ(CacheUdf_blob_matches(&blob.callback, hostile), 0);
  FakeBlob matching({"xx", "aac"});
  EXPECT_EQ(CacheUdf_property_matches("", &matching.callback, hostile), 1);
}

TEST(CacheUdfEntry, ScalarsByReference) {
  const ISC_LONG seven = 7, two = 2;
  EXPECT_EQ(CacheUdf_bin_xand(&seven, &two), 5);
  EXPECT_EQ(CacheUdf_bin_xand(nullptr, &two), 0);
  // The two bytes C3 A9 form one character of one UTF-16 unit, so three bytes count as 2.
  EXPECT_EQ(CacheUdf_mbstrlen("h\xC3\xA9"), 2);
  EXPECT_EQ(CacheUdf_mbstrlen(nullptr), 0);
  const ISC_LONG props = 5, moved = 3;
  // The property changes fill the low bits, the move value starts at bit 31 and the new flag sets
  // bit 61.
  EXPECT_EQ(CacheUdf_changes_combine(&props, &moved, "T", "F"), (ISC_INT64{1} << 61) | (ISC_INT64{3} << 31) | 5);
  EXPECT_EQ(CacheUdf_changes_combine(nullptr, nullptr, nullptr, nullptr), 0);
  const ISC_INT64 big = 0x100000002LL, order = 2;
  EXPECT_EQ(CacheUdf_lower_part(&big), 2);
  // Order 2 becomes the version 2 shifted left by 32 bits.
  EXPECT_EQ(CacheUdf_order_to_version(&order), 0x200000000LL);
}

}  // namespace
