#pragma once
// ForwardingStream: the IStream calls that every stream wrapper passes on unchanged to
// the stream inside, written once. Clone is left to the wrappers, each of which wraps the
// clone in its own way.
//
// Derived is the wrapper; it gives the stream inside by forwardedStream(). Base is what
// the wrapper takes its IStream from: an IUnknownImpl over IStream, or VirtualStream for a
// wrapper that derives from IStream as a virtual base.

#include "platform/com/Stream.h"

struct VirtualStream : virtual IStream {};

template <class Derived, class Base>
class ForwardingStream : public Base {
 public:
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override { return inner()->Read(pv, cb, pcbRead); }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override { return inner()->Write(pv, cb, pcbWritten); }
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    return inner()->Seek(dlibMove, dwOrigin, plibNewPosition);
  }
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override { return inner()->SetSize(libNewSize); }
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    return inner()->CopyTo(pstm, cb, pcbRead, pcbWritten);
  }
  HRESULT Commit(DWORD grfCommitFlags) override { return inner()->Commit(grfCommitFlags); }
  HRESULT Revert() override { return inner()->Revert(); }
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override {
    return inner()->LockRegion(libOffset, cb, dwLockType);
  }
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override {
    return inner()->UnlockRegion(libOffset, cb, dwLockType);
  }
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override { return inner()->Stat(pstatstg, grfStatFlag); }

 private:
  IStream* inner() { return static_cast<Derived*>(this)->forwardedStream(); }
};
