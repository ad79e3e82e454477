// The reader of flattened search criteria. Every block of a read is one chain rooted at
// the record; a failed read frees the chain. Every read of the blob is checked against
// its byte count, and every index is taken only as the kind of item it was read as.

#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "comsupport/MapiAlloc.h"
#include "dbserver/search/SearchCriteria.h"
#include "dbserver/search/SearchCriteriaItems.h"
#include "platform/mapi/MapiConstants.h"

namespace {

using searchCriteriaItems::Item;
using searchCriteriaItems::Kind;
using searchCriteriaItems::Use;

// Multiplies in 64 bits, so a 32-bit count times a structure size can't wrap, and refuses a
// product that a ULONG can't hold.
std::uint64_t byteSize(ULONG count, std::uint64_t elementSize) {
  const std::uint64_t size = std::uint64_t(count) * elementSize;
  if (size > std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
  return size;
}

class Unflattener {
 public:
  Unflattener(const BYTE* bytes, ULONG size) : cursor_(bytes), end_(bytes + size) {}
  Unflattener(const Unflattener&) = delete;
  Unflattener& operator=(const Unflattener&) = delete;
  // Runs while a failed read unwinds; freeing the root also frees the blocks joined to it by
  // allocateMore. After release root_ is null and nothing is freed.
  ~Unflattener() {
    if (root_ != nullptr) MapiAlloc::taskMemoryFunctions().freeBuffer(root_);
  }

  SearchCriteria* criteria() {
    get32();  // the length field, not used
    SearchCriteria* record = nullptr;
    // Index 0 here stands for a null record: the read then succeeds with a null result and takes
    // no further fields.
    if (!pointer(record, Kind::record, Use::structure, 1, sizeof(SearchCriteria), 0)) return record;
    const ULONG index = lastIndex_;
    restrictions(record->restriction, 1, 0);
    record->folderCount = get32();
    if (record->folderCount != 0) {
      const std::uint64_t size = byteSize(record->folderCount, sizeof(GUID));
      if (pointer(record->folderIds, Kind::bytes, Use::bytes, size, size, size)) getBytes(record->folderIds, size);
    }
    record->searchState = get32();
    finish(index);
    return record;
  }

  // Hands the chain to the caller.
  void release() { root_ = nullptr; }
  const BYTE* cursor() const { return cursor_; }

 private:
  // Compares sizes instead of adding to the cursor, so a huge size can't overflow a pointer. The
  // cursor moves only past checked bytes.
  void need(std::uint64_t size) const {
    if (size > std::uint64_t(end_ - cursor_)) SearchFolderErrorHandler::badMemory();
  }

  ULONG get32() {
    need(4);
    // Assembled byte by byte, which needs no alignment: strings can leave the cursor at an odd
    // offset. The bytes 1F 00 37 00 give 0x0037001F.
    const ULONG value = ULONG(cursor_[0]) | ULONG(cursor_[1]) << 8 | ULONG(cursor_[2]) << 16 | ULONG(cursor_[3]) << 24;
    cursor_ += 4;
    return value;
  }

  void getBytes(void* out, std::uint64_t size) {
    need(size);
    if (size != 0) std::memcpy(out, cursor_, size);
    cursor_ += size;
  }

  void* allocate(std::uint64_t size) {
    if (size > std::numeric_limits<ULONG>::max()) SearchFolderErrorHandler::invalidData();
    const MapiAllocFunctions& alloc = MapiAlloc::taskMemoryFunctions();
    void* block = nullptr;
    const HRESULT hr =
        root_ == nullptr ? alloc.allocateBuffer(ULONG(size), &block) : alloc.allocateMore(ULONG(size), root_, &block);
    if (FAILED(hr) || block == nullptr) SearchFolderErrorHandler::noMemory();
    // The first block made is the record's, so later ones are linked to it and live as long as it
    // does.
    if (root_ == nullptr) root_ = block;
    // The readers rely on the zero fill: it leaves skipped pointers null and supplies the
    // terminator that text doesn't copy.
    std::memset(block, 0, size);
    return block;
  }

  // Out of a known index: out becomes its item (null for 0) and false is answered; a
  // new index answers true and leaves out alone.
  template <class T>
  bool known(ULONG index, T*& out, Kind kind, Use use, std::uint64_t extent) {
    if (index == 0) {
      out = nullptr;
      return false;
    }
    const auto found = items_.find(index);
    if (found == items_.end()) return true;
    // The stored kind, extent and complete flag are what a repeated use is judged by; the tests
    // expect a restriction that points at itself to be refused here.
    if (!searchCriteriaItems::fits(found->second, kind, use, extent)) SearchFolderErrorHandler::invalidData();
    out = static_cast<T*>(const_cast<void*>(found->second.data));
    return false;
  }

  // A zeroed block of allocation bytes for the new item of index.
  template <class T>
  T* create(ULONG index, Kind kind, std::uint64_t extent, std::uint64_t allocation) {
    void* block = allocate(allocation);
    // The block is already in the chain when the map grows, so a bad_alloc here still frees it
    // with the root. Bytes record their allocated size, so the string "ab" counts as 3, and are
    // complete at once; structures record their element count and wait for finish.
    items_.emplace(index, Item{kind, kind == Kind::bytes ? allocation : extent, block, kind == Kind::bytes});
    return static_cast<T*>(block);
  }

  // Reads an index into out; true when the item is new: then a block of allocation bytes
  // was made for it, after checking that minimum bytes of the blob follow for its body.
  template <class T>
  bool pointer(T*& out, Kind kind, Use use, std::uint64_t extent, std::uint64_t allocation, std::uint64_t minimum) {
    lastIndex_ = get32();
    if (!known(lastIndex_, out, kind, use, extent)) return false;
    // Checked before allocating, so a huge count with little behind it costs no memory: 0x07FFFFFF
    // restrictions at 4 bytes each need 536,870,908 bytes to follow.
    need(minimum);
    out = create<T>(lastIndex_, kind, extent, allocation);
    return true;
  }

  // Called after the last element is read, so that a reference from inside the item's own body
  // still finds it incomplete.
  void finish(ULONG index) { items_.at(index).complete = true; }

  void restrictions(SRestriction*& out, ULONG count, unsigned depth) {
    // Four bytes per element is the least a body can take, since each restriction starts with its
    // 32-bit type.
    if (!pointer(out, Kind::restrictions, Use::structure, count, byteSize(count, sizeof(SRestriction)),
                 std::uint64_t(count) * 4)) {
      return;
    }
    // The loop below reads further indexes into lastIndex_, so this one is saved for finish.
    const ULONG index = lastIndex_;
    for (ULONG i = 0; i < count; ++i) restriction(out[i], depth + 1);
    finish(index);
  }

  // Takes no depth: a property value never leads back to a restriction, so the nesting under it is
  // limited by the types themselves.
  void propValues(SPropValue*& out, ULONG count) {
    if (!pointer(out, Kind::propValues, Use::structure, count, byteSize(count, sizeof(SPropValue)),
                 std::uint64_t(count) * 4)) {
      return;
    }
    const ULONG index = lastIndex_;
    for (ULONG i = 0; i < count; ++i) propValue(out[i]);
    finish(index);
  }

  void restriction(SRestriction& r, unsigned depth) {
    // The top restriction has depth 1 and each nested array adds one; the check bounds the
    // recursion before this level's type is read.
    if (depth > searchCriteriaItems::kMaxDepth) SearchFolderErrorHandler::invalidData();
    r.rt = get32();
    switch (r.rt) {
      case RES_AND:
      case RES_OR:
        r.res.resAnd.cRes = get32();
        if (r.res.resAnd.cRes != 0) restrictions(r.res.resAnd.lpRes, r.res.resAnd.cRes, depth);
        break;
      // These three share one layout, a 32-bit word and a restriction pointer, so resNot serves
      // for all of them.
      case RES_NOT:
      case RES_SUBRESTRICTION:
      case RES_COUNT:
        r.res.resNot.ulReserved = get32();
        restrictions(r.res.resNot.lpRes, 1, depth);
        break;
      case RES_CONTENT:
      case RES_PROPERTY:
        r.res.resContent.ulFuzzyLevel = get32();
        r.res.resContent.ulPropTag = get32();
        propValues(r.res.resContent.lpProp, 1);
        break;
      case RES_COMPAREPROPS:
      case RES_BITMASK:
      case RES_SIZE:
      case RES_EXIST:
        r.res.resCompareProps.relop = get32();
        r.res.resCompareProps.ulPropTag1 = get32();
        r.res.resCompareProps.ulPropTag2 = get32();
        break;
      // The value count comes first, but the nested restriction is read before the values it
      // counts; this order must match the writer's.
      case RES_COMMENT:
      case RES_ANNOTATION:
        r.res.resComment.cValues = get32();
        restrictions(r.res.resComment.lpRes, 1, depth);
        if (r.res.resComment.cValues != 0) propValues(r.res.resComment.lpProp, r.res.resComment.cValues);
        break;
      default: SearchFolderErrorHandler::invalidData();
    }
  }

  // A string of units of T: index, then for a new one its length and units.
  template <class T>
  void text(T*& out, Use use) {
    // The size of a string isn't known until its index proves new, so this can't go through
    // pointer. A repeat carries no length, hence the extent of 0.
    const ULONG index = get32();
    if (!known(index, out, Kind::bytes, use, 0)) return;
    // Held in 64 bits, so adding the terminator and scaling by the unit size can't wrap. The 8-bit
    // string "ab" asks for 3 bytes, copies 2 and ends on the zeroed third.
    const std::uint64_t length = get32();
    need(length * sizeof(T));
    out = create<T>(index, Kind::bytes, 0, (length + 1) * sizeof(T));
    getBytes(out, length * sizeof(T));
  }

  void string8(LPSTR& out) { text(out, Use::string8); }
  void unicode(LPWSTR& out) { text(out, Use::unicode); }

  void binary(SBinary& value) {
    value.cb = get32();
    // A count with a null index is kept: a size of 3 and index 0 give cb 3 and lpb null.
    if (value.cb != 0 && pointer(value.lpb, Kind::bytes, Use::bytes, value.cb, value.cb, value.cb)) {
      getBytes(value.lpb, value.cb);
    }
  }

  template <class T>
  void fixedArray(ULONG& count, T*& data) {
    count = get32();
    if (count == 0) return;
    const std::uint64_t size = byteSize(count, sizeof(T));
    if (pointer(data, Kind::bytes, Use::bytes, size, size, size)) getBytes(data, size);
  }

  template <class T, class Entry>
  void pointerArray(ULONG& count, T*& data, Kind kind, Entry entry) {
    count = get32();
    if (count == 0) return;
    if (!pointer(data, kind, Use::structure, count, byteSize(count, sizeof(T)), std::uint64_t(count) * 4)) return;
    const ULONG index = lastIndex_;
    for (ULONG i = 0; i < count; ++i) entry(data[i]);
    finish(index);
  }

  void propValue(SPropValue& value) {
    value.ulPropTag = get32();
    _PV& v = value.Value;
    switch (PROP_TYPE(value.ulPropTag)) {
      case PT_I2:
      case PT_BOOLEAN: {
        BYTE bytes[2];
        getBytes(bytes, 2);
        v.i = SHORT(std::uint16_t(bytes[0] | bytes[1] << 8));
        break;
      }
      // Even PT_NULL carries four bytes in the blob, and PT_R4 moves as raw bits.
      case PT_UNSPECIFIED:
      case PT_NULL:
      case PT_LONG:
      case PT_R4:
      case PT_ERROR:
      case PT_OBJECT: v.ul = get32(); break;
      case PT_DOUBLE:
      case PT_CURRENCY:
      case PT_APPTIME:
      case PT_I8:
      case PT_SYSTIME: getBytes(&v.li, 8); break;
      case PT_STRING8: string8(v.lpszA); break;
      case PT_UNICODE: unicode(v.lpszW); break;
      case PT_CLSID:
        if (pointer(v.lpguid, Kind::bytes, Use::bytes, sizeof(GUID), sizeof(GUID), sizeof(GUID))) {
          getBytes(v.lpguid, sizeof(GUID));
        }
        break;
      case PT_BINARY: binary(v.bin); break;
      case PT_MV_I2: fixedArray(v.MVi.cValues, v.MVi.lpi); break;
      case PT_MV_LONG:
      case PT_MV_R4: fixedArray(v.MVl.cValues, v.MVl.lpl); break;
      case PT_MV_DOUBLE:
      case PT_MV_CURRENCY:
      case PT_MV_APPTIME:
      case PT_MV_I8:
      case PT_MV_SYSTIME: fixedArray(v.MVli.cValues, v.MVli.lpli); break;
      case PT_MV_CLSID: fixedArray(v.MVguid.cValues, v.MVguid.lpguid); break;
      case PT_MV_STRING8:
        pointerArray(v.MVszA.cValues, v.MVszA.lppszA, Kind::string8Pointers, [this](LPSTR& s) { string8(s); });
        break;
      case PT_MV_UNICODE:
        pointerArray(v.MVszW.cValues, v.MVszW.lppszW, Kind::unicodePointers, [this](LPWSTR& s) { unicode(s); });
        break;
      case PT_MV_BINARY:
        pointerArray(v.MVbin.cValues, v.MVbin.lpbin, Kind::binaries, [this](SBinary& b) { binary(b); });
        break;
      default: SearchFolderErrorHandler::invalidData();
    }
  }

  const BYTE* cursor_;
  const BYTE* const end_;
  void* root_ = nullptr;                   // the record's block, to which every later block is linked
  ULONG lastIndex_ = 0;                    // the index pointer read last
  std::unordered_map<ULONG, Item> items_;  // the index map without its null entry
};

}  // namespace

namespace SearchCriteriaReader {

const BYTE* read(const BYTE* bytes, ULONG size, SearchCriteria** out) {
  try {
    // Null bytes with size 0 get past this check and fail at the first get32.
    if (out == nullptr || (bytes == nullptr && size != 0)) SearchFolderErrorHandler::badMemory();
    Unflattener reader(bytes, size);
    SearchCriteria* record = reader.criteria();
    // From here the destructor no longer frees the record, so nothing may fail before the caller
    // holds it. A failure earlier leaves the caller's pointer as it was.
    reader.release();
    *out = record;
    return reader.cursor();
  } catch (const HResultException&) {
    throw;
  } catch (const std::bad_alloc&) {
    SearchFolderErrorHandler::noMemory();
  } catch (const std::exception&) {
    SearchFolderErrorHandler::invalidData();
  }
}

}  // namespace SearchCriteriaReader
