#pragma once
// Compound-file storages kept inside streams: a LockBytesOnStream over the stream and a
// storage opened or created on it. Each function raises HResultException with the
// failing HRESULT at its own location; on success the caller's pointer holds the only
// reference the function made, and the storage keeps its own reference to the lock bytes.

#include "platform/com/LockBytes.h"
#include "platform/com/Storage.h"

namespace streamUtils {

void createILockBytesOnIStream(IStream* stream, ILockBytes** lockBytes);

// Opened with STGM_SIMPLE | STGM_SHARE_EXCLUSIVE and STGM_READ or STGM_READWRITE
// (0x08000010 or 0x08000012).
void openIStorageOnIStream(IStream* stream, bool readOnly, IStorage** storage);

// Created with STGM_SIMPLE | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE (0x08001012).
void createIStorageOnIStream(IStream* stream, IStorage** storage);

}  // namespace streamUtils
