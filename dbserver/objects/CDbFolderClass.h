#pragma once
// CDbFolderClass: what each of the two folder classes has alike over the folder base,
// given the class and its class identity: the interface map (the folder interfaces, both
// class identities, the marshaler and the external connection), the two creation forms,
// the maker of the opening path and the construction and release hooks.

#include <array>

#include "dbserver/objects/CDbFolder.h"
#include "dbserver/objects/ObjectMakers.h"
#include "dbserver/props/IAppConnection.h"

template <class Class, const IID& classIid>
class CDbFolderClass : public CDbFolder {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<Class, IDbMapiProps>(),
                      comInterface<Class, IDbFolder>(),
                      comClassIdentity<Class, IDbFolder>(IID_CDbFolder),
                      comClassIdentity<Class, IDbFolder>(classIid),
                      comAggregate<Class>(IID_IMarshal, &Class::marshaler_),
                      comAggregate<Class>(IID_IExternalConnection, &Class::externalConnection_)};
  }

  // The forms of CDbFolder::doCreate for the class.
  static void create(IAppConnection* connection, const Guid& storeId, bool readOnly, ComPtr<Class>* out, int typeCode) {
    doCreate(connection, storeId, readOnly, out, typeCode);
  }
  static void create(BasePropsObject& parent, ComPtr<Class>* out, int typeCode) { doCreate(parent, out, typeCode); }
  // The maker of the opening path: create and bindToDatabase.
  static ComPtr<IDbMapiProps> makeFromRow(const ObjectMakeRequest& request) { return doMakeFromRow<Class>(request); }

  HRESULT FinalConstruct() { return constructFolder(); }
  void FinalRelease() { releaseFolder(); }

 protected:
  CDbFolderClass() = default;
};
