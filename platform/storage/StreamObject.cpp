/*
 * Implements a stream over one element's node, which it reaches through a shared mark on the open
 * element. Calls that touch the node take the document's mutex, then ask usableNode or
 * writableNode for it, so a removed element or a missing right ends the call before any data or
 * the position changes. The position belongs to each object, while content and mutex are common to
 * every stream of the file. Failures raised inside a method come back as its HRESULT through
 * guarded.
 */
#include "platform/storage/StreamObject.h"

#include <limits>
#include <vector>

#include "platform/storage/ElementStat.h"
#include "platform/storage/ObjectCreation.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {

StreamObject::StreamObject(std::shared_ptr<OpenMark> mark, const StorageMode& mode, ULONGLONG position)
    : mark_(std::move(mark)), mode_(mode), position_(position) {}

// Callers hold the document's mutex, since the detached flag and the node are shared with other
// objects of the file. The reference is good only while that lock is held, so look the node up
// anew after each locking.
Node& StreamObject::usableNode() const {
  Node& node = *mark_->node();
  if (node.detached) fail(STG_E_REVERTED);
  return node;
}

// The detached check comes first: a removed element gives STG_E_REVERTED even on a read-only
// stream.
Node& StreamObject::writableNode() const {
  Node& node = usableNode();
  if (!mode_.canWrite) fail(STG_E_ACCESSDENIED);
  return node;
}

HRESULT StreamObject::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  return guarded([&] {
    // Cleared before any check, so a refused call reports 0 bytes.
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(mark_->document()->mutex());
    const Node& node = usableNode();
    if (!mode_.canRead) return STG_E_ACCESSDENIED;
    // Near the end fewer bytes come back, still with S_OK: at 4950 of 5000, a request for 100
    // gives 50, and the next gives 0.
    const ULONG got = node.content->read(position_, pv, cb);
    position_ += got;
    if (pcbRead != nullptr) *pcbRead = got;
    return S_OK;
  });
}

HRESULT StreamObject::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  return guarded([&] {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(mark_->document()->mutex());
    Node& node = writableNode();
    node.writableContent().write(position_, pv, cb);
    mark_->document()->changed();
    // Moved only after the write has succeeded, so a failing write leaves the position where it
    // was.
    position_ += cb;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  });
}

HRESULT StreamObject::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  return guarded([&] {
    std::lock_guard guard(mark_->document()->mutex());
    const Node& node = usableNode();
    ULONGLONG from;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: from = 0; break;
      case STREAM_SEEK_CUR: from = position_; break;
      case STREAM_SEEK_END: from = node.content->size(); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    const bool backwards = dlibMove.QuadPart < 0;
    // Negated as unsigned because -LLONG_MIN would overflow a signed value; here it gives 2^63. A
    // move of -100 gives a distance of 100.
    const ULONGLONG distance =
        backwards ? 0 - static_cast<ULONGLONG>(dlibMove.QuadPart) : static_cast<ULONGLONG>(dlibMove.QuadPart);
    // Compares before computing, so the result can't wrap below 0 or above the 64-bit maximum.
    // From 5000, a move of -5001 is refused as 5001 > 5000. A target past the end is allowed.
    if (backwards ? distance > from : distance > std::numeric_limits<ULONGLONG>::max() - from) {
      return STG_E_INVALIDFUNCTION;
    }
    position_ = backwards ? from - distance : from + distance;
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
    return S_OK;
  });
}

HRESULT StreamObject::SetSize(ULARGE_INTEGER libNewSize) {
  return guarded([&] {
    std::lock_guard guard(mark_->document()->mutex());
    Node& node = writableNode();
    // An unchanged size doesn't mark the document as changed. The seek position stays as it is in
    // either case.
    if (libNewSize.QuadPart != node.content->size()) {
      node.writableContent().resize(libNewSize.QuadPart);
      mark_->document()->changed();
    }
    return S_OK;
  });
}

HRESULT StreamObject::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) {
  return guarded([&] {
    if (pcbRead != nullptr) pcbRead->QuadPart = 0;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
    if (pstm == nullptr) return STG_E_INVALIDPOINTER;
    constexpr ULONG kChunk = 1 << 16;
    std::vector<BYTE> buffer(kChunk);
    ULONGLONG read = 0;
    ULONGLONG written = 0;
    HRESULT hr = S_OK;
    // A count larger than the rest of the stream is fine, as an empty read ends the loop. A count
    // of 100000 goes in rounds of 65536 and 34464 bytes.
    while (read < cb.QuadPart) {
      ULONG got = 0;
      {
        // The target may belong to the same file, so the lock is not held while writing.
        std::lock_guard guard(mark_->document()->mutex());
        // Checked in each round, because the element can be removed while the lock is free.
        const Node& node = usableNode();
        if (!mode_.canRead) return STG_E_ACCESSDENIED;
        got = node.content->read(position_, buffer.data(),
                                 static_cast<ULONG>(std::min<ULONGLONG>(kChunk, cb.QuadPart - read)));
        position_ += got;
      }
      if (got == 0) break;
      read += got;
      ULONG put = 0;
      hr = pstm->Write(buffer.data(), got, &put);
      written += put;
      // A target that takes less without an error also ends the copy; the caller sees it only by
      // written being below read. The source position has already moved by the full read.
      if (FAILED(hr) || put < got) break;
    }
    if (pcbRead != nullptr) pcbRead->QuadPart = read;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = written;
    return hr;
  });
}

HRESULT StreamObject::Commit(DWORD grfCommitFlags) {
  return guarded([&] {
    if (grfCommitFlags > 0xF) return STG_E_INVALIDFLAG;
    std::lock_guard guard(mark_->document()->mutex());
    usableNode();
    return S_OK;
  });
}

HRESULT StreamObject::Revert() {
  return guarded([&] {
    std::lock_guard guard(mark_->document()->mutex());
    usableNode();
    return S_OK;
  });
}

HRESULT StreamObject::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT StreamObject::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT StreamObject::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  return guarded([&] {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    check(checkStatFlags(grfStatFlag));
    std::lock_guard guard(mark_->document()->mutex());
    const Node& node = usableNode();
    // Filled in a local first, so the caller's structure stays untouched if making the name fails.
    STATSTG stat = statOf(node, mode_.bits);
    if (grfStatFlag != STATFLAG_NONAME) stat.pwcsName = taskMemName(node.name);
    *pstatstg = stat;
    return S_OK;
  });
}

HRESULT StreamObject::Clone(IStream** ppstm) {
  return guarded([&] {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    std::lock_guard guard(mark_->document()->mutex());
    usableNode();
    // Passing on the same mark keeps the element open until the last clone is released; the
    // position is copied and moves independently from then on.
    createObject<StreamObject>(ppstm, mark_, mode_, position_);
    return S_OK;
  });
}

}  // namespace compoundFile
