#pragma once
// HRESULTs as text: "0x%08x", then a blank and the symbolic name when the code has one.

#include <string>

#include "platform/wintypes.h"

std::string hresultToString(HRESULT hr);
std::wstring hresultToWString(HRESULT hr);
