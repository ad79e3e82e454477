#pragma once
// Where the cache of one profile lies on disk and the file operations on it: deletion
// by exact name or by mask with retries, renaming of extensions, and the test for the
// older single-file layout.
//
// Files of a profile, all directly in its data folder: "base.fdb" (the common
// database), "{GUID}.fdb" per store (named by the store's namespace GUID), ".mig"
// while a migration writes them, "storeids.fld", and "store.fdb" for the older layout.
//
// A database file that an attachment of this process or the engine of another process
// holds is never deleted, renamed or replaced: the operation is refused with the
// sharing-violation error, as Windows refuses it for an open file.

#include <string>

#include "platform/wintypes.h"

// The data root ("Cache Root Path" when set, else the user's data home followed by
// "Talvo/Mailbox Bridge"), then the profile name and, when not 0, the service number
// as "%08u", with a trailing "/"; with create the folders are made. A profile name
// holding a separator or "..", or an absolute one, is refused with E_INVALIDARG, and so
// are "" and "dbtemplates", which would name the data root and the template cache.
HRESULT getProfileDataFolder(const std::wstring& profile, ULONG service, bool create, std::wstring& folder);

// The folder "dbtemplates" under the data root, made when missing, with a trailing "/".
HRESULT getDbTemplatesFolder(std::wstring& folder);

// Deletes files. With exact false: every file matching the path followed by "*." and
// "fdb" (kind 0) or "mig" (any other kind); the path is a folder ending with "/",
// possibly followed by a name prefix ("{" matches the GUID-named files). With exact
// true the path is used as it stands: one file, an empty folder, or a wildcard in its
// last component. Up to 5 attempts, 500 ms apart; the failure of the last attempt is
// answered as an HRESULT (S_OK when everything matched is gone).
HRESULT removeFiles(const std::wstring& path, int kind, bool exact);
HRESULT removeFiles(const std::wstring& path, int kind);
HRESULT removeFiles(const std::wstring& path);

// Gives every file of the folder with the extension the new one (an existing target is
// replaced): S_OK when at least one file was renamed, S_FALSE when none, E_FAIL when a
// new name could not be formed, E_INVALIDARG when the folder is too long. A file that
// cannot be moved keeps its old extension.
HRESULT renameFiles(const std::wstring& folder, const std::wstring& extension, const std::wstring& newExtension);

// The profile's data folder (with a trailing "/") and, when check is set, whether
// "store.fdb" exists in it; false when the folder cannot be formed.
bool getLegacyStorePath(const std::wstring& profile, ULONG service, bool check, std::wstring& folder, bool& exists);
