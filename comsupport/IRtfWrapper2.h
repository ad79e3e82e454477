#pragma once
// The interface of the RTF conversion server (VeskRtfWrapper): compressed RTF through
// the mail client's MAPI library, and RTF to and from text through a rich edit
// control. Streams are the caller's: they are used from their current positions and
// not kept after the call. Slot order is binding.

#include "platform/com/Stream.h"
#include "platform/com/Unknown.h"

VESK_DEFINE_IID(IID_IRtfWrapper2, 0x0865D89E, 0xEB01, 0x4CE6, 0xA0, 0x95, 0xA2, 0x2F, 0x67, 0xF9, 0x80, 0x99);

// The RTF conversion server's class and its application.
VESK_DEFINE_IID(CLSID_RtfWrapper, 0x80100108, 0x7CE8, 0x4DC9, 0x8C, 0xB6, 0x4C, 0x0F, 0xA9, 0x7C, 0x50, 0xF5);
VESK_DEFINE_IID(APPID_RtfWrapper, 0x61C906D0, 0x1201, 0x4455, 0x95, 0x57, 0xD8, 0x47, 0xDD, 0xCD, 0xD7, 0xDF);

struct IRtfWrapper2 : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IRtfWrapper2; }

  // With MAPI_MODIFY in flags the RTF text is compressed into `compressed` (the text
  // stream's position is kept); otherwise `compressed` is decompressed into `rtf`,
  // which is then at 0. codePage is the input and output code page; MAPI_NATIVE_BODY
  // needs WrapCompressedRTFStreamEx (MAPI_E_NO_SUPPORT without it). streamFlags
  // receives the stream flags MAPI reports (0 from the plain entry point).
  virtual HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                            IStream* rtf) = 0;
  // S_OK when the MAPI library has WrapCompressedRTFStreamEx, S_FALSE when not.
  virtual HRESULT isRtfStreamExAvailable() = 0;
  // The plain text of the RTF, as UTF-8 bytes.
  virtual HRESULT rtfToUtf8(IStream* rtf, IStream* text) = 0;
  // The plain text of the RTF, as UTF-16LE.
  virtual HRESULT rtfToUnicode(IStream* rtf, IStream* text) = 0;
  // RTF of a UTF-16LE text, with a blank at each of the `count` ascending character
  // offsets of the resulting text, all in Arial, marked "\fromtext".
  virtual HRESULT unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions) = 0;
  // Watches the client process (a handle value of 0: opened by id); S_OK when newly
  // watched, S_FALSE when already.
  virtual HRESULT setClientProcessId(ULONG processId, ULONG processHandle) = 0;
  // The server's process id.
  virtual HRESULT getProcessId(ULONG* processId) = 0;

 protected:
  ~IRtfWrapper2() = default;
};
