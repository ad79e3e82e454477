#pragma once
// The text values of the service's properties and the conversions of command-line text.

#include <optional>
#include <string>

#include "platform/mapi/MapiStructs.h"
#include "tools/common/IMapiAllocator.h"

namespace profileMaker {

namespace ServiceConfig {

// Sets the tag and a copy of the text (with its terminating zero) allocated linked to
// parent. Raises the allocator's failure.
void fillSPropValue(SPropValue& value, ULONG tag, const std::string& text, void* parent, IMapiAllocator& allocator);
void fillSPropValue(SPropValue& value, ULONG tag, const std::u16string& text, void* parent, IMapiAllocator& allocator);

}  // namespace ServiceConfig

// Command-line text (the user's locale code page, UTF-8) as UTF-16; nothing for bytes
// that are not text in that code page.
std::optional<std::u16string> commandLineToUtf16(const std::string& text);

// Command-line text as the bytes EF BB BF and the text in UTF-8; an empty text stays
// empty. Raises E_INVALIDARG for bytes that are not text.
std::string toUtf8WithBom(const std::string& text);

}  // namespace profileMaker
