#include "platform/storage/Docfile.h"

#include "platform/com/TaskMemory.h"
#include "platform/storage/Document.h"
#include "platform/storage/StorageError.h"
#include "platform/storage/StorageObject.h"

using namespace compoundFile;

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  return guarded([&] {
    if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (plkbyt == nullptr) return STG_E_INVALIDPOINTER;
    if (reserved != 0) return STG_E_INVALIDPARAMETER;
    StorageMode mode;
    check(parseStorageMode(grfMode, ModeUse::CreateRoot, mode));
    if (!mode.create) {
      STATSTG stat{};
      check(plkbyt->Stat(&stat, STATFLAG_NONAME));
      CoTaskMemFree(stat.pwcsName);
      if (stat.cbSize.QuadPart > 0) return STG_E_FILEALREADYEXISTS;
    }
    auto document = Document::create(ComRef<ILockBytes>(plkbyt), mode);
    *ppstgOpen = makeObject<StorageObject>(document, document->root(), mode, 0, true).detach();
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
    auto document = Document::open(ComRef<ILockBytes>(plkbyt), mode);
    *ppstgOpen = makeObject<StorageObject>(document, document->root(), mode, 0, true).detach();
    return S_OK;
  });
}
