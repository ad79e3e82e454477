#pragma once
// The rich edit control library, built in. It loads (LoadLibraryW) as "MSFTEDIT.DLL",
// "RichEd20.dll" and, in the form a mail client's installation names it,
// "<common program files>\microsoft shared\Office<version>\Riched20.dll" (names in any
// case, either path separator). While it is loaded the window classes "RICHEDIT50W" and
// "RichEdit20W" make controls (RichEditControl.h); FreeLibrary of the last reference
// removes them again, leaving the controls already made.

#include "platform/module/BuiltinLibraries.h"

namespace vesk::richedit {

extern const module::BuiltinLibrary kControlLibrary;

}  // namespace vesk::richedit
