/*
 * Declares interfaces without behaviour: a storage creates, opens and enumerates its child streams
 * and storages and hands them out through out-pointers, each with its own reference to release.
 * The order of the virtual methods is part of COM's binary contract, so methods must not be
 * reordered or inserted.
 */
#pragma once
// IStorage, the COM structured-storage container of streams and storages, and
// IEnumSTATSTG, the enumerator of its elements.

#include "platform/com/Stream.h"

// A null-terminated array of element names (the exclusion lists of OpenStorage and CopyTo).
using SNB = OLECHAR**;

// Passed as grfFlags of MoveElementTo; as STGMOVE_MOVE is 0, passing no flags asks for a move.
enum tagSTGMOVE { STGMOVE_MOVE = 0, STGMOVE_COPY = 1, STGMOVE_SHALLOWCOPY = 2 };
using STGMOVE = tagSTGMOVE;

VESK_DEFINE_IID(IID_IEnumSTATSTG, 0x0000000D, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(IID_IStorage, 0x0000000B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IEnumSTATSTG : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IEnumSTATSTG; }

  // By COM's rule for enumerators, S_FALSE reports that fewer than celt elements were left; the
  // names in the filled entries are the caller's to free.
  virtual HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;

 protected:
  // Protected and not virtual, so a holder cannot delete through the interface and must end its
  // use with Release.
  ~IEnumSTATSTG() = default;
};
using LPENUMSTATSTG = IEnumSTATSTG*;

struct IStorage : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IStorage; }

  virtual HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                               IStream** ppstm) = 0;
  virtual HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                             IStream** ppstm) = 0;
  virtual HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                IStorage** ppstg) = 0;
  virtual HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                              DWORD reserved, IStorage** ppstg) = 0;
  virtual HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) = 0;
  virtual HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                DWORD grfFlags) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) = 0;
  virtual HRESULT DestroyElement(const OLECHAR* pwcsName) = 0;
  virtual HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) = 0;
  virtual HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                  const FILETIME* pmtime) = 0;
  virtual HRESULT SetClass(REFCLSID clsid) = 0;
  // By COM's contract only the bits in grfMask change: with state 0x5, bits 0x2 and mask 0x3, the
  // result is (0x5 & ~0x3) | 0x2 = 0x6.
  virtual HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;

 protected:
  ~IStorage() = default;
};
using LPSTORAGE = IStorage*;
