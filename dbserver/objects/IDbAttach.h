#pragma once
// IDbAttach: an attachment of a message or of an embedded message. It adds no method to
// IDbMapiProps.

#include "comsupport/IDbMapiProps.h"

VESK_DEFINE_IID(IID_IDbAttach, 0xD3C525C8, 0x712C, 0x431E, 0x9F, 0x30, 0x0D, 0xA3, 0x09, 0x63, 0x3A, 0xA4);

struct IDbAttach : IDbMapiProps {
  static constexpr const IID& iid() noexcept { return IID_IDbAttach; }

 protected:
  ~IDbAttach() = default;
};
