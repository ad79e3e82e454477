/*
 * Turns the rights stored with a folder's row into its access bits and applies them to opening,
 * renaming and deleting properties. The setup has to run before a client writes, because the
 * member starts with every right and storePropDisplayName tests that same member. Refusals inside
 * a rename are raised as exceptions and turned into an HRESULT at the end of the method.
 */
#include "dbserver/props/FolderPropsObject.h"

#include "common/AccessRights.h"
#include "common/ErrorLocation.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/props/PropertyDescriptorTables.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kFile = "FolderPropsObject";

constexpr USHORT kDisplayNameId = 0x3001;     // PR_DISPLAY_NAME
constexpr USHORT kObjectVersionId = 0xAF05;   // PR_NAMED_OBJECT_VERSION
constexpr USHORT kContentVersionId = 0xAF06;  // PR_NAMED_CONTENT_VERSION
constexpr USHORT kMyRightsId = 0xAF0A;        // PR_NAMED_MY_RIGHTS
constexpr std::uint32_t kAccessRead = 0x2;    // MAPI_ACCESS_READ

}  // namespace

FolderPropsObject::FolderPropsObject(const CLock& lock) : SimplePropsObject(&propertySetTraits(), lock) {}

const PropertySetTraits& FolderPropsObject::propertySetTraits() { return PropertyDescriptorTables::folderTraits(); }

void FolderPropsObject::setupFolderFromDatabase(const ObjectLoadInfo& row) {
  setupObjectFromDatabase(row);
  rights_ = isClientConnection() ? static_cast<std::uint32_t>(row.objectRights) : kAllFolderRights;
  const std::uint32_t access = folderRightsToAccess(rights_);
  setAccess(access);
  // This comes after the access bits are set but ends the setup, so a folder without the read bit
  // is not opened, whatever other rights it has.
  if ((access & kAccessRead) == 0) {
    VESK_HERE_SEVERITY("FolderPropsObject::setupFolderFromDatabase", logSeverity::warning)
        .raiseFormatted(E_ACCESSDENIED, "Cannot open folder id=%s: missing MAPI_ACCESS_READ right",
                        row.object.id.toString());
  }
  // The test is for equality: access 0x2 alone makes the folder read-only, while one more bit
  // beside it leaves the folder writable. A folder that is already read-only stays so.
  if (!isReadOnly() && access == kAccessRead) setReadOnly(true);
}

// Characters are replaced one for one, so the length stays the same, but two names can become one:
// "a:b" and "a/b" both give "a_b".
std::wstring FolderPropsObject::sanitizeFolderName(const std::wstring& name) {
  std::wstring sanitized = name;
  for (wchar_t& c : sanitized) {
    switch (c) {
      case L'\\':
      case L'/':
      case L':':
      case L'<':
      case L'>':
      case L'*':
      case L'?':
      case L'"':
      case L'|': c = L'_'; break;
      default: break;
    }
  }
  return sanitized;
}

HRESULT FolderPropsObject::storeSpecialProp(const SPropValue* value, DbTransaction& transaction) {
  switch (PROP_ID(value->ulPropTag)) {
    case kDisplayNameId: return storePropDisplayName(value, transaction);
    case kObjectVersionId:
    case kContentVersionId:
    case kMyRightsId: return storeServerOwnedProp(value, transaction);
    // Special tags without a case of their own are refused here, and nothing is stored for them.
    default: return MAPI_E_COMPUTED;
  }
}

HRESULT FolderPropsObject::deleteSpecialProp(ULONG tag, DbTransaction& transaction) {
  switch (PROP_ID(tag)) {
    // Without its stored rights a folder falls back to every right: only the
    // synchronizator may remove them.
    case kContentVersionId:
    case kMyRightsId: return deleteServerOwnedProp(tag, transaction);
    // The object version ends here too, so unlike the two above it cannot be deleted on the
    // synchronizator's connection either.
    default: return E_ACCESSDENIED;
  }
}

HRESULT FolderPropsObject::storePropDisplayName(const SPropValue* value, DbTransaction& transaction) {
  constexpr const char* function = "FolderPropsObject::storePropDisplayName";
  // Checked first because lpszW is the valid union member only for a PT_UNICODE value.
  if (PROP_TYPE(value->ulPropTag) != PT_UNICODE) return MAPI_E_UNEXPECTED_TYPE;
  try {
    if (value->Value.lpszW == nullptr)
      raiseHResult(E_INVALIDARG, kFile, __LINE__, function, L"propValue.Value.lpszW is NULL");
    // The right comes before the name, so that a client who may not rename the folder
    // learns nothing of its siblings' names.
    if ((rights_ & kRightAdminister) == 0 || (rights_ & kRightNoDelete) != 0) {
      raiseSeverityHResult(E_ACCESSDENIED, logSeverity::debug, kFile, __LINE__, function,
                           L"Admin rights needed to change folder name");
    }
    // The name is sanitized before the lookup, so the collision check sees the text that will be
    // stored: "a:b" collides with a sibling called "a_b".
    const std::u16string name =
        utf::wideToUtf16(sanitizeFolderName(utf::utf16ToWide(std::u16string_view(value->Value.lpszW))));
    Guid parentId;
    const HRESULT parent = readParentId(parentId, transaction);
    if (FAILED(parent)) raiseHResult(parent, kFile, __LINE__, function);
    bool found = false;
    transaction.dbProc_find_folder_by_name_cs(parentId, utf::utf16ToUtf8(name), found);
    if (found) {
      VESK_HERE_SEVERITY(function, logSeverity::debug)
          .raiseFormatted(MAPI_E_COLLISION, "Folder with name %s already exists", utf::utf16ToUtf8(name));
    }
    // A shallow copy keeps the caller's value unchanged. Its pointer leads into the local name,
    // which must therefore live until storeProp returns.
    SPropValue sanitized = *value;
    sanitized.Value.lpszW = const_cast<WCHAR*>(name.c_str());
    return storeProp(getObjectIdRef().version, &sanitized, transaction, 2);
  } catch (const std::exception& error) {
    return DbUtilities::handleException(getLogger(), getErrorReporter(), error, kFile, __LINE__, function);
  }
}
