/*
 * Sets the rules for the few properties that a message inside an attachment treats in its own way
 * and hands the other special tags to MessageCommonPropsObject. A client's write of the
 * modification time and touchLastModificationTime fill the same member, so the later one stands.
 */
#include "dbserver/props/EmbeddedMessagePropsObject.h"

#include "dbserver/props/PropertyDescriptorTables.h"
#include "platform/TimeStamps.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

constexpr ULONG kLastModificationTime = 0x30080040;

// The high half is widened before the shift, since a 32-bit value cannot be shifted by 32. High 1
// with low 5 gives 0x100000005.
std::int64_t fileTimeNumber(const FILETIME& time) noexcept {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

}  // namespace

EmbeddedMessagePropsObject::EmbeddedMessagePropsObject(const CLock& lock)
    : MessageCommonPropsObject(&propertySetTraits(), lock) {}

const PropertySetTraits& EmbeddedMessagePropsObject::propertySetTraits() {
  return PropertyDescriptorTables::embeddedMessageTraits();
}

HRESULT EmbeddedMessagePropsObject::storeSpecialProp(const SPropValue* value, DbTransaction& transaction) {
  switch (PROP_ID(value->ulPropTag)) {
    case 0x0E08:  // PR_MESSAGE_SIZE
      return MAPI_E_COMPUTED;
    case 0x3008:  // PR_LAST_MODIFICATION_TIME
      // The identifier alone does not prove the type, and Value.ft may be read from the union only
      // for the full time tag.
      if (value->ulPropTag != kLastModificationTime) return MAPI_E_UNEXPECTED_TYPE;
      lastModificationTime_ = fileTimeNumber(value->Value.ft);
      return S_OK;
    default: return MessageCommonPropsObject::storeSpecialProp(value, transaction);
  }
}

HRESULT EmbeddedMessagePropsObject::readParentId(Guid& out, DbTransaction&) {
  out = getParentIdRef();
  return S_OK;
}

void EmbeddedMessagePropsObject::touchLastModificationTime() { lastModificationTime_ = fileTimeNumber(fileTimeNow()); }

void EmbeddedMessagePropsObject::processDisplayAddressesInEmbeddedMessage() {
  // With unchanged recipients no write transaction is started.
  if (!areRecipientsChanged()) return;
  runAttempts(TransactionKind::write, "EmbeddedMessagePropsObject::processDisplayAddressesInEmbeddedMessage",
              [&](DbTransaction& transaction) { processDisplayAddresses(transaction); });
}
