#pragma once
// IStreamData: the bytes behind a stream of the server (a long property value, a
// conversion's text), answering reads, writes and size changes at explicit offsets.
// It keeps a word of flags and tells its listeners (IStreamDataCallbacks) when its
// content is committed or its size changes. The IStream view with a seek pointer of its
// own is DataStream.
//
// A listener may raise HResultException; it leaves the notification and the storage
// operation that delivered it returns its HRESULT. A listener that could not take a
// commit answers a failure: the commit returns it and the content stays changed, so that
// the next commit is delivered again.

#include "platform/com/Stream.h"

VESK_DEFINE_IID(IID_IStreamData, 0x97162CEC, 0x9C4F, 0x477A, 0x94, 0xF3, 0x63, 0xA2, 0x80, 0xCD, 0x69, 0x81);
VESK_DEFINE_IID(IID_IStreamDataCallbacks, 0xD1403CF2, 0x6F64, 0x41D9, 0xA1, 0xA3, 0x29, 0x85, 0xC9, 0x14, 0x91, 0xB7);

// Storage flags. Other bits are kept and returned by getFlags, without effect.
inline constexpr DWORD STREAM_DATA_READONLY = 0x1;    // write and setSize refused, commit does nothing
inline constexpr DWORD STREAM_DATA_AUTOCOMMIT = 0x2;  // each successful write and setSize commits

struct IStreamData;

struct IStreamDataCallbacks : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IStreamDataCallbacks; }

  // A commit found the content changed since the last commit. A failure keeps the
  // content marked changed.
  virtual HRESULT onCommit(IStreamData* source) = 0;
  // The storage's length was set.
  virtual void onSizeChanged(IStreamData* source) = 0;

 protected:
  ~IStreamDataCallbacks() = default;
};

struct IStreamData : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IStreamData; }

  // Copies at most `count` bytes from `offset`; beyond the end nothing is read.
  virtual HRESULT read(void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesRead) = 0;
  // Stores `count` bytes at `offset`, extending the storage as needed.
  virtual HRESULT write(const void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesWritten) = 0;
  virtual HRESULT setSize(ULONGLONG size) = 0;
  // Notifies the listeners when the content changed since the last commit.
  virtual HRESULT commit(DWORD flags) = 0;
  virtual HRESULT revert() = 0;
  virtual HRESULT lockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) = 0;
  virtual HRESULT unlockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) = 0;
  virtual HRESULT stat(STATSTG* out, DWORD statFlag) = 0;
  virtual HRESULT getSize(ULONGLONG* size) = 0;
  // Cookies are 1, 2, 3, ... in the order of registration; listeners are told in that order.
  virtual HRESULT registerCallback(IStreamDataCallbacks* listener, LONG* cookie) = 0;
  virtual HRESULT unregisterCallback(LONG cookie) = 0;
  // Gives `target` this storage's content (its size, then the bytes).
  virtual HRESULT copyTo(IStreamData* target) = 0;
  virtual HRESULT setFlags(DWORD flags, DWORD* previous) = 0;
  virtual HRESULT getFlags(DWORD* flags) = 0;
  // Notifications are dropped until as many resumeCallbacks as suspendCallbacks came.
  virtual HRESULT suspendCallbacks() = 0;
  virtual HRESULT resumeCallbacks() = 0;

 protected:
  ~IStreamData() = default;
};
