#pragma once
// What the named-property manager needs of the client connection it lives in: the
// profile's name cache (through the connection's group and its database operations,
// made on first use) and the connection's own IAppConnection. The client connection
// implements it and outlives the manager, which keeps a plain pointer.

#include <boost/shared_ptr.hpp>

#include "platform/wintypes.h"

class NamedPropsManagerCache;
struct IAppConnection;

class NamedPropsManagerConnection {
 public:
  // The profile's cache; raises (HResultException) when the connection cannot reach it.
  virtual boost::shared_ptr<NamedPropsManagerCache> getNamedPropsCache() = 0;
  // QueryInterface of the connection for IAppConnection: its HRESULT, and a counted
  // reference in out.
  virtual HRESULT queryAppConnection(IAppConnection** out) = 0;

 protected:
  ~NamedPropsManagerConnection() = default;
};
