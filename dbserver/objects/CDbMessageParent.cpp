#include "dbserver/objects/CDbMessageParent.h"

#include "common/ErrorLocation.h"
#include "platform/hresults.h"

namespace {

[[noreturn]] void notYet(const char* function) { VESK_HERE(function).raise(E_NOTIMPL); }

}  // namespace

boost::shared_ptr<DbTransaction> CDbMessageParent::getTransaction() { notYet("CDbMessageParent::getTransaction"); }

void CDbMessageParent::releaseTransaction(const boost::shared_ptr<DbTransaction>&) {
  notYet("CDbMessageParent::releaseTransaction");
}

std::int64_t CDbMessageParent::getObjectVersion() { notYet("CDbMessageParent::getObjectVersion"); }

std::vector<std::int64_t> CDbMessageParent::getAttachmentVersions() {
  notYet("CDbMessageParent::getAttachmentVersions");
}

HRESULT CDbMessageParent::adviseSubobjects(IDbAdviseSink*, int, ULONG*) { return E_NOTIMPL; }

HRESULT CDbMessageParent::unadviseSubobjects(ULONG) { return E_NOTIMPL; }

IUnknown* CDbMessageParent::getMessageUnknown() { return nullptr; }
