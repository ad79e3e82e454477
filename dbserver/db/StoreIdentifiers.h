#pragma once
// The profile's store numbers: a small positive number per store GUID, unique both
// ways, kept in the profile's file "storeids.fld" and, as a second copy, in the registry
// value "StoreIdentifiers" (REG_BINARY) of the profile section (or of the product key
// for a configuration without a profile). Both copies hold the same text: the header
// name and ";" on the first line, then one "guid:number;" line per store, each line
// ended by CR LF.
//
// The table has a lock of its own, so that lookups by number may run beside the
// changes that pool initialisation and store creation make.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/Guid.h"
#include "common/ILogger.h"
#include "common/ServerConfiguration.h"
#include "platform/wintypes.h"

class StoreIdentifiers {
 public:
  // Makes the object for the configuration and loads the table from the two copies.
  // Failures are answered as HRESULTs (and logged); out is then left unset.
  static HRESULT create(const _ServerConfiguration* configuration, boost::shared_ptr<StoreIdentifiers>& out,
                        const boost::shared_ptr<ILogger>& logger);

  virtual ~StoreIdentifiers();

  // The store's number; a store without one gets the next number, saved to both
  // copies. E_FAIL when the file cannot be written: the number is then not handed out
  // again.
  HRESULT getStoreNumber(const Guid& store, ULONG& number);
  // Records the number the stores table holds for the store (saved with the next save).
  // A number that disagrees with the table empties the table, saves it so and answers
  // MAPI_E_COLLISION.
  HRESULT assignStoreNumber(const Guid& store, ULONG number);
  // S_OK with the store of that number, or S_FALSE (out unchanged).
  HRESULT findStoreByNumber(ULONG number, Guid& store) const;

  const std::wstring& filePath() const noexcept { return filePath_; }
  const std::wstring& registryKey() const noexcept { return registryKey_; }

 protected:
  explicit StoreIdentifiers(const boost::shared_ptr<ILogger>& logger);

 private:
  struct Table;

  void loadConfiguration(const _ServerConfiguration* configuration);
  void createFilePath();
  void load();
  // Adds the pairs of a text to the table: false for a malformed text (the pairs read
  // so far stay) or a GUID or number already in the table (the table is then emptied).
  bool parse(const std::string& text);
  bool save();
  std::string format() const;
  bool readFile(std::string& text) const;
  bool readRegistry(std::string& text) const;
  bool setIdentifiersStringToFile(const std::string& text) const;
  void setIdentifiersStringToRegistry(const std::string& text) const;
  // The file at path, opened to read or created to write; waits a while for a sharer.
  HANDLE openFile(const std::wstring& path, bool write) const;
  // Renames fresh over the file; waits a while for a reader that keeps it.
  bool replaceFile(const std::wstring& fresh) const;
  void logError(const char* function, int line, const std::wstring& text, HRESULT hr) const;

  mutable std::mutex mutex_;
  std::unique_ptr<Table> table_;  // guarded by mutex_
  bool profileLess_ = false;
  std::wstring profileName_;
  ULONG serviceNumber_ = 0;
  std::string headerName_;
  std::wstring filePath_;
  std::wstring registryKey_;
  ULONG highest_ = 0;  // guarded by mutex_
  boost::shared_ptr<ILogger> logger_;
};
