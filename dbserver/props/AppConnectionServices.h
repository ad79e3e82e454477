#pragma once
// What the property layer needs of the client connection it is bound to: the
// connection's log, notification engine and role, the opening of other objects and the
// profile's stores, the registration of an opened message, the count of new messages, the named-property manager, and
// the connection's group with its lock, its pooled store connections and the connection's special property storage.
//
// The client connection implements it and answers QueryInterface for IID_CAppConnection
// (its class identity) with a pointer to this interface, counted on the connection. Until
// the connection declares IAppConnection itself, the property objects are bound to an
// IUnknown of the connection and hand it out queried for IID_IAppConnection.

#include <boost/shared_ptr.hpp>
#include <memory>

#include "common/Guid.h"
#include "dbserver/props/PropertyComputer.h"
#include "platform/com/Unknown.h"

class CLock;
class ConnectionGroup;
class DbConnection;
class OpenMessageGuard;
struct IAppConnection;
struct IDbMapiProps;
struct IDbNamedPropsManager;
struct IDbNotificationEngine;
struct ILog;

// The class identity of the client connection.
VESK_DEFINE_IID(IID_CAppConnection, 0xD9B214F3, 0x91BA, 0x49CB, 0xB5, 0x95, 0x3C, 0x46, 0xDA, 0x67, 0xFE, 0xF2);
// The client connection interface.
VESK_DEFINE_IID(IID_IAppConnection, 0x1069C819, 0x3208, 0x47F1, 0xB4, 0x77, 0xA6, 0xB3, 0xAC, 0x02, 0x32, 0x02);

struct IAppConnectionServices : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_CAppConnection; }

  // The connection's log, counted for the caller.
  virtual HRESULT getLog(ILog** out) = 0;
  // The group's notification engine, counted for the caller.
  virtual HRESULT getNotificationEngine(IDbNotificationEngine** out) = 0;
  // S_OK for a client (soft) connection, S_FALSE for the synchronizator's (hard) one.
  virtual HRESULT isClientConnection() = 0;
  // Opens an object of a store (a store object: its id as both).
  virtual HRESULT openObject(const GUID& objectId, const GUID& storeId, ULONG flags, IDbMapiProps** out) = 0;
  // The store GUIDs of the profile in a task-memory array that the caller frees.
  virtual HRESULT getStores(ULONG flags, ULONG* count, GUID** stores) = 0;
  virtual HRESULT getNamedPropsManager(IDbNamedPropsManager** out) = 0;

  virtual boost::shared_ptr<ConnectionGroup> getConnectionGroup() = 0;
  // The group's lock, or null.
  virtual const CLock* getGroupLock() = 0;
  // The group's pooled connection of the store, in the client role for a soft
  // connection and the synchronizator's otherwise (DatabaseOperations::getDbConnection).
  virtual boost::shared_ptr<DbConnection> getDbConnection(const Guid& storeId, bool firstUse) = 0;
  // A copy of the connection's special property storage; empty when it has none.
  virtual SpecialStoragePtr getSpecialStorage() = 0;
  // The group's openObject, registering the opening of a root message for this connection.
  virtual HRESULT openMessage(const Guid& objectId, bool modifying, bool newMessage,
                              std::shared_ptr<OpenMessageGuard>& guard) = 0;
  // Counts the first save of a new message in the process's performance counters.
  virtual void countNewMessage() noexcept = 0;

 protected:
  ~IAppConnectionServices() = default;
};
