/*
 * Gathers facts about the machine from the registry, the system calls and the engine library, and
 * joins them into the block that opens a new log file. text() runs the queries in sequence and
 * passes each result to one lambda that adds a line. The affinity, locale, engine and volume
 * helpers leave their result empty when a query fails, and the lambda drops empty values, so a
 * failure costs one line and not the header.
 */
#include "config/Log/LogFileHeader.h"

#include <locale>
#include <vector>

#include "config/DataDirs/DataDirectories.h"
#include "config/DataDirs/WindowsVersionInfo.h"
#include "config/Log/LogText.h"
#include "platform/files/Volumes.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Process.h"
#include "platform/kernel/ThreadId.h"
#include "platform/registry/FileVersion.h"
#include "platform/registry/Registry.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Concat.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace logFileHeader {
namespace {

constexpr const wchar_t* kProcessorKey = L"Hardware\\Description\\System\\CentralProcessor\\0";

// The processor's name as the machine's registry gives it, else as the system reports it.
std::string processorName() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProcessorKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // Room for 260 UTF-16 units and a terminator; a longer value fails the query and the system's
    // own name is used instead.
    std::vector<char16_t> buffer(261);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    const LONG status =
        RegQueryValueExW(key, L"ProcessorNameString", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    RegCloseKey(key);
    // The size is in bytes and the registry does not guarantee a terminating zero, so both are
    // checked before the text is used. "AB" is stored in 6 bytes: the size is even, buffer[2] is
    // zero, and the string takes 6 / 2 - 1 = 2 units. Fewer than 4 bytes cannot hold a character
    // and its zero.
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 4 && size % 2 == 0 &&
        buffer[size / 2 - 1] == u'\0')
      return utf::utf16ToUtf8(std::u16string(buffer.data(), size / 2 - 1));
  }
  return systeminfo::processorName();
}

std::string affinity() {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
  if (!process) return {};
  DWORD_PTR mask = 0, system = 0;
  if (!GetProcessAffinityMask(process.get(), &mask, &system)) return {};
  return vesk::text::concat(">", affinityText(mask), "<");
}

// The empty name selects the environment's locale, and the constructor throws when the system does
// not have it; the catch turns that into a missing line.
std::string localeName() {
  try {
    return std::locale("").name();
  } catch (const std::exception&) {
    return {};
  }
}

std::string engineVersion() {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(kEngineLibrary, &handle);
  if (size == 0) return {};
  // The version data is read in two steps, first its size and then the block. VerQueryValueW
  // returns a pointer into this block, so the vector must live as long as info is used.
  std::vector<BYTE> block(size);
  void* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(kEngineLibrary, handle, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", &fixed, &length) || length == 0)
    return {};
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // Each 32-bit half packs two 16-bit numbers, the more significant one on top: dwFileVersionMS
  // 0x00030002 gives "3.2".
  return std::to_string(info->dwFileVersionMS >> 16) + "." + std::to_string(info->dwFileVersionMS & 0xFFFF) + "." +
         std::to_string(info->dwFileVersionLS >> 16) + "." + std::to_string(info->dwFileVersionLS & 0xFFFF);
}

std::string driveTypeText(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE: return "(removable disk)";
    case DRIVE_FIXED: return "(fixed disk)";
    case DRIVE_REMOTE: return "(remote disk)";
    case DRIVE_CDROM: return "(CDROM)";
    case DRIVE_RAMDISK: return "(RAM disk)";
    default: return "";
  }
}

// The volume of the data root, its file system and its free space.
void volumeFacts(std::string& fileSystem, std::string& freeSpace) {
  // An early return leaves both strings as the caller passed them; text() passes empty ones, so
  // their lines are dropped.
  std::wstring root;
  if (FAILED(getProfileDataDir(root, L"", 0, false))) return;
  wchar_t volume[261];
  if (!GetVolumePathNameW(root.c_str(), volume, 261)) return;
  wchar_t name[261];
  if (GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, name, 261))
    fileSystem = utf::wideToUtf8(name) + " ";
  // Appended, not assigned: the drive type follows the file system's name, or stands alone when
  // that name could not be had.
  fileSystem += driveTypeText(GetDriveTypeW(volume));
  // This receives the bytes available to the calling user, which can be fewer than the volume's
  // free bytes; the shift by 10 makes 1048576 bytes "1024 k".
  ULARGE_INTEGER free{};
  if (GetDiskFreeSpaceExW(volume, &free, nullptr, nullptr)) freeSpace = std::to_string(free.QuadPart >> 10) + " k";
}

}  // namespace

std::string affinityText(unsigned long long mask) {
  // The loop below would give an empty string for zero.
  if (mask == 0) return "0";
  std::string bits;
  // The lowest bit is written first, so the text reads the reverse of the usual binary notation: 6
  // (binary 110) gives "011".
  for (; mask != 0; mask >>= 1) bits += (mask & 1) != 0 ? '1' : '0';
  return bits;
}

std::string text(const std::string& reason) {
  // startsAsALogFile in LogFileNames.cpp matches this beginning exactly, after the byte-order
  // mark. If its blanks or stars change, that pattern must change too, or rotation will not
  // replace backups that start with the new header.
  const std::string first = logText::timestamp() + "  **************************  ";
  const std::string indent(first.size() + 1, ' ');
  std::string out = first + reason + "  **************************\r\n\r\n";
  auto line = [&](const char* label, const std::string& value) {
    if (!value.empty()) out += indent + label + value + "\r\n";
  };
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  WindowsVersionInfo windows;
  std::string fileSystem, freeSpace;
  volumeFacts(fileSystem, freeSpace);
  line("Number of cores: ", std::to_string(system.dwNumberOfProcessors));
  line("CPU0: ", processorName());
  line("Process Affinity Mask: ", affinity());
  line("Windows version: ", utf::wideToUtf8(windows.getFullText()));
  line("Windows locale: ", localeName());
  line("Time zone: ", utf::wideToUtf8(windows.getTimeZoneName()));
  line("Firebird version: ", engineVersion());
  line("File system: ", fileSystem);
  line("Free space: ", freeSpace);
  line("Version: ", logText::versionText());
  return out + "\r\n";
}

}  // namespace logFileHeader
