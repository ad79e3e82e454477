#pragma once
// Conversions between the access rights stored for folders and messages and the MAPI
// access flags of PR_ACCESS. Stored rights use the eight low bits (the access-control
// letters l r s w i c d a, from 0x01 up) and, for folders, 0x2000 (deletion withheld).

#include <cstdint>

inline constexpr std::uint32_t kRightLookup = 0x01;      // l
inline constexpr std::uint32_t kRightRead = 0x02;        // r
inline constexpr std::uint32_t kRightSeen = 0x04;        // s
inline constexpr std::uint32_t kRightWrite = 0x08;       // w
inline constexpr std::uint32_t kRightInsert = 0x10;      // i
inline constexpr std::uint32_t kRightCreate = 0x20;      // c
inline constexpr std::uint32_t kRightDelete = 0x40;      // d
inline constexpr std::uint32_t kRightAdminister = 0x80;  // a
inline constexpr std::uint32_t kRightNoDelete = 0x2000;  // folders: withholds deletion
inline constexpr std::uint32_t kAllFolderRights = 0xFF;  // a folder whose rights are not restricted

std::uint32_t folderRightsToAccess(std::uint32_t rights) noexcept;
std::uint32_t messageRightsToAccess(std::uint32_t rights) noexcept;
std::uint32_t folderAccessToRights(std::uint32_t access) noexcept;
std::uint32_t messageAccessToRights(std::uint32_t access) noexcept;
