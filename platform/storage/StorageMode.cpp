/*
 * Checks an STGM mode word against the way it will be used and splits it into simple flags.
 * Malformed words are refused first, then well-formed ones that are not supported, so a word with
 * both problems gives STG_E_INVALIDFLAG. A separate check keeps an element's access within that of
 * its parent.
 */
#include "platform/storage/StorageMode.h"

#include "platform/com/Stream.h"
#include "platform/hresults.h"

namespace compoundFile {
namespace {

constexpr DWORD kAccessMask = 0x3;
constexpr DWORD kShareMask = 0x70;
constexpr DWORD kKnownBits = kAccessMask | kShareMask | STGM_CREATE | STGM_CONVERT | STGM_TRANSACTED | STGM_PRIORITY |
                             STGM_NOSCRATCH | STGM_NOSNAPSHOT | STGM_DIRECT_SWMR | STGM_DELETEONRELEASE | STGM_SIMPLE;

}  // namespace

HRESULT parseStorageMode(DWORD bits, ModeUse use, StorageMode& out) {
  const DWORD access = bits & kAccessMask;
  const DWORD share = bits & kShareMask;
  // Access and share are numbers within their masks, not single bits: access 3 has no meaning, and
  // share values above 0x40 (0x50 to 0x70) name no mode.
  if ((bits & ~kKnownBits) != 0 || access == kAccessMask || share > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  if ((bits & STGM_CREATE) != 0 && (bits & STGM_CONVERT) != 0) return STG_E_INVALIDFLAG;
  if ((bits & STGM_DELETEONRELEASE) != 0) return STG_E_INVALIDFLAG;

  const bool root = use == ModeUse::CreateRoot || use == ModeUse::OpenRoot;
  const bool opening = use == ModeUse::OpenRoot || use == ModeUse::OpenStream || use == ModeUse::OpenStorage;
  const bool stream = use == ModeUse::CreateStream || use == ModeUse::OpenStream;
  if (opening && (bits & STGM_CREATE) != 0) return STG_E_INVALIDFLAG;
  if (!root && (bits & STGM_SIMPLE) != 0) return STG_E_INVALIDFLAG;
  if ((bits & STGM_SIMPLE) != 0 && (bits & STGM_TRANSACTED) != 0) return STG_E_INVALIDFLAG;
  if ((bits & (STGM_CONVERT | STGM_PRIORITY | STGM_DIRECT_SWMR)) != 0) return STG_E_INVALIDFUNCTION;
  if (stream && (bits & STGM_TRANSACTED) != 0) return STG_E_INVALIDFUNCTION;
  // A share value of 0 passes for a root but is refused here for an element.
  if (!root && share != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFUNCTION;

  out.bits = bits;
  // STGM_READ is 0 and cannot be tested as a bit, so each right is found by ruling out the
  // opposite mode; STGM_READWRITE passes both tests.
  out.canRead = access != STGM_WRITE;
  out.canWrite = access != STGM_READ;
  out.transacted = (bits & STGM_TRANSACTED) != 0;
  out.create = (bits & STGM_CREATE) != 0;
  if (use == ModeUse::CreateRoot && !out.canWrite) return STG_E_INVALIDFLAG;
  return S_OK;
}

HRESULT checkAccessWithin(const StorageMode& parent, const StorageMode& element) {
  if ((element.canWrite && !parent.canWrite) || (element.canRead && !parent.canRead)) return STG_E_ACCESSDENIED;
  return S_OK;
}

}  // namespace compoundFile
