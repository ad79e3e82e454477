#pragma once
// The multi-language service: text streams converted between code pages. The class
// CLSID_CMultiLanguage is served in-process by the platform (CoCreateInstance with
// CLSCTX_INPROC_SERVER, or a context that includes it, in an initialised apartment) and
// answers IMultiLanguage2. The object keeps no state, so one object serves every thread.
//
// IMultiLanguage2 here holds only the method the system calls.

#include "platform/com/Stream.h"
#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_IMultiLanguage2, 0xDCCFC164, 0x2B38, 0x11D2, 0xB7, 0xEC, 0x00, 0xC0, 0x4F, 0x8F, 0x5D, 0x9A);
VESK_DEFINE_IID(CLSID_CMultiLanguage, 0x275C23E2, 0x3747, 0x11D0, 0x9F, 0xEA, 0x00, 0xAA, 0x00, 0x3F, 0x86, 0x46);

// Characters the target code page lacks become the fallback text.
inline constexpr DWORD MLCONVCHARF_USEDEFCHAR = 0x8;

struct IMultiLanguage2 : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMultiLanguage2; }

  // Converts `source` from its position to its end from `sourceCodePage` into
  // `targetCodePage`, writing at the position of `target`; both positions end after what
  // was read and written. 1200 is UTF-16LE (no byte-order mark), 65001 UTF-8, 0 the ANSI
  // code page; the others are the code pages MultiByteToWideChar converts.
  //
  // Each call is a whole conversion: it starts in the initial state of both encodings and
  // returns a stateful target encoding to its initial state at the end, so no context is
  // left over; `mode` (may be null) receives 0.
  //
  // Characters the target lacks become `fallback` (a zero-terminated text, converted in
  // the target code page) with MLCONVCHARF_USEDEFCHAR and a fallback given, otherwise
  // "?". Bytes the source code page does not define become U+FFFD. UTF-16 input must be
  // well-formed: an unpaired surrogate or a trailing odd byte fails the conversion with
  // E_FAIL, and the target then holds part of the text before it.
  //
  // E_INVALIDARG for a null stream, a code page that is not converted or another flag;
  // a failing Read or Write gives its HRESULT, a short Write STG_E_MEDIUMFULL.
  virtual HRESULT ConvertStringInIStream(DWORD* mode, DWORD flags, const WCHAR* fallback, DWORD sourceCodePage,
                                         DWORD targetCodePage, IStream* source, IStream* target) = 0;

 protected:
  ~IMultiLanguage2() = default;
};

// The class object of CLSID_CMultiLanguage asked for `iid`, for the platform's table of
// in-process classes.
HRESULT getMultiLanguageClassObject(REFIID iid, void** out) noexcept;
