#pragma once
// One session of the store provider stand-in: the commands of a vesk-client script,
// each turned into calls on the backend's own COM objects as the store provider would
// make them. Its thread is not one of the program's, so every call hops like a
// client's. Nothing the session prints holds a password.
//
// Commands (one a line, words separated by blanks):
//   activate                 makes an AppServer object through its class object
//   pid                      registers the client's process (the socket's peer) for watching
//   backendpid               prints the backend's process id
//   set NAME VALUE           a configuration field: profile, mailprofile, host, user,
//                            password, type, service (the value is the rest of the line)
//   create [hard] | connect [hard]
//                            a connection to the configured profile, soft unless "hard"
//                            (the synchronizator's kind, which makes stores); create
//                            makes the cache, an existing one is no failure
//   stores                   prints the ids of the connection's stores
//   createstore OWNER        makes a store (its root folder with it) and opens it
//   openstore ID             opens a store
//   openroot                 opens the current store's root folder
//   createfolder NAME        makes (or opens) a folder below the current one and opens it
//   openfolder ID            opens a folder of the current store
//   disconnect               releases the connection and everything opened through it
//   release                  releases the AppServer object too
// The commands of messages, tables, searches and bodies answer that they are not
// available.

#include <string>
#include <vector>

#include "common/ServerConfiguration.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/server/IAppConnection.h"
#include "dbserver/server/IAppServer.h"
#include "platform/com/ComPtr.h"

class StoreProviderSession {
 public:
  // `clientProcessId`: the process of the session's client (0: unknown).
  explicit StoreProviderSession(unsigned clientProcessId);
  ~StoreProviderSession();
  StoreProviderSession(const StoreProviderSession&) = delete;
  StoreProviderSession& operator=(const StoreProviderSession&) = delete;

  // Runs one command line: the lines it prints, the last one the result line.
  std::vector<std::string> execute(const std::string& line);

  // Releases every object the session holds.
  void releaseAll() noexcept;

 private:
  // The command's printed lines go to `out`; the result is its HRESULT.
  HRESULT run(const std::vector<std::string>& words, const std::string& rest, std::vector<std::string>& out);
  HRESULT setField(const std::string& name, const std::string& value);
  HRESULT openConnection(bool create, bool hard, std::vector<std::string>& out);
  // The store and folder commands; S_FALSE for a command that is none of them.
  HRESULT runStoreCommand(const std::vector<std::string>& words, const std::string& rest,
                          std::vector<std::string>& out);

  const unsigned clientProcessId_;
  ServerConfigurationGuard configuration_;
  ComPtr<IAppServer> server_;
  ComPtr<IAppConnection> connection_;
  ComPtr<IDbMsgStore> store_;
  GUID storeId_{};
  ComPtr<IDbFolder> folder_;
};
