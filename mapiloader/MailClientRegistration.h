#pragma once
// The set-up of the programs registers the MAPI library substitute as a mail client
// does: HKEY_LOCAL_MACHINE "Software\Clients\Mail" names the client (its default
// value), and the client's key holds "DllPathEx", the library's path.

#include <string>

#include "platform/wintypes.h"

namespace mapiLoader {

// The client name the substitute is registered under (not "Microsoft Outlook").
inline constexpr const wchar_t* kSubstituteMailClient = L"Vesk Mail";

// Makes the substitute at libraryPath (an absolute path) the default mail client's
// MAPI library; S_OK or the registry's error as an HRESULT.
HRESULT registerSubstituteMailClient(const std::wstring& libraryPath);

}  // namespace mapiLoader
