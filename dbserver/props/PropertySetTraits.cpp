/*
 * Turns a descriptor table into maps that are searched by property id, and picks the finished set
 * for an object type code. The constructor does all the filling; afterwards the const lookups only
 * read, so they need no lock. A lookup that starts from a bare id first shifts it into the tag's
 * high half.
 */
#include "dbserver/props/PropertySetTraits.h"

#include "dbserver/props/PropertyDescriptorTables.h"

namespace {

// Holding just the end marker, this lets isObjectProp walk the list without a null check.
const ULONG emptyTagList[] = {kDescriptorEnd};

}  // namespace

PropertySetTraits::PropertySetTraits(const PropertyDescriptor* table, const ULONG* objectTags, bool withSetters)
    : objectTags_(objectTags != nullptr ? objectTags : emptyTagList) {
  // The setters come before the early return, so the default traits, which have no table, still
  // know them.
  if (withSetters) SpecialPropertySetter::fillSetterMap(setters_);
  if (table == nullptr) return;
  // Only computed rows enter this map; a computer named in another row is ignored. emplace keeps
  // an existing entry, so the first row of an id wins.
  for (const PropertyDescriptor* row = table; row->tag != kDescriptorEnd; ++row)
    if ((row->flags & DESC_COMPUTED) != 0) computers_.emplace(row->tag, row->computer);
  for (const PropertyDescriptor* row = table; row->tag != kDescriptorEnd; ++row) flags_.emplace(row->tag, row->flags);
}

bool PropertySetTraits::isObjectProp(ULONG tag) const noexcept {
  // The XOR clears equal bits and the mask drops the type: 0x3701000D and 0x37010102 differ by
  // 0x10F, which masks to 0 and matches.
  for (const ULONG* entry = objectTags_; *entry != kDescriptorEnd; ++entry)
    if (((*entry ^ tag) & 0xFFFF0000u) == 0) return true;
  return false;
}

bool PropertySetTraits::hasFlags(ULONG tag, ULONG mask) const noexcept {
  const auto found = flags_.find(tag);
  return found != flags_.end() && (found->second & mask) != 0;
}

const PropertyComputer* PropertySetTraits::findComputer(USHORT propId) const noexcept {
  const auto found = computers_.find(static_cast<ULONG>(propId) << 16);
  return found != computers_.end() ? found->second : nullptr;
}

const PropertyComputer& PropertySetTraits::getComputer(USHORT propId) const noexcept {
  const PropertyComputer* computer = findComputer(propId);
  return computer != nullptr ? *computer : FakePropComputer::instance;
}

bool PropertySetTraits::hasSpecialSetter(ULONG tag) const noexcept { return setters_.count(tag) != 0; }

const SpecialPropertySetter* PropertySetTraits::getSpecialSetter(USHORT propId) const noexcept {
  const auto found = setters_.find(static_cast<ULONG>(propId) << 16);
  return found != setters_.end() ? found->second : nullptr;
}

const PropertySetTraits& PropertySetTraits::forObjectType(std::uint32_t objectType) {
  switch (objectType) {
    case 0: return PropertyDescriptorTables::storeTraits();
    case 1: return PropertyDescriptorTables::folderTraits();
    case 2:
    case 3: return PropertyDescriptorTables::messageTraits();
    case 4: return PropertyDescriptorTables::embeddedMessageTraits();
    case 5: return PropertyDescriptorTables::attachTraits();
    case 6: return PropertyDescriptorTables::recipientTraits();
    default: return defaultTraits();
  }
}

const PropertySetTraits& PropertySetTraits::defaultTraits() {
  // Function-local statics are built once, under the compiler's lock; a construction
  // that throws leaves them unbuilt for the next request.
  static const PropertySetTraits traits(nullptr, nullptr, true);
  return traits;
}
