#pragma once
// IDbNamedPropsManager: named properties as clients of a connection map them to property
// identifiers and back. The first two methods are those of every database object of a
// connection; slot order is binding. A BOOL counts as true when it is not zero.

#include "platform/com/Unknown.h"
#include "platform/mapi/MapiStructs.h"

struct IAppConnection;
struct _DbError;

VESK_DEFINE_IID(IID_IDbNamedPropsManager, 0x4E797D1C, 0x2480, 0x4F72, 0x9D, 0x76, 0xC2, 0xA8, 0x40, 0xDA, 0xC1, 0x05);

struct IDbNamedPropsManager : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IDbNamedPropsManager; }

  // The owning connection with a reference.
  virtual HRESULT getConnection(IAppConnection** connection) = 0;
  // The last error of the profile's named-property work recorded for hr.
  virtual HRESULT getLastError(HRESULT hr, _DbError** error) = 0;
  // Names of one set (null: all) with their tags; both arrays belong to the caller.
  virtual HRESULT getAllNames(GUID* propertySet, BOOL includeIds, BOOL includeStrings, SPropTagArray** tags,
                              _MAPINAMEID_ARRAY** names) = 0;
  virtual HRESULT getNamesFromIds(SPropTagArray* tags, BOOL includeIds, BOOL includeStrings,
                                  _MAPINAMEID_ARRAY** names) = 0;
  virtual HRESULT getIdsFromNames(_MAPINAMEID_ARRAY* names, BOOL create, SPropTagArray** tags) = 0;

 protected:
  ~IDbNamedPropsManager() = default;
};
