#pragma once
// File operations on a profile's database files beside DbFiles: whether a file is
// known to be there, known to be absent or cannot be told; the deletion of one
// database file, refused while this process has it attached; and the move of store
// files whose common database is gone into the profile's "orphaned" folder.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ILogger.h"
#include "platform/wintypes.h"

namespace profileFiles {

enum class Presence { Present, Absent, Unknown };

// Unknown (with the Win32 error) when the file's state cannot be read, for example
// when its folder cannot be searched.
Presence presence(const std::wstring& path, DWORD& error);

// The Win32 error of deleting the file (ERROR_SUCCESS when deleted):
// ERROR_SHARING_VIOLATION while an attachment or another process holds it.
DWORD deleteDatabaseFile(const std::wstring& path);

// HRESULT_FROM_WIN32 of the error, E_FAIL for 0.
HRESULT errorResult(DWORD error) noexcept;

// Moves every "*.fdb" of the profile's data folder (ending with "/") into its subfolder
// "orphaned", names kept, each move logged; a file that cannot be moved (attached, or
// a name already taken there) stays where it is and is logged. The number moved.
int moveOrphanedStoreFiles(const std::wstring& folder, const boost::shared_ptr<ILogger>& logger);

}  // namespace profileFiles
