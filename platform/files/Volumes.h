#pragma once
// Volumes are mounted file systems: a volume's path is its mount point with a trailing
// "/", its file-system name the mounted type ("ext4", "tmpfs", ...). Volumes have no
// labels; the serial number is the device number.

#include "platform/wintypes.h"

inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_REMOTE = 4;
inline constexpr UINT DRIVE_CDROM = 5;
inline constexpr UINT DRIVE_RAMDISK = 6;

inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;

// The volume that holds a path, which need not exist yet (its nearest existing folder
// counts). size counts characters with the terminator.
BOOL GetVolumePathNameW(const wchar_t* path, wchar_t* volume, DWORD size) noexcept;

// Every out argument may be null.
BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* volumeName, DWORD volumeNameSize, DWORD* serialNumber,
                           DWORD* maximumComponentLength, DWORD* fileSystemFlags, wchar_t* fileSystemName,
                           DWORD fileSystemNameSize) noexcept;

// RAM disk for tmpfs and ramfs, remote for network file systems, CD-ROM for disc file
// systems, removable when the block device says so, fixed otherwise; no root dir when
// the path does not exist.
UINT GetDriveTypeW(const wchar_t* root) noexcept;

BOOL GetDiskFreeSpaceExW(const wchar_t* path, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) noexcept;
