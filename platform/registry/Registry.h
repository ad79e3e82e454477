#pragma once
// The registry: a file-backed tree with one hive per root (HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT) in the folder that VESK_REGISTRY names
// (default: the user's configuration folder). HKEY_CURRENT_USER\Software\Classes is
// the same tree as HKEY_CLASSES_ROOT. Key and value names compare without regard to
// case and keep the case they were created with. Value data are stored as given
// (string data are UTF-16, as the callers hand them over). Every change is written
// to its hive file atomically under a lock shared by all processes.
//
// The functions answer as their Windows namesakes do, with Win32 error codes.

#include "platform/accessrights.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Key options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Change notification filters.
inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access, PHKEY result);
// Creates every missing level. security may be null; its descriptor, when given,
// becomes the security of the keys created. A key more than 512 levels below its
// root is refused with ERROR_INVALID_PARAMETER.
LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, const wchar_t* keyClass, DWORD options,
                        REGSAM access, const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);

// A null or empty name is the key's default (unnamed) value. Names hold at most
// 16,383 characters (ERROR_INVALID_PARAMETER beyond).
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* name);

// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey);
LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM view, DWORD reserved);
// Deletes the subkey with everything below it; with a null subkey, the key's own
// values and subkeys (the key itself stays).
LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subKey);

// Subkeys in order of their names (case-insensitive); values in the order they were
// first set. Name sizes count characters with the terminator on the way in and
// without it on the way out.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameSize, DWORD* reserved, wchar_t* keyClass,
                      DWORD* classSize, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classSize, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);

// Copies the values and subkeys of key\subKey (the key itself with a null subkey)
// into destination, recursively, replacing values of the same names
// (ERROR_INVALID_PARAMETER when the copy would nest keys deeper than 512 levels).
LSTATUS SHCopyKeyW(HKEY key, const wchar_t* subKey, HKEY destination, DWORD reserved);

// A one-shot watch of the key: the event is signalled once the key's values (or, by
// the filter, its subkeys or security; with watchSubtree, those of every key below)
// change, in this process or another, or when the key is deleted or this handle
// closed. Not asynchronous, the call waits for that change itself (the event is not
// used). The handle needs KEY_NOTIFY.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor, DWORD* size);
LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);
