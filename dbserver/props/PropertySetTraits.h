#pragma once
// The property set of one object kind: for any tag, whether its value is computed and by
// which computer, whether the property object itself handles its writes or deletes,
// whether a computed tag is left out of the property list, whether the tag is
// object-valued (PT_OBJECT), and whether it is a table-row property with a special
// setter. Built once per kind from a descriptor table and immutable afterwards.
//
// Lookups compare property ids only (the high 16 bits of a tag); of two rows with one id
// the first wins. The computers, setters and tag lists are process-wide statics that the
// traits only point to.

#include <cstdint>

#include "dbserver/props/PropIdOrder.h"
#include "dbserver/props/PropertyComputer.h"
#include "dbserver/props/RowPropertySetters.h"

// One row of a descriptor table. A table ends at the first row whose tag is PR_NULL (1);
// an object-valued tag list ends at the value 1 as well.
struct PropertyDescriptor {
  ULONG tag;
  ULONG flags;
  const PropertyComputer* computer;
};

inline constexpr ULONG kDescriptorEnd = 1;

// Descriptor flags.
inline constexpr ULONG DESC_COMPUTED = 0x1;
// A write goes to the property object's own store operation.
inline constexpr ULONG DESC_OWN_STORE = 0x2;
// A delete goes to the property object's own delete operation.
inline constexpr ULONG DESC_OWN_DELETE = 0x4;
// A computed tag that the property list leaves out.
inline constexpr ULONG DESC_NOT_LISTED = 0x8;

class PropertySetTraits {
 public:
  using FlagsMap = PropIdMap<ULONG>;

  // A null table is the empty table, a null list the empty list; the setter map is
  // filled only withSetters.
  PropertySetTraits(const PropertyDescriptor* table, const ULONG* objectTags, bool withSetters);
  PropertySetTraits(const PropertySetTraits&) = delete;
  PropertySetTraits& operator=(const PropertySetTraits&) = delete;

  bool isObjectProp(ULONG tag) const noexcept;
  bool hasFlags(ULONG tag, ULONG mask) const noexcept;
  const PropertyComputer* findComputer(USHORT propId) const noexcept;
  // FakePropComputer for an id without a computer.
  const PropertyComputer& getComputer(USHORT propId) const noexcept;
  bool hasSpecialSetter(ULONG tag) const noexcept;
  const SpecialPropertySetter* getSpecialSetter(USHORT propId) const noexcept;
  const FlagsMap& getFlagsMap() const noexcept { return flags_; }
  // Ends with the value 1.
  const ULONG* getObjectTags() const noexcept { return objectTags_; }

  // The traits of an object type code: 0 store, 1 folder, 2 and 3 message, 4 embedded
  // message, 5 attachment, 6 recipient, any other the default traits.
  static const PropertySetTraits& forObjectType(std::uint32_t objectType);
  // Empty table and object list, setters known.
  static const PropertySetTraits& defaultTraits();

 private:
  const ULONG* objectTags_;
  PropIdMap<const SpecialPropertySetter*> setters_;
  PropIdMap<const PropertyComputer*> computers_;
  FlagsMap flags_;
};
