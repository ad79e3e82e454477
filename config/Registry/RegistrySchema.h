#pragma once
// The registry schema of the product: its key paths, the roots, and the names of every
// value it reads or writes. One plain record, immutable after construction.
//
// When the other connector is installed (its key exists under HKEY_LOCAL_MACHINE),
// the settings live in the user's other connector key; the first construction that
// finds that key missing copies the user's product key into it.

#include <string>

#include "platform/registry/Registry.h"

class RegistrySchema {
 public:
  // Fills the schema and detects the other connector (copying the user's settings once).
  RegistrySchema();
  virtual ~RegistrySchema() = default;

  // The process-wide schema, made on first use.
  static const RegistrySchema& instance();

  // The key to read and write settings under HKEY_CURRENT_USER.
  std::wstring getProductKey() const;

  std::wstring productKey = L"Software\\Talvo\\Mailbox Bridge";
  std::wstring OtherConnectorKey = L"Software\\Talvo\\Pocket Bridge";
  HKEY localMachine = HKEY_LOCAL_MACHINE;
  HKEY currentUser = HKEY_CURRENT_USER;

  std::wstring logMaxSizeName = L"LogMaxSize";
  std::wstring logWarningName = L"LogWarning";
  std::wstring logDebugName = L"LogDebug";
  std::wstring logInfoName = L"LogInfo";
  std::wstring databaseOptimizationsDisabledName = L"Database Optimizations Disabled";
  std::wstring enablePerfCountersName = L"EnablePerfCounters";
  std::wstring useStandardGuidsName = L"UseStandardGuids";
  std::wstring cacheRootPathName = L"Cache Root Path";
  std::wstring useRoamingProfileName = L"Use Roaming Profile";
  std::wstring profileSectionKeyName = L"95e4783807057d44ae842880c947f009";
  std::wstring storeIdentifiersName = L"StoreIdentifiers";
  std::wstring migrationRunningName = L"MigrationRunning";
  std::wstring cacheDisabledName = L"Cache Disabled";
  std::wstring cacheSizeName = L"Cache Size";
  std::wstring updateDisabledName = L"Update Disabled";
  std::wstring requireSameVersionName = L"RequireSameVersion";
  std::wstring skipVersionName = L"SkipVersion";
  std::wstring upgradePolicyName = L"UpgradePolicy";
  std::wstring downgradePolicyName = L"DowngradePolicy";
  std::wstring maxAttachmentAgeName = L"MaxAttachmentAge";
  std::wstring deleteOldAttachmentsName = L"DeleteOldAttachments";
  std::wstring attachmentCleanupIntervalName = L"AttachmentCleanupInterval";

  bool otherConnectorInstalled = false;

 private:
  void detectOtherConnector();
};
