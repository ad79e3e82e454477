#pragma once
// The checks of the values a client hands to a property write: a value whose pointers
// or counts cannot be read, or whose type cannot be stored, is refused before anything
// is written.

#include <optional>
#include <string>

#include "platform/mapi/MapiStructs.h"

// The refusal of one value as a text that follows "propValueArray.props[n]" (such as
// ".lpszW is NULL"); none when the value can be written.
std::optional<std::string> checkPropValue(const SPropValue& value);

// E_INVALIDARG (warning severity) for an empty array, a non-zero count without values,
// and the first value that checkPropValue refuses.
void checkPropValueArrayForSetProps(const _SPropValueArray* values);
