#pragma once
// The rich edit control's messages, flags and records, with their Windows values and
// layouts (the records are packed to 4 bytes, as the control's own declarations are on
// 64-bit Windows). The control library is built in: see RichEditLibrary.h.

#include <cstddef>

#include "platform/richedit/MessageWindows.h"
#include "platform/wintypes.h"

inline constexpr char16_t MSFTEDIT_CLASS[] = u"RICHEDIT50W";
inline constexpr char16_t RICHEDIT_CLASSW[] = u"RichEdit20W";

inline constexpr DWORD ES_MULTILINE = 0x0004;

inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_GETLIMITTEXT = WM_USER + 37;
inline constexpr UINT EM_EXLIMITTEXT = WM_USER + 53;
inline constexpr UINT EM_SETCHARFORMAT = WM_USER + 68;
inline constexpr UINT EM_STREAMIN = WM_USER + 73;
inline constexpr UINT EM_STREAMOUT = WM_USER + 74;
inline constexpr UINT EM_SETTEXTEX = WM_USER + 97;

// Stream formats: the format in the low bits, flags above it and, with SF_USECODEPAGE,
// the code page in the high word.
inline constexpr WPARAM SF_TEXT = 0x0001;
inline constexpr WPARAM SF_RTF = 0x0002;
inline constexpr WPARAM SF_UNICODE = 0x0010;
inline constexpr WPARAM SF_USECODEPAGE = 0x0020;
inline constexpr WPARAM SFF_SELECTION = 0x8000;

// EM_SETCHARFORMAT targets.
inline constexpr WPARAM SCF_DEFAULT = 0x0000;
inline constexpr WPARAM SCF_SELECTION = 0x0001;
inline constexpr WPARAM SCF_ALL = 0x0004;

// SETTEXTEX flags.
inline constexpr DWORD ST_DEFAULT = 0;
inline constexpr DWORD ST_KEEPUNDO = 1;
inline constexpr DWORD ST_SELECTION = 2;

inline constexpr DWORD CFM_BOLD = 0x00000001;
inline constexpr DWORD CFM_FACE = 0x20000000;
inline constexpr DWORD CFE_BOLD = 0x00000001;

inline constexpr int LF_FACESIZE = 32;

using COLORREF = DWORD;

// Moves one chunk: fills `buffer` with up to `size` bytes (stream in) or takes `size`
// bytes from it (stream out), and reports the bytes it handled. A non-zero result ends
// the stream and is kept in dwError.
using EDITSTREAMCALLBACK = DWORD (*)(DWORD_PTR cookie, LPBYTE buffer, LONG size, LONG* done);

#pragma pack(push, 4)

struct EDITSTREAM {
  DWORD_PTR dwCookie;
  DWORD dwError;
  EDITSTREAMCALLBACK pfnCallback;
};

struct SETTEXTEX {
  DWORD flags;
  UINT codepage;
};

struct CHARFORMATW {
  UINT cbSize;
  DWORD dwMask;
  DWORD dwEffects;
  LONG yHeight;
  LONG yOffset;
  COLORREF crTextColor;
  BYTE bCharSet;
  BYTE bPitchAndFamily;
  WCHAR szFaceName[LF_FACESIZE];
};

struct CHARFORMAT2W : CHARFORMATW {
  WORD wWeight;
  SHORT sSpacing;
  COLORREF crBackColor;
  LCID lcid;
  DWORD dwCookie;
  SHORT sStyle;
  WORD wKerning;
  BYTE bUnderlineType;
  BYTE bAnimation;
  BYTE bRevAuthor;
  BYTE bUnderlineColor;
};

#pragma pack(pop)

static_assert(sizeof(EDITSTREAM) == 20 && offsetof(EDITSTREAM, dwError) == 8 &&
              offsetof(EDITSTREAM, pfnCallback) == 12);
static_assert(sizeof(SETTEXTEX) == 8);
static_assert(sizeof(CHARFORMATW) == 92 && offsetof(CHARFORMATW, szFaceName) == 26);
static_assert(sizeof(CHARFORMAT2W) == 116);
