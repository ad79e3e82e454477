#pragma once
// Property tags and values of the store provider stand-in's commands as text.
//
// A tag is a name of the stand-in's table (subject, body, name, email, filename, ...)
// or "0x" and eight hex digits. A value's text form follows the tag's type:
//   PT_UNICODE, PT_STRING8   the text itself
//   PT_LONG, PT_I2, PT_I8    a decimal number, or "0x" and hex digits
//   PT_BOOLEAN               true, false, 1 or 0
//   PT_DOUBLE                a decimal number
//   PT_SYSTIME               YYYY-MM-DDTHH:MM:SSZ (UTC)
//   PT_BINARY                hex digits, two a byte
// Printed values take the same forms; a binary value whose bytes are all printable is
// printed as quoted text (at most 64 bytes are shown), an object property as "object" and
// a property that could not be given as its error's name.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/Stream.h"
#include "platform/mapi/MapiStructs.h"

namespace propText {

std::optional<ULONG> parseTag(const std::string& word);
// The table's name of the tag, else its hex form.
std::string tagName(ULONG tag);
std::string valueText(const SPropValue& value);
// valueText on one line: a line end inside the value ("\r\n", "\n" or "\r") is shown
// as the two characters "\n", so that no line of a value can pass for a result line.
std::string lineText(const SPropValue& value);

// "row I | TAG = VALUE | TAG = VALUE" (values as lineText gives them).
std::string rowText(std::size_t number, const SRow& row);
// Little-endian UTF-16 bytes (a PT_UNICODE property's stream) as UTF-8.
std::string utf16BytesToUtf8(const std::string& bytes);
// The whole content of a stream from its current position.
HRESULT readStream(IStream& stream, std::string& bytes);
// The value as bytes: a text's UTF-8, a binary value's bytes, else valueText.
std::string rawValue(const SPropValue& value);

// The stand-in's tags that its commands set themselves.
inline constexpr ULONG kDisplayName = 0x3001001F;
inline constexpr ULONG kAddressType = 0x3002001F;
inline constexpr ULONG kEmailAddress = 0x3003001F;
inline constexpr ULONG kRecipientType = 0x0C150003;
inline constexpr ULONG kAttachMethod = 0x37050003;
inline constexpr ULONG kAttachLongFilename = 0x3707001F;
inline constexpr ULONG kAttachDataBin = 0x37010102;

}  // namespace propText

// Values built from text for one call; they own their texts and bytes, so the array
// stays valid while the builder lives and gets no more values.
class PropValueBuilder {
 public:
  // Adds the tag's value read from text; false when the text does not fit the type or
  // the type has no text form.
  bool add(ULONG tag, const std::string& text);
  void addLong(ULONG tag, LONG value);
  void addText(ULONG tag, const std::string& text);
  void addBytes(ULONG tag, const std::string& bytes);

  _SPropValueArray* array();
  SPropValue* values() { return values_.data(); }
  ULONG count() const { return static_cast<ULONG>(values_.size()); }

 private:
  std::vector<SPropValue> values_;
  std::deque<std::u16string> texts_;  // what PT_UNICODE values point at
  std::deque<std::string> bytes_;     // what PT_STRING8 and PT_BINARY values point at
  _SPropValueArray array_{};
};
