/*
 * Implements the listener registry, the flags, commit delivery and copying for the concrete
 * storages. Registry and flag calls simply run under the lock, whereas commitChanges takes it
 * twice, once to note the change count and once to settle it after the listeners have answered.
 * Copying uses only the IStreamData methods of both sides, so it works between storages of
 * different kinds.
 */
#include "comsupport/BaseStreamData.h"

#include <algorithm>
#include <memory>

#include "common/ErrorLocation.h"

namespace {

constexpr ULONG kCopyChunk = 1000000;

}  // namespace

BaseStreamData::BaseStreamData(const CLock* lock) : CLock(lock != nullptr ? CLock(*lock) : CLock()) {}

BaseStreamData::~BaseStreamData() = default;

// The flags go through the virtual setFlags, so a derived storage's override sees them too.
// QueryInterface takes the caller's reference before the local one is released on return.
HRESULT BaseStreamData::handOut(ComPtr<BaseStreamData> storage, DWORD flags, IStreamData** out) noexcept {
  const HRESULT hr = storage->setFlags(flags, nullptr);
  if (FAILED(hr)) return hr;
  return storage->QueryInterface(IID_IStreamData, reinterpret_cast<void**>(out));
}

HRESULT BaseStreamData::registerCallback(IStreamDataCallbacks* listener, LONG* cookie) {
  return locked([&] { callbacks_.registerCallback(listener, cookie); });
}

HRESULT BaseStreamData::unregisterCallback(LONG cookie) {
  return locked([&] { return callbacks_.unregisterCallback(cookie) ? S_OK : E_INVALIDARG; });
}

HRESULT BaseStreamData::setFlags(DWORD flags, DWORD* previous) {
  return locked([&] {
    if (previous != nullptr) *previous = flags_;
    flags_ = flags;
  });
}

HRESULT BaseStreamData::getFlags(DWORD* flags) {
  return locked([&] {
    if (flags == nullptr) VESK_HERE("BaseStreamData::getFlags").raise(E_POINTER);
    *flags = flags_;
  });
}

HRESULT BaseStreamData::suspendCallbacks() {
  return locked([&] { callbacks_.suspend(); });
}

HRESULT BaseStreamData::resumeCallbacks() {
  return locked([&] { callbacks_.resume(); });
}

bool BaseStreamData::commitChanges() {
  std::uint64_t seen = 0;
  {
    const CLockGuard guard(*this);
    if (changes_ == committed_ || readOnly()) return false;
    // If the count is 5 here and a listener's write makes it 6, only 5 is settled below and the
    // next commit tells the listeners again.
    seen = changes_;
  }
  // A listener that could not take the content leaves it changed for the next commit.
  const HRESULT delivered = callbacks_.notifyCommit(this, *this);
  if (FAILED(delivered)) VESK_HERE("BaseStreamData::commitChanges").raise(delivered);
  const CLockGuard guard(*this);
  // Commits can finish out of order: after one that saw 7, a slower one that saw 5 must not take
  // the mark back.
  committed_ = std::max(committed_, seen);
  return true;
}

HRESULT BaseStreamData::doCopyTo(IStreamData* target) {
  return locked([&] {
    if (target == nullptr) VESK_HERE("doCopyTo").raise(E_INVALIDARG);
    // The source stays locked for the whole copy, including the calls into the target.
    copyStart(*this, *target, ~0ULL, "doCopyTo");
  });
}

void BaseStreamData::copyStart(IStreamData& from, IStreamData& to, ULONGLONG count, const char* where) {
  ULONGLONG size = 0;
  checkHResult(from.getSize(&size), VESK_HERE(where));
  // A count of 4 on a 5,000,000,000-byte source copies 4 bytes, and a count of ~0 copies
  // everything.
  size = std::min(size, count);
  checkHResult(to.setSize(size), VESK_HERE(where));
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyChunk);
  for (ULONGLONG position = 0; position < size;) {
    const auto chunk = static_cast<ULONG>(std::min<ULONGLONG>(size - position, kCopyChunk));
    ULONG bytesRead = 0;
    checkHResult(from.read(buffer.get(), chunk, position, &bytesRead), VESK_HERE(where));
    if (bytesRead == 0) break;
    ULONG bytesWritten = 0;
    checkHResult(to.write(buffer.get(), bytesRead, position, &bytesWritten), VESK_HERE(where));
    // Without this the loop would repeat the same position forever.
    if (bytesWritten == 0) VESK_HERE(where).raise(STG_E_MEDIUMFULL);
    // After a short write the rest is read again: 1,000,000 read and 600,000 written continues at
    // 600,000.
    position += std::min(bytesRead, bytesWritten);
  }
}
