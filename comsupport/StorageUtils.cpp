/*
 * Opens or creates a compound-file storage inside a caller's stream by placing an ILockBytes over
 * the stream and giving that to the docfile functions. Both storage functions get their lock bytes
 * through the same helper, and failures leave as exceptions carrying the HRESULT.
 */
#include "comsupport/StorageUtils.h"

#include <new>

#include "common/ErrorLocation.h"
#include "comsupport/LockBytesImpl.h"
#include "platform/hresults.h"
#include "platform/storage/Docfile.h"

namespace streamUtils {
namespace {

ComPtr<ILockBytes> lockBytesOn(IStream* stream) {
  ComPtr<ILockBytes> lockBytes;
  createILockBytesOnIStream(stream, lockBytes.put());
  return lockBytes;
}

}  // namespace

void createILockBytesOnIStream(IStream* stream, ILockBytes** lockBytes) {
  constexpr const char* kLocation = "streamUtils::createILockBytesOnIStream";
  ComPtr<LockBytesOnStream> made;
  try {
    // attach takes over the reference the new object starts with, so made frees it on every way
    // out, including the raise below.
    made = ComPtr<LockBytesOnStream>::attach(new LockBytesOnStream(stream));
  } catch (const std::bad_alloc&) {
    VESK_HERE(kLocation).raise(E_OUTOFMEMORY);
  }
  // Gives the caller a reference of its own; the one in made is dropped on return.
  const HRESULT hr = made->QueryInterface(IID_ILockBytes, reinterpret_cast<void**>(lockBytes));
  if (FAILED(hr)) VESK_HERE(kLocation).raise(hr);
}

void openIStorageOnIStream(IStream* stream, bool readOnly, IStorage** storage) {
  const ComPtr<ILockBytes> lockBytes = lockBytesOn(stream);
  const DWORD mode = STGM_SIMPLE | STGM_SHARE_EXCLUSIVE | (readOnly ? STGM_READ : STGM_READWRITE);
  const HRESULT hr = StgOpenStorageOnILockBytes(lockBytes.get(), nullptr, mode, nullptr, 0, storage);
  if (FAILED(hr)) VESK_HERE("streamUtils::openIStorageOnIStream").raise(hr);
}

void createIStorageOnIStream(IStream* stream, IStorage** storage) {
  const ComPtr<ILockBytes> lockBytes = lockBytesOn(stream);
  const HRESULT hr = StgCreateDocfileOnILockBytes(
      lockBytes.get(), STGM_SIMPLE | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, storage);
  if (FAILED(hr)) VESK_HERE("streamUtils::createIStorageOnIStream").raise(hr);
}

}  // namespace streamUtils
