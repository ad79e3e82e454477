/*
 * Turns text into compressed RTF and back. Decoding goes from decompress through readHeader, which
 * rejects impossible sizes, to decodeContents, which checks the CRC of compressed contents and has
 * decodeRuns replay literals and references against a 4,096-byte Window. compress puts the
 * dictionary and the text in one buffer, lets MatchFinder look up earlier bytes and RunWriter emit
 * the tokens, and fills in the header last, when sizes and CRC are known. Both directions must
 * start from the same 207 dictionary bytes, or references would point at other text.
 */
#include "platform/mapi/CompressedRtf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/hresults.h"

namespace compressedRtf {
namespace {

constexpr char kDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// Leaves out the literal's closing NUL: counting it would shift the offsets of all text by one.
constexpr std::size_t kDictionarySize = sizeof(kDictionary) - 1;
static_assert(kDictionarySize == 207);

constexpr std::size_t kWindowMask = kWindowSize - 1;
constexpr std::size_t kMinMatch = 2;
// The length field has four bits and holds the length less 2, so 0 to 15 stand for 2 to 17 bytes.
constexpr std::size_t kMaxMatch = 17;
// A reference reaches back at most this far: one more is the write position itself.
constexpr std::size_t kMaxDistance = kWindowSize - 1;
// The most text one byte of contents can give: a run of 17 bytes (a control byte and
// eight references) decodes to at most 8 * 17 bytes.
constexpr std::uint64_t kMaxExpansion = 8;

// Each entry is what its index becomes after eight shift steps, so crc32 can take a whole byte per
// lookup.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

std::uint32_t readLittleEndian(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void writeLittleEndian(std::uint8_t* bytes, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The window of the decoder: the dictionary, then every byte of text as it is made.
class Window {
 public:
  Window() noexcept { std::memcpy(bytes_.data(), kDictionary, kDictionarySize); }

  std::size_t writePosition() const noexcept { return write_; }
  // Whether offset names a byte already written (the dictionary or text).
  bool holds(std::size_t offset) const noexcept { return filled_ == kWindowSize || offset < filled_; }
  // The mask carries a copy over the window's end: offset 4,090 with k = 10 reads byte 4.
  std::uint8_t at(std::size_t offset) const noexcept { return bytes_[offset & kWindowMask]; }
  void put(std::uint8_t byte) noexcept {
    bytes_[write_] = byte;
    write_ = (write_ + 1) & kWindowMask;
    // Stops at 4,096; from then on every slot has been written and holds accepts any 12-bit
    // offset.
    if (filled_ < kWindowSize) ++filled_;
  }

 private:
  std::array<std::uint8_t, kWindowSize> bytes_{};
  std::size_t write_ = kDictionarySize;
  std::size_t filled_ = kDictionarySize;
};

// Expects text to be empty. Two bounds hold throughout: at never passes the end of contents and
// text never outgrows rawSize, so the subtractions below cannot wrap. An empty text has the
// contents 01 0C F0: bit 0 marks a reference, and its offset 0x0CF is 207, the first write
// position, which ends the decoding with 0 bytes.
HRESULT decodeRuns(const Header& header, std::span<const std::uint8_t> contents, std::vector<std::uint8_t>& text) {
  Window window;
  const std::size_t rawSize = header.rawSize;
  std::size_t at = 0;
  for (;;) {
    if (at >= contents.size()) return MAPI_E_CORRUPT_DATA;  // no end reference
    const std::uint8_t control = contents[at++];
    for (int bit = 0; bit < 8; ++bit) {
      if ((control & (1u << bit)) == 0) {
        if (at >= contents.size() || text.size() >= rawSize) return MAPI_E_CORRUPT_DATA;
        const std::uint8_t byte = contents[at++];
        text.push_back(byte);
        window.put(byte);
        continue;
      }
      if (contents.size() - at < 2) return MAPI_E_CORRUPT_DATA;
      const unsigned word = static_cast<unsigned>(contents[at]) << 8 | contents[at + 1];
      at += 2;
      const std::size_t offset = word >> 4;
      const std::size_t length = (word & 0xF) + kMinMatch;
      // Must come before the holds test: until the window is full, the write position names an
      // unwritten byte and would be refused as corrupt. The length bits of the end reference are
      // ignored.
      if (offset == window.writePosition()) return text.size() == rawSize ? S_OK : MAPI_E_CORRUPT_DATA;
      if (!window.holds(offset) || rawSize - text.size() < length) return MAPI_E_CORRUPT_DATA;
      // Byte by byte: a reference may reach into the bytes it writes itself.
      for (std::size_t k = 0; k < length; ++k) {
        const std::uint8_t byte = window.at(offset + k);
        text.push_back(byte);
        window.put(byte);
      }
    }
  }
}

// Writes runs of tokens: each control byte is placed before the up to eight tokens it
// describes and gets its bits as they are added.
class RunWriter {
 public:
  explicit RunWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void literal(std::uint8_t byte) {
    startToken(false);
    out_.push_back(byte);
  }
  void reference(std::size_t offset, std::size_t length) {
    startToken(true);
    // Offset 207 with length 17 gives 0x0CF << 4 | 15 = 0x0CFF, written high byte first.
    const unsigned word = static_cast<unsigned>((offset & kWindowMask) << 4 | (length - kMinMatch));
    out_.push_back(static_cast<std::uint8_t>(word >> 8));
    out_.push_back(static_cast<std::uint8_t>(word));
  }

 private:
  void startToken(bool isReference) {
    if (tokens_ == 8) {
      // An index, not a pointer, because out_ may move its bytes as it grows.
      control_ = out_.size();
      out_.push_back(0);
      tokens_ = 0;
    }
    if (isReference) out_[control_] = static_cast<std::uint8_t>(out_[control_] | 1u << tokens_);
    ++tokens_;
  }

  std::vector<std::uint8_t>& out_;
  std::size_t control_ = 0;
  // Starts at 8, as if a run were full, so that the first token opens a control byte.
  int tokens_ = 8;
};

// The longest earlier match of the bytes at each position, found through chains of
// the positions that start with the same two bytes. Positions index the dictionary
// followed by the text, so position p sits at window offset p % 4096.
class MatchFinder {
 public:
  explicit MatchFinder(std::span<const std::uint8_t> data)
      : data_(data), heads_(1u << 16, kNone), previous_(kWindowSize) {}

  // Call it in rising order of position, and for a position only after longest has looked it up;
  // otherwise the position would find itself at distance 0. The last byte starts no pair and is
  // skipped.
  void insert(std::size_t position) noexcept {
    if (position + 1 >= data_.size()) return;
    const unsigned key = keyAt(position);
    // Position p + 4096 overwrites the link of p, but by then p is farther back than kMaxDistance
    // and longest no longer follows it.
    previous_[position & kWindowMask] = heads_[key];
    heads_[key] = static_cast<std::uint32_t>(position);
  }

  struct Match {
    std::size_t position;
    std::size_t length;
  };

  // Goes from the nearest candidate to farther ones and replaces the best only by a longer match,
  // so among equal lengths the nearest stays. Length 0 means no match. A match may run on into the
  // bytes at position itself: with data "aaaa", position 1 matches position 0 over 3 bytes, which
  // the decoder reproduces by copying byte by byte.
  Match longest(std::size_t position) const noexcept {
    Match best{0, 0};
    const std::size_t limit = std::min(kMaxMatch, data_.size() - position);
    if (limit < kMinMatch) return best;
    const std::uint8_t* here = data_.data() + position;
    for (std::uint32_t candidate = heads_[keyAt(position)]; candidate != kNone && position - candidate <= kMaxDistance;
         candidate = previous_[candidate & kWindowMask]) {
      const std::uint8_t* there = data_.data() + candidate;
      // A candidate that differs at the best length so far cannot be longer.
      if (best.length >= kMinMatch && there[best.length] != here[best.length]) continue;
      std::size_t length = kMinMatch;
      while (length < limit && there[length] == here[length]) ++length;
      if (length > best.length) {
        best = {candidate, length};
        // Nothing can be longer, and going on would let the check above read past the limit.
        if (length == limit) break;
      }
    }
    return best;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  unsigned keyAt(std::size_t position) const noexcept {
    return static_cast<unsigned>(data_[position]) << 8 | data_[position + 1];
  }

  std::span<const std::uint8_t> data_;
  std::vector<std::uint32_t> heads_;
  std::vector<std::uint32_t> previous_;
};

}  // namespace

std::string_view initialDictionary() noexcept { return {kDictionary, kDictionarySize}; }

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) noexcept {
  for (const std::uint8_t byte : bytes) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc;
}

HRESULT readHeader(std::span<const std::uint8_t, kHeaderSize> bytes, Header& header) noexcept {
  header = Header{readLittleEndian(bytes.data()), readLittleEndian(bytes.data() + 4),
                  readLittleEndian(bytes.data() + 8), readLittleEndian(bytes.data() + 12)};
  // contentSize subtracts 12 unchecked; a size of 11 would wrap to almost 4 GiB.
  if (header.compressedSize < 12) return MAPI_E_CORRUPT_DATA;
  const std::uint64_t contentSize = header.contentSize();
  if (header.type == kUncompressedType) return header.rawSize <= contentSize ? S_OK : MAPI_E_CORRUPT_DATA;
  // Keeps a tiny stream from claiming a huge text: 3 bytes of contents allow at most 24 of text.
  if (header.type == kCompressedType) return header.rawSize <= kMaxExpansion * contentSize ? S_OK : MAPI_E_CORRUPT_DATA;
  return MAPI_E_CORRUPT_DATA;
}

HRESULT decodeContents(const Header& header, std::span<const std::uint8_t> contents,
                       std::vector<std::uint8_t>& text) noexcept {
  text.clear();
  if (contents.size() != header.contentSize()) return MAPI_E_CORRUPT_DATA;
  try {
    if (header.type == kUncompressedType) {
      if (header.rawSize > contents.size()) return MAPI_E_CORRUPT_DATA;
      // For this type, bytes past rawSize are dropped and the CRC is not looked at.
      text.assign(contents.begin(), contents.begin() + header.rawSize);
      return S_OK;
    }
    // Repeats the limits of readHeader because a caller can pass a header that did not come from
    // it; the reserve below relies on them.
    if (header.type != kCompressedType || header.rawSize > kMaxExpansion * contents.size()) return MAPI_E_CORRUPT_DATA;
    if (crc32(contents) != header.crc) return MAPI_E_CORRUPT_DATA;
    text.reserve(header.rawSize);
    const HRESULT hr = decodeRuns(header, contents, text);
    if (FAILED(hr)) text.clear();
    return hr;
  } catch (const std::bad_alloc&) {
    text.clear();
    return E_OUTOFMEMORY;
  }
}

HRESULT decompress(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& text) noexcept {
  text.clear();
  if (stream.size() < kHeaderSize) return MAPI_E_CORRUPT_DATA;
  Header header{};
  if (const HRESULT hr = readHeader(stream.first<kHeaderSize>(), header); FAILED(hr)) return hr;
  const std::span<const std::uint8_t> rest = stream.subspan(kHeaderSize);
  if (rest.size() < header.contentSize()) return MAPI_E_CORRUPT_DATA;
  return decodeContents(header, rest.first(header.contentSize()), text);
}

// Takes texts below 3,758,096,384 bytes. At each position it writes the longest match, or one
// literal if there is none, and moves on by what it wrote. An empty text gives 19 bytes: the
// header, one control byte and the end reference.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> text) {
  // The header's sizes are 32-bit; the compressed size may exceed the text's by 1/8.
  if (text.size() >= (std::uint64_t{1} << 32) - (std::uint64_t{1} << 29)) throw std::length_error("text too long");
  std::vector<std::uint8_t> data;
  data.reserve(kDictionarySize + text.size());
  data.insert(data.end(), kDictionary, kDictionary + kDictionarySize);
  data.insert(data.end(), text.begin(), text.end());

  std::vector<std::uint8_t> out(kHeaderSize);
  // Enough for the worst case, all literals: 8 bytes of text need 16 + 8 + 2 control bytes + 2 for
  // the end reference = 28, and 29 are reserved.
  out.reserve(kHeaderSize + text.size() + text.size() / 8 + 4);
  RunWriter runs(out);
  MatchFinder finder(data);
  for (std::size_t position = 0; position < kDictionarySize; ++position) finder.insert(position);
  std::size_t position = kDictionarySize;
  while (position < data.size()) {
    const MatchFinder::Match match = finder.longest(position);
    if (match.length >= kMinMatch) {
      runs.reference(match.position, match.length);
    } else {
      runs.literal(data[position]);
    }
    const std::size_t step = std::max<std::size_t>(match.length, 1);
    // Positions inside a match are entered too, so that later matches can start there.
    for (std::size_t k = 0; k < step; ++k) finder.insert(position + k);
    position += step;
  }
  runs.reference(position, kMinMatch);  // the write position: the end

  const std::span<const std::uint8_t> contents(out.data() + kHeaderSize, out.size() - kHeaderSize);
  // The size field does not count its own 4 bytes.
  writeLittleEndian(out.data(), static_cast<std::uint32_t>(out.size() - 4));
  writeLittleEndian(out.data() + 4, static_cast<std::uint32_t>(text.size()));
  writeLittleEndian(out.data() + 8, kCompressedType);
  writeLittleEndian(out.data() + 12, crc32(contents));
  return out;
}

}  // namespace compressedRtf
