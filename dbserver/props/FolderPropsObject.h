#pragma once
// FolderPropsObject: the property object of a folder (and of a search folder), written
// in place. It carries the client's rights on the folder, which decide its access bits
// and whether it opens read-only, the renaming rules of PR_DISPLAY_NAME, and the
// properties only the synchronizator may write or delete.

#include <cstdint>
#include <string>

#include "common/AccessRights.h"
#include "dbserver/props/SimplePropsObject.h"

class FolderPropsObject : public SimplePropsObject {
 public:
  explicit FolderPropsObject(const CLock& lock);

  // The folder kind's property set, made once per process.
  static const PropertySetTraits& propertySetTraits();

  // Binds the folder to its row: the rights (every right on the synchronizator's
  // connection), the access bits from them, read-only when they give only the read
  // access. E_ACCESSDENIED without the read access.
  void setupFolderFromDatabase(const ObjectLoadInfo& row);

  // The name with each of \ / : < > * ? " | replaced by an underscore.
  static std::wstring sanitizeFolderName(const std::wstring& name);

  // The stored folder-rights bits of the client on this folder.
  std::uint32_t getRights() const noexcept { return rights_; }

  // PR_DISPLAY_NAME renames the folder; the versions and the rights are the
  // synchronizator's; any other own-store tag is computed.
  HRESULT storeSpecialProp(const SPropValue* value, DbTransaction& transaction) override;
  // The content version and the rights only on the synchronizator's connection.
  HRESULT deleteSpecialProp(ULONG tag, DbTransaction& transaction) override;

 private:
  // The sanitized name, refused without the rename right and when a sibling has it.
  HRESULT storePropDisplayName(const SPropValue* value, DbTransaction& transaction);

  std::uint32_t rights_ = kAllFolderRights;
};
