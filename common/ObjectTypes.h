#pragma once
// The kinds of the cache's objects with their two-letter codes, names and MAPI object
// types, and the keys under which the notification engine matches subscriptions.

#include <cstdint>
#include <string>

#include "common/Guid.h"

// The object kind of the server's interfaces (32 bits; values outside the list occur in
// data from clients and map to the fallbacks below).
enum _ObjectType : std::uint32_t {
  otStore = 0,
  otFolder = 1,
  otMessage = 2,
  otAssociatedMessage = 3,
  otEmbeddedMessage = 4,
  otAttachment = 5,
  otRecipient = 6,
  otUnknown = 7,
};

// "st", "fo", "me", "am", "em", "at", "rc"; "??" for any other kind.
const char* objectTypeCode(std::uint32_t kind) noexcept;
// The kind whose code is exactly code (case matters); otUnknown when none is.
_ObjectType objectTypeFromCode(const std::string& code) noexcept;
// MAPI_STORE, MAPI_FOLDER, MAPI_MESSAGE (three kinds), MAPI_ATTACH, MAPI_MAILUSER; 0 otherwise.
std::uint32_t objectTypeToMapiType(std::uint32_t kind) noexcept;
// "store", "folder", ..., "unknown" for otUnknown, "??" for any other kind.
const char* objectTypeName(std::uint32_t kind) noexcept;

// "S", "O" or "Q" for kinds 0, 1 and 2 ("X" for any other), then the braced GUID text.
std::string notificationKey(std::uint32_t kind, const Guid& id);
// "T" + objectTypeCode(kind) + the braced parent GUID: table notifications.
std::string notificationKeyT(std::uint32_t kind, const Guid& parent);
// "R" + objectTypeCode(kind) + the braced parent GUID.
std::string notificationKeyR(std::uint32_t kind, const Guid& parent);
