#pragma once
// CDbNamedPropsManager: the COM face of the profile's name cache inside every client
// connection. It is only ever made aggregated into its connection (the connection is the
// outer object, so AddRef, Release and QueryInterface on its interface act on the
// connection, and it lives exactly as long as the connection); it answers its
// interface, its class identity (the object itself), and aggregates the free-threaded
// marshaler and a data-object external connection. It keeps no mapping of its own:
// every call finds the profile's cache through the connection and forwards to it.
// Every method runs on a thread of the system's own (the thread hop).

#include <array>

#include "dbserver/namedprops/IDbNamedPropsManager.h"
#include "dbserver/namedprops/NamedPropsManagerConnection.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

// The class identity, which gives the implementation object itself.
VESK_DEFINE_IID(IID_CDbNamedPropsManager, 0xFB7ACEB3, 0x7C0B, 0x41D0, 0x96, 0xBD, 0xAB, 0x8E, 0x92, 0x08, 0x3D, 0x8B);

class CDbNamedPropsManager : public ComObjectRoot, public IDbNamedPropsManager {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Required;
  static constexpr auto interfaceMap() {
    return std::array{
        comInterface<CDbNamedPropsManager, IDbNamedPropsManager>(),
        comClassIdentity<CDbNamedPropsManager, IDbNamedPropsManager>(IID_CDbNamedPropsManager),
        comAggregate<CDbNamedPropsManager>(IID_IMarshal, &CDbNamedPropsManager::marshaler_),
        comAggregate<CDbNamedPropsManager>(IID_IExternalConnection, &CDbNamedPropsManager::externalConnection_)};
  }

  // A new manager aggregated into `outer`; its inner IUnknown goes to `inner`, which
  // the outer object keeps for as long as it lives.
  static HRESULT create(IUnknown* outer, ComPtr<IUnknown>& inner) noexcept;

  CDbNamedPropsManager() = default;

  HRESULT FinalConstruct();
  void FinalRelease();

  // E_INVALIDARG for null. Called by the connection while it is set up, before any
  // client can reach the manager.
  HRESULT setAppConnection(NamedPropsManagerConnection* connection);

  HRESULT getConnection(IAppConnection** connection) override;
  HRESULT getLastError(HRESULT hr, _DbError** error) override;
  HRESULT getAllNames(GUID* propertySet, BOOL includeIds, BOOL includeStrings, SPropTagArray** tags,
                      _MAPINAMEID_ARRAY** names) override;
  HRESULT getNamesFromIds(SPropTagArray* tags, BOOL includeIds, BOOL includeStrings,
                          _MAPINAMEID_ARRAY** names) override;
  HRESULT getIdsFromNames(_MAPINAMEID_ARRAY* names, BOOL create, SPropTagArray** tags) override;

 private:
  HRESULT AS_getConnection(IAppConnection** connection);
  HRESULT AS_getLastError(HRESULT hr, _DbError** error);
  HRESULT AS_getAllNames(GUID* propertySet, BOOL includeIds, BOOL includeStrings, SPropTagArray** tags,
                         _MAPINAMEID_ARRAY** names);
  HRESULT AS_getNamesFromIds(SPropTagArray* tags, BOOL includeIds, BOOL includeStrings, _MAPINAMEID_ARRAY** names);
  HRESULT AS_getIdsFromNames(_MAPINAMEID_ARRAY* names, BOOL create, SPropTagArray** tags);

  // Set once by setAppConnection, before the manager is handed out.
  NamedPropsManagerConnection* connection_ = nullptr;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
};
