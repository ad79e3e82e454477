// The recipient rows of a recipient table, read through the recipient storage.
#include "common/ErrorLocation.h"
#include "dbserver/tables/DbTableAccessor.h"
#include "platform/hresults.h"

HRESULT DbTableAccessor::readRecipientColumn(SqlClient::IStatement&, ULONG, const std::string&, ULONG, SPropValue&,
                                             void*) {
  return E_NOTIMPL;
}

void DbTableAccessor::loadRowSetFromRecipients(const SPropTagArray&, const PropertyAccessor::RequestSet&,
                                               const std::set<ULONG>&, const RequestedObjects&, SRowSet&) {
  VESK_HERE("DbTableAccessor::loadRowSetFromRecipients").raise(E_NOTIMPL, L"Recipient rows are not available yet");
}
