/*
 * Moves text between IStreams and a rich edit control. Creating a control first makes sure that
 * the control library is loaded; streamIntoControl and streamOutOfControl then send one message,
 * during which the control calls the matching callback chunk by chunk. The callbacks find their
 * stream through a context passed as the cookie and report failures as HRESULTs, which the two
 * functions turn into raised errors.
 */
#include "rtfwrapper/RichEditStreaming.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "common/ErrorLocation.h"
#include "common/Lock.h"
#include "platform/files/KnownFolders.h"
#include "platform/hresults.h"
#include "platform/lasterror.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace detail {
namespace {

constexpr std::string_view kRtfStart = "{\\rtf1\\";
constexpr std::string_view kAnsiCodePage = "\\ansicpg";
// The trailing blank ends the control word and belongs to the 10 characters inserted.
constexpr std::string_view kFromText = "\\fromtext ";

// The library, loaded by the first caller and held until the process ends.
class RichEditLibrary {
 public:
  void ensureLoaded() {
    CLockGuard guard(lock_);
    if (loaded_) return;
    // Set before the attempts, so a search that found no library is not repeated. Callers arriving
    // meanwhile wait on the lock until it is over.
    loaded_ = true;
    module_ = LoadLibraryW(L"MSFTEDIT.DLL");
    if (module_ != nullptr) return;
    const std::wstring office = officeRichEditLibraryPath();
    if (!office.empty()) module_ = LoadLibraryW(office.c_str());
    if (module_ == nullptr) module_ = LoadLibraryW(L"RichEd20.dll");
  }

 private:
  CLock lock_;
  bool loaded_ = false;       // guarded by lock_
  HMODULE module_ = nullptr;  // guarded by lock_
};

RichEditLibrary& richEditLibrary() {
  // Never destroyed: the module's reference goes with the process, after every static
  // of the control library that a release at exit would still reach.
  static RichEditLibrary* const library = new RichEditLibrary;
  return *library;
}

// The version text of the mail client's application class, empty when unusable.
std::wstring officeVersion() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Outlook.Application\\CurVer", 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char16_t buffer[260] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof buffer;
  // The null value name reads the key's default value. A value larger than the 520-byte buffer
  // gives a status other than success and counts as unusable.
  const LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size % 2 != 0) return {};
  // The size is in bytes: "Outlook.Application.16" with its terminator is 46 bytes, so 23 units,
  // and the text after the last dot is "16". The terminator is looked for within these units only,
  // since the registry does not guarantee one.
  const std::u16string_view value(buffer, size / 2);
  const std::size_t terminator = value.find(u'\0');
  if (terminator == std::u16string_view::npos) return {};
  const std::u16string_view text = value.substr(0, terminator);
  const std::size_t dot = text.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  return utf::utf16ToWide(text.substr(dot + 1));
}

}  // namespace

void loadRichEditLibrary() { richEditLibrary().ensureLoaded(); }

std::wstring officeRichEditLibraryPath() {
  const std::wstring version = officeVersion();
  if (version.empty()) return {};
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  const std::wstring tail = L"microsoft shared/Office" + version + L"/Riched20.dll";
  // PathAppendW supplies the separator and fails when the result would not fit the MAX_PATH
  // buffer.
  if (!PathAppendW(path, tail.c_str())) return {};
  return path;
}

RichEditWindow::~RichEditWindow() {
  if (window_ != nullptr) DestroyWindow(window_);
}

std::unique_ptr<RichEditWindow> createRichEditControlForStreaming(ULONGLONG inputSize) {
  loadRichEditLibrary();
  // A child of HWND_MESSAGE is a message-only window: it is not shown but still handles the stream
  // messages.
  HWND window =
      CreateWindowExW(0, MSFTEDIT_CLASS, nullptr, ES_MULTILINE, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr)
    window =
        CreateWindowExW(0, RICHEDIT_CLASSW, nullptr, ES_MULTILINE, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (window == nullptr)
    VESK_HERE("detail::createRichEditControlForStreaming").raise(HRESULT_FROM_WIN32(GetLastError()));
  // From here the object owns the window and destroys it on every way out.
  auto control = std::make_unique<RichEditWindow>(window);
  // An input of exactly 30000 bytes keeps the default limit; 40000 bytes set it to 80000.
  if (inputSize > kDefaultControlInput) SendMessageW(window, EM_EXLIMITTEXT, 0, static_cast<LPARAM>(inputSize * 2));
  return control;
}

DWORD richEditStreamInCallback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done) {
  auto* context = reinterpret_cast<RichEditStreamContext*>(cookie);
  ULONG read = 0;
  // Reading 0 bytes tells the control that the input is at its end; a nonzero return value stops
  // the streaming and arrives in dwError.
  const HRESULT hr = context->stream->Read(buffer, static_cast<ULONG>(size), &read);
  *done = static_cast<LONG>(read);
  return static_cast<DWORD>(hr);
}

DWORD richEditStreamOutCallback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done) {
  auto* context = reinterpret_cast<RichEditStreamContext*>(cookie);
  const std::string_view chunk(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
  if (context->insertFromText && chunk.starts_with(kRtfStart)) {
    const std::size_t codePage = chunk.find(kAnsiCodePage);
    // The search starts behind "\ansicpg", so it finds the backslash after the number:
    // "{\rtf1\ansi\ansicpg1252\deff0" becomes "{\rtf1\ansi\ansicpg1252\fromtext \deff0". Without
    // such a backslash in the chunk it is written unchanged and the flag stays set.
    const std::size_t next =
        codePage != std::string_view::npos ? chunk.find('\\', codePage + kAnsiCodePage.size()) : std::string_view::npos;
    if (next != std::string_view::npos) {
      std::string enlarged(chunk.substr(0, next));
      enlarged += kFromText;
      enlarged += chunk.substr(next);
      // For a chunk of 100 bytes 110 are written, and 100 are reported.
      ULONG written = 0;
      const HRESULT hr = context->stream->Write(enlarged.data(), static_cast<ULONG>(enlarged.size()), &written);
      // The control counts its own bytes only.
      *done = static_cast<LONG>(written) - static_cast<LONG>(kFromText.size());
      context->insertFromText = false;
      return static_cast<DWORD>(hr);
    }
  }
  ULONG written = 0;
  const HRESULT hr = context->stream->Write(buffer, static_cast<ULONG>(size), &written);
  *done = static_cast<LONG>(written);
  return static_cast<DWORD>(hr);
}

void streamIntoControl(HWND window, WPARAM format, IStream* stream) {
  // The context may live on the stack because SendMessageW returns after the last callback.
  RichEditStreamContext context{stream, false};
  EDITSTREAM edit{reinterpret_cast<DWORD_PTR>(&context), 0, &richEditStreamInCallback};
  SendMessageW(window, EM_STREAMIN, format, reinterpret_cast<LPARAM>(&edit));
  // The signed test lets positive results such as S_FALSE pass; negative HRESULTs are raised.
  if (static_cast<HRESULT>(edit.dwError) < 0) VESK_HERE("detail::streamIntoControl").raise(edit.dwError);
}

void streamOutOfControl(HWND window, WPARAM format, IStream* stream, bool insertFromText) {
  RichEditStreamContext context{stream, insertFromText};
  EDITSTREAM edit{reinterpret_cast<DWORD_PTR>(&context), 0, &richEditStreamOutCallback};
  SendMessageW(window, EM_STREAMOUT, format, reinterpret_cast<LPARAM>(&edit));
  if (static_cast<HRESULT>(edit.dwError) < 0) VESK_HERE("detail::streamOutOfControl").raise(edit.dwError);
}

}  // namespace detail
