// The writer of flattened search criteria: one traversal, run once to count the bytes
// and once to write them. Both passes meet the pointers in the same order, so they take
// the same repeat decisions and the size matches what is written.

#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/SearchCriteriaItems.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using searchCriteriaItems::Item;
using searchCriteriaItems::Kind;
using searchCriteriaItems::Use;

// Counts bytes.
class SizeSink {
 public:
  // Counts in 64 bits, so getSize can still see a total that a ULONG would have wrapped.
  void put32(ULONG) { count_ += 4; }
  void putBytes(const void*, std::uint64_t size) { count_ += size; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// Writes bytes at a cursor.
class WriteSink {
 public:
  explicit WriteSink(BYTE* cursor) : cursor_(cursor) {}
  // Writes the low byte first, the order get32 in the reader expects, and by memcpy because
  // strings can leave the cursor unaligned. The sink holds no end: the buffer must have the size
  // getSize gave.
  void put32(ULONG value) {
    const BYTE bytes[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    std::memcpy(cursor_, bytes, 4);
    cursor_ += 4;
  }
  void putBytes(const void* data, std::uint64_t size) {
    if (size != 0) std::memcpy(cursor_, data, size);
    cursor_ += size;
  }
  BYTE* cursor() const { return cursor_; }

 private:
  BYTE* cursor_;
};

// Some callers use only the check: a count whose array the reader would refuse to allocate is
// refused here as well.
std::uint64_t byteSize(ULONG count, std::uint64_t elementSize) {
  const std::uint64_t size = std::uint64_t(count) * elementSize;
  if (size > std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
  return size;
}

// Each pass needs its own Flattener, because the indexes are handed out from items_: a table left
// from counting would turn everything into repeats.
template <class Sink>
class Flattener {
 public:
  explicit Flattener(Sink& sink) : sink_(sink) {}

  // A null record writes the single index 0 and no fields. Otherwise the fields go out in the
  // order the reader takes them: restriction, folder count, folder ids, state.
  void criteria(const SearchCriteria* record) {
    if (!pointer(record, Kind::record, Use::structure, 1)) return;
    restrictions(record->restriction, 1, 0);
    sink_.put32(record->folderCount);
    if (record->folderCount != 0) {
      const std::uint64_t size = byteSize(record->folderCount, sizeof(GUID));
      if (pointer(record->folderIds, Kind::bytes, Use::bytes, size)) sink_.putBytes(record->folderIds, size);
    }
    sink_.put32(record->searchState);
    finish(record);
  }

 private:
  // Writes the index of p; true when p is new and its body must follow.
  bool pointer(const void* p, Kind kind, Use use, std::uint64_t extent) {
    if (p == nullptr) {
      sink_.put32(0);
      return false;
    }
    const auto found = items_.find(p);
    if (found != items_.end()) {
      // Repeats are found by address alone, so the kind and extent have to be checked: an array
      // and its first element share an address, and so does a structure met again inside itself.
      if (!searchCriteriaItems::fits(found->second.item, kind, use, extent)) SearchFolderErrorHandler::invalidData();
      sink_.put32(found->second.index);
      return false;
    }
    // Starts at 1, as 0 means null: the record gets 1 and its restriction array 2.
    const ULONG index = ULONG(items_.size() + 1);
    // Entered before the body is written, so that a pointer back into an unfinished structure
    // finds an item whose complete flag is false.
    items_.emplace(p, Entry{index, Item{kind, extent, p, kind == Kind::bytes}});
    sink_.put32(index);
    return true;
  }

  void finish(const void* p) { items_.at(p).item.complete = true; }

  // Only the address of the array is entered, not those of its later elements. A pointer to the
  // second element is therefore new, and that element is written again under its own index.
  void restrictions(const SRestriction* array, ULONG count, unsigned depth) {
    if (!pointer(array, Kind::restrictions, Use::structure, count)) return;
    for (ULONG i = 0; i < count; ++i) restriction(array[i], depth + 1);
    finish(array);
  }

  void propValues(const SPropValue* array, ULONG count) {
    if (!pointer(array, Kind::propValues, Use::structure, count)) return;
    for (ULONG i = 0; i < count; ++i) propValue(array[i]);
    finish(array);
  }

  void restriction(const SRestriction& r, unsigned depth) {
    // Depth counts restriction levels from 1 and limits the recursion, so too deep a tree is
    // refused while its bytes are being counted.
    if (depth > searchCriteriaItems::kMaxDepth) SearchFolderErrorHandler::invalidData();
    sink_.put32(r.rt);
    switch (r.rt) {
      case RES_AND:
      case RES_OR:
        sink_.put32(r.res.resAnd.cRes);
        if (r.res.resAnd.cRes != 0) {
          // Called for its check only; the array is written element by element.
          byteSize(r.res.resAnd.cRes, sizeof(SRestriction));
          restrictions(r.res.resAnd.lpRes, r.res.resAnd.cRes, depth);
        }
        break;
      case RES_NOT:
      case RES_SUBRESTRICTION:
      case RES_COUNT:
        sink_.put32(r.res.resNot.ulReserved);
        restrictions(r.res.resNot.lpRes, 1, depth);
        break;
      case RES_CONTENT:
      case RES_PROPERTY:
        sink_.put32(r.res.resContent.ulFuzzyLevel);
        sink_.put32(r.res.resContent.ulPropTag);
        propValues(r.res.resContent.lpProp, 1);
        break;
      case RES_COMPAREPROPS:
      case RES_BITMASK:
      case RES_SIZE:
      case RES_EXIST:
        sink_.put32(r.res.resCompareProps.relop);
        sink_.put32(r.res.resCompareProps.ulPropTag1);
        sink_.put32(r.res.resCompareProps.ulPropTag2);
        break;
      case RES_COMMENT:
      case RES_ANNOTATION:
        sink_.put32(r.res.resComment.cValues);
        // Written even when the value count is 0, while the index of the values is left out then.
        restrictions(r.res.resComment.lpRes, 1, depth);
        if (r.res.resComment.cValues != 0) {
          byteSize(r.res.resComment.cValues, sizeof(SPropValue));
          propValues(r.res.resComment.lpProp, r.res.resComment.cValues);
        }
        break;
      default: SearchFolderErrorHandler::invalidData();
    }
  }

  void string8(const char* text) {
    if (text == nullptr) {
      sink_.put32(0);
      return;
    }
    const std::uint64_t length = std::strlen(text);
    // The limit itself is refused too, since the terminator in the extent would pass 32 bits.
    if (length >= std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
    // The extent counts the terminator, matching the block the reader makes, though only the
    // characters are written: "shared" has extent 7 and writes 6 bytes.
    if (!pointer(text, Kind::bytes, Use::string8, length + 1)) return;
    sink_.put32(ULONG(length));
    sink_.putBytes(text, length);
  }

  void unicode(const WCHAR* text) {
    if (text == nullptr) {
      sink_.put32(0);
      return;
    }
    const std::uint64_t length = std::char_traits<WCHAR>::length(text);
    if (length >= std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
    // Units are two bytes: u"wid" has extent 8, length 3 and 6 bytes of text.
    if (!pointer(text, Kind::bytes, Use::unicode, (length + 1) * 2)) return;
    sink_.put32(ULONG(length));
    sink_.putBytes(text, length * 2);
  }

  void binary(const SBinary& value) {
    sink_.put32(value.cb);
    // An empty binary loses its pointer and reads back as null, while a count of 3 over a null
    // pointer is written as 3 and 0.
    if (value.cb != 0 && pointer(value.lpb, Kind::bytes, Use::bytes, value.cb)) sink_.putBytes(value.lpb, value.cb);
  }

  // A multi-valued array of fixed-size elements.
  void fixedArray(ULONG count, const void* data, std::uint64_t elementSize) {
    sink_.put32(count);
    if (count == 0) return;
    // Three 2-byte elements give 14 bytes when new: count, index and 6 of data. A repeat takes
    // only the first 8.
    const std::uint64_t size = byteSize(count, elementSize);
    if (pointer(data, Kind::bytes, Use::bytes, size)) sink_.putBytes(data, size);
  }

  void propValue(const SPropValue& value) {
    sink_.put32(value.ulPropTag);
    const _PV& v = value.Value;
    switch (PROP_TYPE(value.ulPropTag)) {
      case PT_I2:
      case PT_BOOLEAN: {
        // Made unsigned first, so -2 is written as FE FF.
        const std::uint16_t bits = std::uint16_t(v.i);
        const BYTE bytes[2] = {BYTE(bits), BYTE(bits >> 8)};
        sink_.putBytes(bytes, 2);
        break;
      }
      case PT_UNSPECIFIED:
      case PT_NULL:
      case PT_LONG:
      case PT_R4:
      case PT_ERROR:
      case PT_OBJECT: sink_.put32(v.ul); break;
      case PT_DOUBLE:
      case PT_CURRENCY:
      case PT_APPTIME:
      case PT_I8:
      case PT_SYSTIME: sink_.putBytes(&v.li, 8); break;
      case PT_STRING8: string8(v.lpszA); break;
      case PT_UNICODE: unicode(v.lpszW); break;
      case PT_CLSID:
        if (pointer(v.lpguid, Kind::bytes, Use::bytes, sizeof(GUID))) sink_.putBytes(v.lpguid, sizeof(GUID));
        break;
      case PT_BINARY: binary(v.bin); break;
      case PT_MV_I2: fixedArray(v.MVi.cValues, v.MVi.lpi, 2); break;
      case PT_MV_LONG:
      case PT_MV_R4: fixedArray(v.MVl.cValues, v.MVl.lpl, 4); break;
      case PT_MV_DOUBLE:
      case PT_MV_CURRENCY:
      case PT_MV_APPTIME:
      case PT_MV_I8:
      case PT_MV_SYSTIME: fixedArray(v.MVli.cValues, v.MVli.lpli, 8); break;
      case PT_MV_CLSID: fixedArray(v.MVguid.cValues, v.MVguid.lpguid, sizeof(GUID)); break;
      case PT_MV_STRING8:
        sink_.put32(v.MVszA.cValues);
        if (v.MVszA.cValues != 0) {
          byteSize(v.MVszA.cValues, sizeof(LPSTR));
          // The strings share items_ with everything else: in an array of text, empty, text the
          // third entry is only an index.
          if (pointer(v.MVszA.lppszA, Kind::string8Pointers, Use::structure, v.MVszA.cValues)) {
            for (ULONG i = 0; i < v.MVszA.cValues; ++i) string8(v.MVszA.lppszA[i]);
            finish(v.MVszA.lppszA);
          }
        }
        break;
      case PT_MV_UNICODE:
        sink_.put32(v.MVszW.cValues);
        if (v.MVszW.cValues != 0) {
          byteSize(v.MVszW.cValues, sizeof(LPWSTR));
          if (pointer(v.MVszW.lppszW, Kind::unicodePointers, Use::structure, v.MVszW.cValues)) {
            for (ULONG i = 0; i < v.MVszW.cValues; ++i) unicode(v.MVszW.lppszW[i]);
            finish(v.MVszW.lppszW);
          }
        }
        break;
      case PT_MV_BINARY:
        sink_.put32(v.MVbin.cValues);
        if (v.MVbin.cValues != 0) {
          byteSize(v.MVbin.cValues, sizeof(SBinary));
          // Each entry is a size followed, if not 0, by an index, so several entries of one array
          // can refer to the same bytes.
          if (pointer(v.MVbin.lpbin, Kind::binaries, Use::structure, v.MVbin.cValues)) {
            for (ULONG i = 0; i < v.MVbin.cValues; ++i) binary(v.MVbin.lpbin[i]);
            finish(v.MVbin.lpbin);
          }
        }
        break;
      default: SearchFolderErrorHandler::invalidData();
    }
  }

  struct Entry {
    ULONG index;
    Item item;
  };

  Sink& sink_;
  std::unordered_map<const void*, Entry> items_;  // the pointer table without its null entry
};

// Runs body, turning failures other than HResultException into the raisers' codes.
template <class Body>
auto guarded(Body body) {
  try {
    return body();
  } catch (const HResultException&) {
    throw;
  } catch (const std::bad_alloc&) {
    SearchFolderErrorHandler::noMemory();
  } catch (const std::exception&) {
    SearchFolderErrorHandler::invalidData();
  }
}

}  // namespace

namespace SearchCriteriaWriter {

ULONG getSize(const SearchCriteria* criteria) {
  return guarded([&] {
    SizeSink sink;
    Flattener<SizeSink>(sink).criteria(criteria);
    // The 4 is the length field that write puts in front: a null record takes 8 bytes in all.
    const std::uint64_t total = sink.count() + 4;
    if (total > std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
    return ULONG(total);
  });
}

BYTE* write(BYTE* buffer, const SearchCriteria* criteria) {
  return guarded([&] {
    if (buffer == nullptr) SearchFolderErrorHandler::badMemory();
    // The first four bytes are left for the length, known only once the body is written. A refusal
    // on the way leaves them untouched.
    WriteSink sink(buffer + 4);
    Flattener<WriteSink>(sink).criteria(criteria);
    // Excludes the field itself: 56 bytes written give a length of 52.
    const std::uint64_t length = std::uint64_t(sink.cursor() - buffer) - 4;
    if (length > std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
    WriteSink(buffer).put32(ULONG(length));
    return sink.cursor();
  });
}

}  // namespace SearchCriteriaWriter
