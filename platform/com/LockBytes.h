/*
 * Declares the interface for reading, writing, resizing, locking and describing a byte array;
 * reads and writes carry their own offset, so there is no seek position to keep between calls.
 */
#pragma once
// ILockBytes: a byte array with random access, the medium a compound file lives on.

#include "platform/com/Stream.h"

VESK_DEFINE_IID(IID_ILockBytes, 0x0000000A, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct ILockBytes : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ILockBytes; }

  virtual HRESULT ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER cb) = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;

 protected:
  // Protected, so that code holding an interface pointer cannot delete through it and has to use
  // Release.
  ~ILockBytes() = default;
};
using LPLOCKBYTES = ILockBytes*;
