#pragma once
// Compound files on a caller's byte array: the two entry points of structured storage
// that the system uses. Files are written in the published compound file format
// (version 3, 512-byte sectors; version 4 files are read and kept in version 4).
//
// Modes: any valid STGM combination of access, sharing, STGM_CREATE and
// STGM_TRANSACTED (or STGM_SIMPLE, which behaves as direct mode without its limits:
// nested storages are allowed). A direct root writes the file on Commit and when the
// last object of the file is released; a transacted root only on Commit.
// STGM_PRIORITY, STGM_CONVERT and STGM_DIRECT_SWMR give STG_E_INVALIDFUNCTION,
// STGM_DELETEONRELEASE STG_E_INVALIDFLAG. Priority storages and exclusion lists are
// not supported (STG_E_INVALIDPARAMETER).

#include "platform/com/LockBytes.h"
#include "platform/com/Storage.h"

// A new, empty compound file over the byte array, written at once. Without
// STGM_CREATE a byte array that is not empty gives STG_E_FILEALREADYEXISTS.
HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);

// The compound file the byte array holds. Malformed or truncated contents are refused:
// STG_E_FILEALREADYEXISTS when the bytes are no compound file, STG_E_INVALIDHEADER for
// a header this engine cannot read, STG_E_DOCFILECORRUPT for inconsistent structures;
// failures of the byte array are returned as they come.
HRESULT StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                   DWORD reserved, IStorage** ppstgOpen);
