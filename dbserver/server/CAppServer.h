#pragma once
// CAppServer: the COM class AppServer, the only class of the backend that clients
// create. It connects clients to mail profiles (each connect, create or append makes a
// new CAppConnection; the server keeps no list of them), removes a profile's cache,
// hands out synchronizators, extended errors and the shared log, registers client
// processes for watching and reports whether a profile is fully synchronized.
//
// Every method is a thread-hop entry point; its implementation is the method of the
// same name with the prefix AS_. connect and create run under the process's connection
// lock, so that clients connect one after another.

#include <array>
#include <boost/shared_ptr.hpp>

#include "common/ErrorReporter.h"
#include "common/ILogger.h"
#include "common/ZMutex.h"
#include "config/Log/StaticLogger.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/server/IAppServer.h"
#include "platform/com/ClassObjects.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ExternalConnection.h"
#include "platform/com/Marshal.h"

class CAppServer : public ComObjectRoot, public IAppServer {
 public:
  static constexpr ComAggregation aggregation = ComAggregation::Refused;
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CAppServer, IAppServer>(), comClassIdentity<CAppServer, IAppServer>(IID_CAppServer),
                      comAggregate<CAppServer>(IID_ILog, &CAppServer::logProxy_),
                      comAggregate<CAppServer>(IID_IMarshal, &CAppServer::marshaler_),
                      comAggregate<CAppServer>(IID_IExternalConnection, &CAppServer::externalConnection_)};
  }

  // The class object of CLSID_AppServer: every activation makes a new server.
  static HRESULT createClassObject(ComPtr<IClassFactory>& out) noexcept;

  // Raises HResultException when the private logger cannot be made.
  CAppServer();
  virtual ~CAppServer() = default;

  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- IAppServer entry points
  HRESULT connect(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                  IAppConnection** connection) override;
  HRESULT create(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                 IAppConnection** connection) override;
  HRESULT append(_ServerConfiguration* configuration, _ConnectionType kind, IAppConnection** connection) override;
  HRESULT migrate(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                  const wchar_t* caption) override;
  HRESULT remove(const wchar_t* profileName, ULONG serviceNumber, BOOL noteSynchronization) override;
  HRESULT getSynchronizator(_ServerConfiguration* configuration, int standalone,
                            ISynchronizator** synchronizator) override;
  HRESULT getError(HRESULT hr, _DbError** error) override;
  HRESULT reinitializeConnectionPools() override;
  HRESULT setCleanupPeriod(ULONG milliseconds) override;
  HRESULT resetNotificationSwitch() override;
  HRESULT setClientProcessId(ULONG processId, ULONGLONG processHandle, BOOL watch) override;
  HRESULT getProcessId(ULONG* processId) override;
  HRESULT getLog(ILog** log) override;
  HRESULT profileIsSynchronized(const wchar_t* profileName, ULONG serviceNumber, GUID* leftOut) override;
  HRESULT beginCompaction(_ServerConfiguration* configuration, long* storeCount) override;
  HRESULT compactNextStore(BSTR* storeFile) override;
  HRESULT getCompactionProgress(long* percent, BSTR* statusText) override;
  HRESULT cancelCompaction() override;
  HRESULT endCompaction() override;

  const boost::shared_ptr<ILogger>& getLogger() const noexcept { return logger_; }

  // The migration thread (MigrationThread.h) and the state of a running compaction
  // (CompactState.h).
  class MigrationThread;
  struct CompactState;

  // How often initConnection tries to remove a cache that needs migration, and the
  // pause before each retry.
  static constexpr int kRemoveAttempts = 5;
  static constexpr DWORD kRemoveRetryPauseMs = 500;

 protected:
  virtual HRESULT AS_connect(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                             IAppConnection** connection);
  virtual HRESULT AS_create(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags,
                            IAppConnection** connection);
  virtual HRESULT AS_append(_ServerConfiguration* configuration, _ConnectionType kind, IAppConnection** connection);
  virtual HRESULT AS_migrate(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                             const wchar_t* caption);
  virtual HRESULT AS_remove(const wchar_t* profileName, ULONG serviceNumber, BOOL noteSynchronization);
  virtual HRESULT AS_getSynchronizator(_ServerConfiguration* configuration, int standalone,
                                       ISynchronizator** synchronizator);
  virtual HRESULT AS_getError(HRESULT hr, _DbError** error);
  virtual HRESULT AS_reinitializeConnectionPools();
  virtual HRESULT AS_setCleanupPeriod(ULONG milliseconds);
  virtual HRESULT AS_resetNotificationSwitch();
  virtual HRESULT AS_setClientProcessId(ULONG processId, ULONGLONG processHandle, BOOL watch);
  virtual HRESULT AS_getProcessId(ULONG* processId);
  virtual HRESULT AS_getLog(ILog** log);
  virtual HRESULT AS_profileIsSynchronized(const wchar_t* profileName, ULONG serviceNumber, GUID* leftOut);
  virtual HRESULT AS_beginCompaction(_ServerConfiguration* configuration, long* storeCount);
  virtual HRESULT AS_compactNextStore(BSTR* storeFile);
  virtual HRESULT AS_getCompactionProgress(long* percent, BSTR* statusText);
  virtual HRESULT AS_cancelCompaction();
  virtual HRESULT AS_endCompaction();

 private:
  // Marks the process as migrating and starts the migration thread.
  void performMigration(_ServerConfiguration* configuration, const wchar_t* clientPath, ULONG clientProcessId,
                        const wchar_t* caption);
  // Compacts the state's file: the result, with the file handed back in every case.
  HRESULT compactStore(CompactState& state, const std::wstring& file);

  // A StaticLogger bound to the process's shared log for the server's life (unbound
  // when the log cannot be had).
  class PrivateLogger : public StaticLogger {
   public:
    PrivateLogger();
    ~PrivateLogger() override;

   private:
    ILog* sharedLog_ = nullptr;
  };

  // connect and create: under the connection lock.
  HRESULT initConnection(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags, IAppConnection** out);
  // One connection attempt; VESK_E_REQUIRED_MIGRATION comes back as the result.
  HRESULT connectOnce(_ServerConfiguration* configuration, _ConnectionType kind, ULONG flags, IAppConnection** out);
  // Removes the cache of a profile that needs migration; false when every attempt failed.
  bool removeForMigration(const std::wstring& profileName, ULONG serviceNumber);
  HRESULT handleException(const std::exception& error, int line, const char* function) noexcept;
  void logLine(int severity, int line, const char* function, const std::wstring& text, HRESULT hr = S_OK);

  boost::shared_ptr<ILogger> logger_;
  ErrorReporter errorReporter_;
  // Set by FinalConstruct, released by FinalRelease; read-only in between.
  ComPtr<IUnknown> logProxy_;
  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> externalConnection_;
  // Guards the status text of the compaction state.
  talvo::tiny::ZMutex compactionTextMutex_;
  talvo::tiny::ZMutex compactionMutex_;
  boost::shared_ptr<CompactState> compaction_;  // guarded by compactionMutex_
};

// Logs where the databases live, once per process: an error when the data root cannot
// be determined, a debug line when it is not the default one.
void logCacheRootOnce(const boost::shared_ptr<ILogger>& logger);
