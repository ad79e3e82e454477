#pragma once
// StreamObject: IStream on a stream element of a compound file. Clones share the open
// element and keep their own seek position. Streams are always direct: Commit and
// Revert have nothing to do, and region locks are not supported.

#include <array>
#include <memory>

#include "platform/com/ComObject.h"
#include "platform/com/Stream.h"
#include "platform/storage/Document.h"
#include "platform/storage/StorageMode.h"

namespace compoundFile {

class StreamObject : public ComObjectRoot, public IStream {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<StreamObject, IStream>(), comInterface<StreamObject, ISequentialStream>()};
  }

  StreamObject(std::shared_ptr<OpenMark> mark, const StorageMode& mode, ULONGLONG position);

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT Clone(IStream** ppstm) override;

 private:
  // The node, or STG_E_REVERTED when its element is gone.
  Node& usableNode() const;
  Node& writableNode() const;

  std::shared_ptr<OpenMark> mark_;
  StorageMode mode_;
  ULONGLONG position_;
};

}  // namespace compoundFile
