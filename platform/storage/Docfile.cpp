/*
 * Turns a caller's byte array into an open root storage. Both functions check their arguments,
 * parse the mode, let Document create or load the file, and wrap its root node in a StorageObject
 * that is given the document too. The bodies run inside guarded, which yields the HRESULT for the
 * caller.
 */
#include "platform/storage/Docfile.h"

#include "platform/com/TaskMemory.h"
#include "platform/storage/Document.h"
#include "platform/storage/ObjectCreation.h"
#include "platform/storage/StorageError.h"
#include "platform/storage/StorageObject.h"

using namespace compoundFile;

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  return guarded([&] {
    // Once this pointer is known to be usable it is cleared, so the later refusals leave null in
    // it.
    if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (plkbyt == nullptr) return STG_E_INVALIDPOINTER;
    if (reserved != 0) return STG_E_INVALIDPARAMETER;
    StorageMode mode;
    check(parseStorageMode(grfMode, ModeUse::CreateRoot, mode));
    // This must come before Document::create, which writes the new file at once over whatever the
    // array holds.
    if (!mode.create) {
      STATSTG stat{};
      check(plkbyt->Stat(&stat, STATFLAG_NONAME));
      CoTaskMemFree(stat.pwcsName);
      if (stat.cbSize.QuadPart > 0) return STG_E_FILEALREADYEXISTS;
    }
    auto document = Document::create(ComPtr<ILockBytes>(plkbyt), mode);
    createObject<StorageObject>(ppstgOpen, document, document->root(), mode, size_t{0}, true);
    return S_OK;
  });
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                   DWORD reserved, IStorage** ppstgOpen) {
  return guarded([&] {
    if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (plkbyt == nullptr) return STG_E_INVALIDPOINTER;
    if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
    StorageMode mode;
    check(parseStorageMode(grfMode, ModeUse::OpenRoot, mode));
    auto document = Document::open(ComPtr<ILockBytes>(plkbyt), mode);
    createObject<StorageObject>(ppstgOpen, document, document->root(), mode, size_t{0}, true);
    return S_OK;
  });
}
