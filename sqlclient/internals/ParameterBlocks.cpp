/*
 * Builds the option blocks byte by byte in one owned buffer. Each insert first checks its text
 * length, then calls Grow() for the whole item, then appends; Append() and AppendByte() do no
 * bounds check and rely on that order. A refused item therefore leaves the block unchanged.
 */
#include "sqlclient/internals/ParameterBlocks.h"

#include <cstring>

#include "sqlclient/internals/Exceptions.h"

namespace sqlclient_internals {

// A null buffer is what marks a block as empty, so the next Grow() writes the version byte again.
void ParameterBlock::Reset() noexcept {
  buffer_.reset();
  size_ = 0;
  capacity_ = 0;
}

void ParameterBlock::Grow(int needed) {
  // Taken before the allocation, since afterwards the buffer is no longer null.
  const bool empty = buffer_ == nullptr;
  const int required = needed + (empty && versionByte_ >= 0 ? 1 : 0);
  // The sum is made in 64 bits so that it cannot overflow int. With 8 bytes used of 128, a further
  // 202 do not fit, and the capacity grows by (202 / 128 + 1) * 128 = 256 to 384.
  if (static_cast<std::int64_t>(size_) + required > capacity_) {
    const int capacity = capacity_ + (required / 128 + 1) * 128;
    auto grown = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), static_cast<std::size_t>(size_));
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  if (empty && versionByte_ >= 0) {
    buffer_[0] = static_cast<char>(versionByte_);
    size_ = 1;
  }
}

void ParameterBlock::Append(const void* bytes, int length) {
  // The length test keeps a null pointer with length 0 away from memcpy.
  if (length > 0) std::memcpy(buffer_.get() + size_, bytes, static_cast<std::size_t>(length));
  size_ += length;
}

void ParameterBlock::AppendByte(int value) { buffer_[size_++] = static_cast<char>(value); }

namespace {

int shortTextLength(const char* context, const std::string& text) {
  if (text.size() > 255) throw LogicExceptionImpl(context, "Item text longer than 255 bytes.");
  return static_cast<int>(text.size());
}

}  // namespace

// With length 0 on an empty block, Grow() still adds the version byte, which gives a block of that
// byte alone.
void DPB::InsertBytes(const void* bytes, int length) {
  Grow(length);
  Append(bytes, length);
}

void DPB::Insert(int type, const std::string& text) {
  const int length = shortTextLength("DPB::Insert", text);
  Grow(length + 2);
  AppendByte(type);
  AppendByte(length);
  Append(text.data(), length);
}

void TPB::Insert(int value) {
  Grow(1);
  AppendByte(value);
}

void TPB::Insert(const std::string& text) {
  const int length = shortTextLength("TPB::Insert", text);
  Grow(length + 1);
  AppendByte(length);
  Append(text.data(), length);
}

void SPB::Insert(int value) {
  Grow(1);
  AppendByte(value);
}

void SPB::InsertByte(int type, int value) {
  Grow(2);
  AppendByte(type);
  AppendByte(value);
}

void SPB::InsertQuad(int type, std::int32_t value) {
  Grow(5);
  AppendByte(type);
  const auto bits = static_cast<std::uint32_t>(value);
  // Low byte first: 0x1000 becomes 00 10 00 00. Shifting the unsigned copy keeps negative values
  // well defined.
  for (int shift = 0; shift < 32; shift += 8) AppendByte(static_cast<int>((bits >> shift) & 0xFF));
}

void SPB::InsertString(int type, int width, const std::string& text) {
  if (width != 1 && width != 2) throw LogicExceptionImpl("IISPB::IISPB", "Invalid length parameter");
  if (text.size() > (width == 1 ? 255u : 65535u))
    throw LogicExceptionImpl("SPB::InsertString", "Item text longer than %d bytes.", width == 1 ? 255 : 65535);
  const int length = static_cast<int>(text.size());
  Grow(1 + width + length);
  AppendByte(type);
  AppendByte(length & 0xFF);
  // A length of 300 (0x012C) goes out as 2C 01.
  if (width == 2) AppendByte((length >> 8) & 0xFF);
  Append(text.data(), length);
}

}  // namespace sqlclient_internals
