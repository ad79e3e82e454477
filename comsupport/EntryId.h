#pragma once
// Entry identifiers of the backend's objects, as clients receive and hand them back.
// Layout (little-endian):
//   0   4  flags, always 0, never examined
//   4  16  store GUID
//  20   4  object kind (_ObjectType)
//  24  16  object GUID                     (every kind but the store)
//  40   4  child id: the recipient's number (recipients that carry it)
// A store identifier has 24 bytes, any other 40, a recipient with its number 44.
// Refusals raise HResultException, mostly MAPI_E_INVALID_ENTRYID.

#include <string>

#include "common/ObjectTypes.h"
#include "platform/mapi/MapiStructs.h"

struct IDbMapiProps;

class EntryId {
 public:
  static constexpr ULONG kStoreSize = 24;
  static constexpr ULONG kObjectSize = 40;
  static constexpr ULONG kRecipientSize = 44;

  EntryId() = default;
  // A null pointer with length 0 gives an empty identifier; otherwise the length must
  // be at least 4 and the pointer given.
  EntryId(const void* bytes, ULONG length);
  // Count 0 gives an empty identifier whatever the pointer.
  explicit EntryId(const SBinary& binary);

  // The identifier of an object (of a store, for otStore: no object GUID).
  static EntryId fromComponents(const GUID& storeGuid, _ObjectType kind, const GUID& objectGuid);
  // Rebuilds in place as fromComponents; a recipient given a child id carries it.
  void setComponents(const GUID& storeGuid, _ObjectType kind, const GUID& objectGuid, const ULONG* childId = nullptr);

  // Parses the identifier; the sizes must match the kind exactly (a recipient 44
  // bytes). A store's object GUID is its store GUID.
  void getComponents(GUID& objectGuid, GUID& storeGuid, _ObjectType& kind) const;
  GUID getObjectGuid() const;
  // True and the child id for a recipient, false for any other kind.
  bool getRecipientChildId(ULONG& childId) const;
  // The child id of a recipient; any other kind is refused.
  ULONG getChildId() const;

  ULONG size() const noexcept { return static_cast<ULONG>(bytes_.size()); }
  bool empty() const noexcept { return bytes_.empty(); }
  const BYTE* data() const noexcept { return reinterpret_cast<const BYTE*>(bytes_.data()); }
  const std::string& bytes() const noexcept { return bytes_; }

  friend bool operator==(const EntryId& a, const EntryId& b) noexcept { return a.bytes_ == b.bytes_; }
  friend bool operator!=(const EntryId& a, const EntryId& b) noexcept { return a.bytes_ != b.bytes_; }

  // Checks of raw identifiers as clients pass them. A null pointer with a non-zero
  // length raises E_INVALIDARG. Valid: 24 bytes of a store; 40 bytes of a folder,
  // message, associated message, attachment or recipient; 44 bytes of a recipient.
  static bool isValidEntryId(ULONG length, const void* pointer);
  // The kind of a valid identifier; an invalid one raises MAPI_E_INVALID_ENTRYID when
  // raise is set, else gives false.
  static bool getType(ULONG length, const void* pointer, _ObjectType& kind, bool raise);
  // As getType, then the GUIDs: a store gives the null GUID as object GUID; a 44-byte
  // recipient also its child id (childId may be null). An attachment raises E_UNEXPECTED.
  static bool getComponents(ULONG length, const void* pointer, GUID& storeGuid, _ObjectType& kind, GUID& objectGuid,
                            ULONG* childId, bool raise);
  // The object GUID; a store identifier raises E_INVALIDARG, an attachment E_UNEXPECTED.
  static GUID getObjectGuid(ULONG length, const void* pointer);

 private:
  std::string bytes_;
};

// Reads a PT_BINARY identifier property of a backend object into out. Returns
// MAPI_E_UNEXPECTED_TYPE for a tag of another type, the failure of getProps, the code
// of a PT_ERROR answer (MAPI_E_NOT_FOUND when the object lacks the property),
// E_INVALIDARG for an answer that is not one value of the asked property,
// MAPI_E_INVALID_OBJECT for a value of another type. A malformed identifier value
// raises as the EntryId constructor does.
HRESULT readEntryIdProp(EntryId& out, IDbMapiProps* object, ULONG tag);
