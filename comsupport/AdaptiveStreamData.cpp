/*
 * Keeps a stream's bytes in one inner storage and swaps that storage for another kind when the end
 * an operation needs calls for it. write, lockRegion and setSize pass that end to prepareFor,
 * while the other operations take whatever inner() returns; createData does the replacing for both
 * paths. The methods that touch inner_, kind_ and cookie_ do so inside locked, except the
 * destructor. Notifications travel the other way, from the inner storage through forwarder_ to
 * dataCommitted and dataSizeChanged, which pass them to the registered listeners.
 */
#include "comsupport/AdaptiveStreamData.h"

#include "common/ErrorLocation.h"
#include "comsupport/MemoryStreamData.h"
#include "comsupport/TempFileStreamData.h"

AdaptiveStreamData::AdaptiveStreamData(const CLock* lock, ULONG threshold)
    : BaseStreamData(lock), threshold_(threshold) {
  const HRESULT hr = Forwarder::create(this, forwarder_);
  if (FAILED(hr)) VESK_HERE("StreamCallbacksImpl<class AdaptiveStreamData>::create").raise(hr);
}

// inner_ and the forwarder are reference counted and may outlive this object, so both links back
// to it are cut here. cookie_ is valid whenever inner_ is set, because createData stores the two
// together.
AdaptiveStreamData::~AdaptiveStreamData() {
  if (inner_) inner_->unregisterCallback(cookie_);
  forwarder_->detach();
}

HRESULT AdaptiveStreamData::create(DWORD flags, const CLock* lock, IStreamData** out, ULONG threshold) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<BaseStreamData> storage;
  const HRESULT hr =
      hresultOf([&] { storage = ComPtr<BaseStreamData>::attach(new AdaptiveStreamData(lock, threshold)); });
  if (FAILED(hr)) return hr;
  return handOut(std::move(storage), flags, out);
}

// The listeners' answer is returned to the inner storage, so a listener's failure becomes the
// result of the commit that caused it.
HRESULT AdaptiveStreamData::dataCommitted(IStreamData*) { return callbacks().notifyCommit(this, *this); }

void AdaptiveStreamData::dataSizeChanged(IStreamData*) { callbacks().notifySizeChanged(this); }

void AdaptiveStreamData::createData(Kind kind, bool copy, ULONGLONG copied) {
  // Only a copying call can end here; with `copy` false a new empty storage is made whatever the
  // current kind.
  if (copy && kind == kind_) return;
  ComPtr<IStreamData> fresh;
  const HRESULT made = kind == Kind::Memory ? MemoryStreamData::create(0, this, fresh.put())
                                            : TempFileStreamData::create(0, this, fresh.put());
  checkHResult(made, VESK_HERE("AdaptiveStreamData::createData"));
  if (copy && inner_) {
    if (copied == kWholeContent) {
      checkHResult(inner_->copyTo(fresh.get()), VESK_HERE("AdaptiveStreamData::createData"));
    } else {
      copyStart(*inner_, *fresh, copied, "AdaptiveStreamData::createData");
    }
  }
  // The new storage was created with flags 0 and gets the real ones only after the copy, since a
  // read-only storage would refuse the bytes. Every step that can raise comes before inner_ is
  // replaced.
  LONG cookie = 0;
  checkHResult(fresh->registerCallback(forwarder_.get(), &cookie), VESK_HERE("AdaptiveStreamData::createData"));
  checkHResult(fresh->setFlags(flags(), nullptr), VESK_HERE("AdaptiveStreamData::createData"));
  if (inner_) inner_->unregisterCallback(cookie_);
  inner_ = std::move(fresh);
  cookie_ = cookie;
  kind_ = kind;
}

// Call with the lock held. Even a read or a size query on an unused storage fixes the kind to
// Memory, so a later large write takes the copying branch of prepareFor.
IStreamData& AdaptiveStreamData::inner() {
  if (!inner_) createData(Kind::Memory, false);
  return *inner_;
}

void AdaptiveStreamData::prepareFor(ULONGLONG end) {
  if (kind_ == Kind::None) {
    // With a threshold of 2,000,000 an end of 1,999,999 starts in memory and an end of 2,000,000
    // starts in a file.
    createData(end < threshold_ ? Kind::Memory : Kind::TemporaryFile, false);
  } else if (kind_ == Kind::Memory && end >= threshold_) {
    createData(Kind::TemporaryFile, true);
  }
}

HRESULT AdaptiveStreamData::write(const void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesWritten) {
  return locked([&] {
    // No storage holds an end beyond 2^64; refused before offset + count wraps.
    if (offset > ~0ULL - count) VESK_HERE("AdaptiveStreamData::write").raise(STG_E_MEDIUMFULL);
    // Runs before the inner storage has accepted the write, so a write that is then refused may
    // already have moved the content.
    prepareFor(offset + count);
    return inner_->write(buffer, count, offset, bytesWritten);
  });
}

HRESULT AdaptiveStreamData::lockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) {
  return locked([&] {
    if (offset > ~0ULL - length) VESK_HERE("AdaptiveStreamData::lockRegion").raise(STG_E_INVALIDFUNCTION);
    prepareFor(offset + length);
    return inner_->lockRegion(offset, length, lockType);
  });
}

HRESULT AdaptiveStreamData::setSize(ULONGLONG size) {
  return locked([&] {
    prepareFor(size);
    // Back into memory before the cut, so that a switch that fails leaves the file as it
    // was. What the cut keeps is all that is copied (a file may hold more than a memory
    // block can); a read-only storage takes its whole content along and then refuses the
    // cut.
    if (kind_ == Kind::TemporaryFile && size < (threshold_ >> 1)) {
      createData(Kind::Memory, true, readOnly() ? kWholeContent : size);
    }
    // Needed even when the copy already has this size: the listeners are connected only after the
    // copy and learn of the cut from this call.
    return inner_->setSize(size);
  });
}

HRESULT AdaptiveStreamData::read(void* buffer, ULONG count, ULONGLONG offset, ULONG* bytesRead) {
  return locked([&] { return inner().read(buffer, count, offset, bytesRead); });
}

// The inner storage commits with this lock left, which it shares: the listeners are
// told without it.
HRESULT AdaptiveStreamData::commit(DWORD flags) {
  ComPtr<IStreamData> current;
  // The reference keeps this inner storage alive if another thread switches to a new one before
  // commit runs.
  const HRESULT hr = locked([&] { current = ComPtr<IStreamData>(&inner()); });
  if (FAILED(hr)) return hr;
  return current->commit(flags);
}

HRESULT AdaptiveStreamData::revert() {
  return locked([&] { return inner().revert(); });
}

HRESULT AdaptiveStreamData::unlockRegion(ULONGLONG offset, ULONGLONG length, DWORD lockType) {
  // Uses inner() and not prepareFor: releasing a region never moves the content.
  return locked([&] { return inner().unlockRegion(offset, length, lockType); });
}

HRESULT AdaptiveStreamData::stat(STATSTG* out, DWORD statFlag) {
  return locked([&] { return inner().stat(out, statFlag); });
}

HRESULT AdaptiveStreamData::getSize(ULONGLONG* size) {
  return locked([&] { return inner().getSize(size); });
}

HRESULT AdaptiveStreamData::copyTo(IStreamData* target) { return doCopyTo(target); }

HRESULT AdaptiveStreamData::setFlags(DWORD flags, DWORD* previous) {
  return locked([&] {
    // The base method enters the same lock again, so the lock must allow nested entry by one
    // thread.
    checkHResult(BaseStreamData::setFlags(flags, previous), VESK_HERE("AdaptiveStreamData::setFlags"));
    // Without an inner storage nothing is lost: createData passes the current flags on when it
    // makes one.
    return inner_ ? inner_->setFlags(this->flags(), nullptr) : S_OK;
  });
}
