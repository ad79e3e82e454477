#pragma once
// The vocabulary of the property layer: for each object kind the tags that are not
// ordinary stored properties, with their descriptor flags and computers, the kind's
// object-valued tags, and the kind's traits singleton built from them on first use.
// A tag that no row names, that is not object-valued and that has no special setter is
// an ordinary stored property of the kind.

#include "dbserver/props/PropertySetTraits.h"

namespace PropertyDescriptorTables {

// The tables, each ending with the row of tag 1, and the object-valued lists, ending
// with 1.
const PropertyDescriptor* storeTable() noexcept;
const PropertyDescriptor* folderTable() noexcept;
// Messages and associated messages.
const PropertyDescriptor* messageTable() noexcept;
const PropertyDescriptor* embeddedMessageTable() noexcept;
const PropertyDescriptor* attachTable() noexcept;
const PropertyDescriptor* recipientTable() noexcept;

const ULONG* storeObjectTags() noexcept;
const ULONG* folderObjectTags() noexcept;
// Messages, associated and embedded messages.
const ULONG* messageObjectTags() noexcept;
const ULONG* attachObjectTags() noexcept;

// The traits singletons. All kinds but the recipient know the special setters.
const PropertySetTraits& storeTraits();
const PropertySetTraits& folderTraits();
const PropertySetTraits& messageTraits();
const PropertySetTraits& embeddedMessageTraits();
const PropertySetTraits& attachTraits();
const PropertySetTraits& recipientTraits();

}  // namespace PropertyDescriptorTables
