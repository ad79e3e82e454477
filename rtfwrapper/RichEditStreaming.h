#pragma once
// The rich edit control of the conversions: the control library loaded once per
// process, a hidden control made for one conversion and destroyed with it, and the
// stream callbacks that move the control's text from and to IStreams.

#include <memory>
#include <string>

#include "platform/com/Stream.h"
#include "platform/richedit/RichEdit.h"

namespace detail {

// Inputs above this many bytes raise the control's text limit.
inline constexpr ULONGLONG kDefaultControlInput = 30000;

// Loads the control library the first time (keeping it until the process ends):
// "MSFTEDIT.DLL", else the mail client's own copy (officeRichEditLibraryPath), else
// "RichEd20.dll".
void loadRichEditLibrary();

// The mail client's copy of the control library named by HKEY_CLASSES_ROOT
// "Outlook.Application\CurVer" (text after its last '.' as the version):
// "<common program files>/microsoft shared/Office<version>/Riched20.dll". Empty when
// the value is missing, not a string, of odd length, unterminated, without a '.', or
// the path does not fit MAX_PATH.
std::wstring officeRichEditLibraryPath();

// The control of one conversion; the window goes with the object.
class RichEditWindow {
 public:
  explicit RichEditWindow(HWND window) noexcept : window_(window) {}
  ~RichEditWindow();
  RichEditWindow(const RichEditWindow&) = delete;
  RichEditWindow& operator=(const RichEditWindow&) = delete;

  HWND get() const noexcept { return window_; }

 private:
  HWND window_;
};

// A hidden multi-line control ("RICHEDIT50W", else "RichEdit20W") for an input of
// inputSize bytes: above kDefaultControlInput its text limit becomes twice the size.
// No window: HRESULT_FROM_WIN32 of the last error is raised.
std::unique_ptr<RichEditWindow> createRichEditControlForStreaming(ULONGLONG inputSize);

// The cookie of the stream callbacks.
struct RichEditStreamContext {
  IStream* stream;
  // While set, the first chunk that begins "{\rtf1\" gets "\fromtext " inserted
  // before the control word that follows "\ansicpg" and its number.
  bool insertFromText;
};

DWORD richEditStreamInCallback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done);
DWORD richEditStreamOutCallback(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done);

// EM_STREAMIN of the stream in the format; a negative stream error is raised.
void streamIntoControl(HWND window, WPARAM format, IStream* stream);
// EM_STREAMOUT into the stream in the format; a negative stream error is raised.
void streamOutOfControl(HWND window, WPARAM format, IStream* stream, bool insertFromText);

}  // namespace detail
