#pragma once
// AdaptiveStreamData: the stream storage the server makes for every stream. Its bytes
// live in an inner storage: in memory while small, in a temporary file once a write or
// lock ends at the threshold or beyond or the size is set to it, and back in memory only
// when the size is set below half the threshold (so a size moving around the threshold
// does not switch back and forth). A switch copies the content before the storage's
// listeners are connected to the new inner storage, so it notifies nobody.
//
// To its listeners it is one storage: the inner storage's notifications reach them
// with the adaptive storage as their source. The inner storages share its lock.

#include "comsupport/BaseStreamData.h"
#include "comsupport/StreamCallbacksImpl.h"

class AdaptiveStreamData : public BaseStreamData {
 public:
  // The threshold every adaptive storage of the server gets.
  static constexpr ULONG kDefaultThreshold = 2000000;

  enum class Kind { None = 0, Memory = 1, TemporaryFile = 2 };

  // A new empty storage with `flags`, sharing `lock` when given.
  static HRESULT create(DWORD flags, const CLock* lock, IStreamData** out, ULONG threshold) noexcept;

  HRESULT read(void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesRead) override;
  HRESULT write(const void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesWritten) override;
  HRESULT setSize(ULONGLONG size) override;
  HRESULT commit(DWORD flags) override;
  HRESULT revert() override;
  HRESULT lockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) override;
  HRESULT unlockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) override;
  HRESULT stat(STATSTG* out, DWORD statFlag) override;
  HRESULT getSize(ULONGLONG* size) override;
  HRESULT copyTo(IStreamData* target) override;
  // Also gives the inner storage the new flags.
  HRESULT setFlags(DWORD flags, DWORD* previous) override;

  // Where the bytes are now.
  Kind kind() const noexcept { return kind_; }

  // From the inner storage, through the forwarder.
  HRESULT dataCommitted(IStreamData* inner);
  void dataSizeChanged(IStreamData* inner);

 protected:
  AdaptiveStreamData(const CLock* lock, ULONG threshold);
  ~AdaptiveStreamData() override;

 private:
  using Forwarder = StreamCallbacksImpl<AdaptiveStreamData>;

  // The inner storage, an empty memory storage when there is none yet.
  IStreamData& inner();
  // Makes the storage grow to `end`: the first storage of the fitting kind, or the move
  // from memory into a temporary file when `end` reaches the threshold.
  void prepareFor(ULONGLONG end);
  static constexpr ULONGLONG kWholeContent = ~0ULL;
  // Replaces the inner storage by a new one of `kind`, with the old content (its first
  // `copied` bytes) when copying; nothing happens when copying into the kind already in
  // use. A failure leaves the old inner storage as it was.
  void createData(Kind kind, bool copy, ULONGLONG copied = kWholeContent);

  ComPtr<IStreamData> inner_;
  ULONG threshold_;
  Kind kind_ = Kind::None;
  LONG cookie_ = 0;
  ComPtr<Forwarder> forwarder_;
};
