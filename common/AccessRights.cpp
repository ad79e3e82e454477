/*
 * Maps stored rights to MAPI access flags and back by testing and combining bits, with separate
 * rules for folders and messages. The two directions are not inverses: an access flag becomes a
 * whole set of rights, and that set may read back as more access than was put in.
 */
#include "common/AccessRights.h"

#include "platform/mapi/MapiConstants.h"

namespace {

constexpr bool hasAll(std::uint32_t value, std::uint32_t bits) noexcept { return (value & bits) == bits; }

// The rights that MODIFY and READ together, MODIFY alone or READ alone give.
constexpr std::uint32_t baseRights(std::uint32_t access, std::uint32_t modifyAndRead, std::uint32_t modify) noexcept {
  const bool canModify = (access & MAPI_ACCESS_MODIFY) != 0;
  const bool canRead = (access & MAPI_ACCESS_READ) != 0;
  if (canModify) return canRead ? modifyAndRead : modify;
  return canRead ? kRightLookup | kRightRead : 0;
}

}  // namespace

std::uint32_t folderRightsToAccess(std::uint32_t rights) noexcept {
  std::uint32_t access = 0;
  // For folders lookup alone gives READ; messages need the read right as well.
  if ((rights & kRightLookup) != 0) access |= MAPI_ACCESS_READ;
  if ((rights & (kRightWrite | kRightAdminister)) != 0) access |= MAPI_ACCESS_MODIFY;
  // Deleting a folder depends on administer, not on kRightDelete: 0x81 gives DELETE, 0x2081 and
  // 0x41 do not.
  if (hasAll(rights, kRightLookup | kRightAdminister) && (rights & kRightNoDelete) == 0) {
    access |= MAPI_ACCESS_DELETE;
  }
  if (hasAll(rights, kRightLookup | kRightCreate)) access |= MAPI_ACCESS_CREATE_HIERARCHY;
  if (hasAll(rights, kRightLookup | kRightRead | kRightWrite | kRightInsert)) {
    access |= MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED;
  }
  return access;
}

std::uint32_t messageRightsToAccess(std::uint32_t rights) noexcept {
  std::uint32_t access = 0;
  if (hasAll(rights, kRightLookup | kRightRead)) access |= MAPI_ACCESS_READ;
  if (hasAll(rights, kRightLookup | kRightWrite)) access |= MAPI_ACCESS_MODIFY;
  if (hasAll(rights, kRightLookup | kRightDelete)) access |= MAPI_ACCESS_DELETE;
  return access;
}

std::uint32_t folderAccessToRights(std::uint32_t access) noexcept {
  // 0x8B is lookup, read, write and administer; 0x89 is the same without read. Messages get no
  // administer bit, hence 0x0B and 0x09.
  std::uint32_t rights = baseRights(access, 0x8B, 0x89);
  if ((access & MAPI_ACCESS_DELETE) != 0) rights |= 0x81;
  if ((access & MAPI_ACCESS_CREATE_HIERARCHY) != 0) rights |= 0x21;
  // Every low right except create and administer, which covers the 0x1B that folderRightsToAccess
  // requires for these two flags.
  if ((access & (MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED)) != 0) rights |= 0x5F;
  return rights;
}

std::uint32_t messageAccessToRights(std::uint32_t access) noexcept {
  std::uint32_t rights = baseRights(access, 0x0B, 0x09);
  if ((access & MAPI_ACCESS_DELETE) != 0) rights |= 0x41;
  return rights;
}
