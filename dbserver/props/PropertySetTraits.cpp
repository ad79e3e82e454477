#include "dbserver/props/PropertySetTraits.h"

namespace {

using Ids = std::set<std::uint16_t>;

const Ids kFolderComputed = {0x0FFE, 0x0FF7, 0x0FFF, 0x0E09, 0x0FFA, 0x0FFB, 0x3414, 0xAF27,
                             0x340D, 0x340F, 0x360A, 0x3602, 0x3617, 0x3603, 0x0FF4, 0x0FF9,
                             0x0FF8, 0xAF01, 0xAF26, 0xAF08, 0xAF13, 0x6670, 0x65E0};
const Ids kMessageComputed = {0x0FFE, 0x0FF7, 0x0FFF, 0x0E09, 0x0E05, 0x0FFA, 0x0FFB, 0x3414, 0xAF27, 0x340D, 0x340F,
                              0x0FF4, 0x0FF9, 0x0FF8, 0xAF01, 0xAF26, 0xAF00, 0x0070, 0x300B, 0x65E0, 0x6670, 0xAF10};
const Ids kMessageOther = {0x0E17, 0x0E07, 0xAF0F, 0x0037, 0x0E1D, 0x0E08, 0x0E06};
const Ids kAttachmentComputed = {0x0FFE, 0x0FF7, 0x0FFA, 0x0FFB, 0x0FF9, 0x0FF8,
                                 0x3414, 0xAF27, 0x340D, 0x340F, 0xAF01, 0x0E20};

}  // namespace

const PropertySetTraits& PropertySetTraits::forObjectType(std::uint32_t objectType) {
  static const PropertySetTraits folder(kFolderComputed, {});
  static const PropertySetTraits message(kMessageComputed, kMessageOther);
  static const PropertySetTraits attachment(kAttachmentComputed, {});
  static const PropertySetTraits recipient({0x0FFE}, {0x3000});
  static const PropertySetTraits none({}, {});
  switch (objectType) {
    case 1: return folder;
    case 2:
    case 3: return message;
    case 5: return attachment;
    case 6: return recipient;
    default: return none;
  }
}

bool PropertySetTraits::hasFlags(ULONG tag, ULONG mask) const noexcept {
  const auto id = static_cast<std::uint16_t>(tag >> 16);
  return (mask & DESC_COMPUTED) != 0 && computed_.count(id) != 0;
}
