#pragma once
// The byte blocks the engine takes its options in: the database parameter block (DPB)
// for attaching, the transaction parameter block (TPB) for starting transactions and the
// service parameter block (SPB) for the service manager. Integers are little-endian.
//
// Growth: before writing n bytes a block grows, when they do not fit, by (n / 128 + 1)
// × 128 bytes. The DPB and TPB count one byte more while still empty and then write
// their version byte first (1 for the DPB, 3 for the TPB); the SPB has none.
//
// An item length that its length field cannot hold (over 255 bytes for a one-byte
// length, over 65535 for a two-byte one) is refused with a LogicException instead of
// writing a wrong length.

#include <cstdint>
#include <memory>
#include <string>

namespace sqlclient_internals {

class ParameterBlock {
 public:
  const char* Data() const noexcept { return buffer_.get(); }
  int Size() const noexcept { return size_; }
  int Capacity() const noexcept { return capacity_; }
  void Reset() noexcept;

 protected:
  explicit ParameterBlock(int versionByte) : versionByte_(versionByte) {}
  // Makes room for the bytes (and the version byte of an empty block).
  void Grow(int needed);
  void Append(const void* bytes, int length);
  void AppendByte(int value);

 private:
  int versionByte_;  // -1: none
  std::unique_ptr<char[]> buffer_;
  int size_ = 0;
  int capacity_ = 0;
};

class DPB : public ParameterBlock {
 public:
  DPB() : ParameterBlock(1) {}
  // The version byte alone (when still empty), or raw bytes after it.
  void InsertBytes(const void* bytes, int length);
  // Type, one length byte, the text without terminator (at most 255 bytes).
  void Insert(int type, const std::string& text);
};

class TPB : public ParameterBlock {
 public:
  TPB() : ParameterBlock(3) {}
  void Insert(int value);
  // One length byte and the text (at most 255 bytes).
  void Insert(const std::string& text);
};

class SPB : public ParameterBlock {
 public:
  SPB() : ParameterBlock(-1) {}
  void Insert(int value);
  void InsertByte(int type, int value);
  void InsertQuad(int type, std::int32_t value);
  // Type, the length in 1 or 2 bytes (width), then the text.
  void InsertString(int type, int width, const std::string& text);
};

}  // namespace sqlclient_internals
