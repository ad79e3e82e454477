/*
 * Widens a narrow format by handing it to toWString.
 */
#include "common/SafeFormat.h"

std::wstring narrowFormatToWString(const char* text) { return toWString(text); }
