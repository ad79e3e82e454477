/*
 * Gives a plain-text view, as an IStream, of a stream of compressed RTF. An object either reads or
 * writes for its whole life. When reading, the first call that needs the text goes through load
 * and decode, which take in the underlying header and contents; later calls work on text_. When
 * writing, Write and SetSize change text_ alone, and Commit compresses all of it into the
 * underlying stream, so uncommitted text never gets there. Read, Write, Seek and CopyTo share
 * position_. The wrap functions check flags and records and create the object.
 */
#include "platform/mapi/CompressedRtfStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/hresults.h"
#include "platform/mapi/CompressedRtf.h"
#include "platform/mapi/MapiEntryPoints.h"

namespace compressedRtf {
namespace {

constexpr ULONG kChunk = 64 * 1024;
// The most text a compressed stream can carry: its header counts in 32 bits, and the
// compressed form may be longer than the text by an eighth.
constexpr std::uint64_t kMaxText = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 29) - 1;

// Reads exactly size bytes (fewer only at the stream's end) onto the end of out,
// growing out as bytes arrive rather than by the size asked for.
HRESULT readOnto(IStream& stream, std::size_t size, std::vector<std::uint8_t>& out) {
  while (size > 0) {
    const ULONG want = static_cast<ULONG>(std::min<std::size_t>(size, kChunk));
    const std::size_t at = out.size();
    // Grows at most 64 KiB ahead of the data, so a header that declares gigabytes costs no memory
    // unless the bytes really come.
    out.resize(at + want);
    ULONG got = 0;
    const HRESULT hr = stream.Read(out.data() + at, want, &got);
    // Keeps just the bytes that arrived, even when the read failed.
    out.resize(at + std::min(got, want));
    if (FAILED(hr)) return hr;
    // Not a failure code: callers recognize a short stream by the size of out.
    if (got == 0) return S_FALSE;
    size -= std::min<std::size_t>(got, size);
  }
  return S_OK;
}

class CompressedRtfStream : public ComObjectRoot, public IStream {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CompressedRtfStream, IStream>(),
                      comInterface<CompressedRtfStream, ISequentialStream>()};
  }

  CompressedRtfStream(IStream* compressed, bool forWriting) : compressed_(compressed), writing_(forWriting) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (writing_) return STG_E_ACCESSDENIED;
    if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
    if (const HRESULT hr = load(); FAILED(hr)) return hr;
    // Seek may have left position_ past the end; that gives 0 bytes with S_OK, just as at the end
    // of the text.
    const std::size_t count = position_ < text_.size() ? std::min<std::size_t>(cb, text_.size() - position_) : 0;
    if (count > 0) std::memcpy(pv, text_.data() + position_, count);
    position_ += count;
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(count);
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (!writing_) return STG_E_ACCESSDENIED;
    if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
    // kMaxText is the largest size compress accepts, so its std::length_error cannot arise in
    // Commit, which catches only std::bad_alloc. The sum cannot wrap, since Seek keeps position_
    // within the signed 64-bit range.
    if (position_ + cb > kMaxText) return STG_E_MEDIUMFULL;
    try {
      // A write past the end fills the gap with zeros: 3 bytes at position 10 of an empty text
      // make 13, the first 10 of them zero.
      if (text_.size() < position_ + cb) text_.resize(position_ + cb);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    if (cb > 0) std::memcpy(text_.data() + position_, pv, cb);
    position_ += cb;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    // STREAM_SEEK_END needs the decoded length, so even a seek decodes first.
    if (const HRESULT hr = load(); FAILED(hr)) return hr;
    std::int64_t base = 0;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: break;
      case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(position_); break;
      case STREAM_SEEK_END: base = static_cast<std::int64_t>(text_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    const std::int64_t move = dlibMove.QuadPart;
    // base is never negative, so only a positive move can overflow and only a negative one can end
    // below 0. A position past the end is allowed. In a text of 10 bytes, -4 from the end gives 6.
    if ((move < 0 && base + move < 0) || (move > 0 && move > std::numeric_limits<std::int64_t>::max() - base))
      return STG_E_INVALIDFUNCTION;
    position_ = static_cast<std::uint64_t>(base + move);
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
    if (!writing_) return STG_E_ACCESSDENIED;
    if (libNewSize.QuadPart > kMaxText) return STG_E_MEDIUMFULL;
    try {
      // position_ stays where it is, even if the text is now shorter; a later Write then fills the
      // gap with zeros.
      text_.resize(libNewSize.QuadPart);
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead != nullptr) pcbRead->QuadPart = 0;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
    if (pstm == nullptr) return STG_E_INVALIDPOINTER;
    if (const HRESULT hr = load(); FAILED(hr)) return hr;
    std::uint64_t left = position_ < text_.size() ? std::min<std::uint64_t>(cb.QuadPart, text_.size() - position_) : 0;
    std::uint64_t written = 0;
    const std::uint64_t start = position_;
    HRESULT hr = S_OK;
    while (left > 0) {
      const ULONG piece = static_cast<ULONG>(std::min<std::uint64_t>(left, kChunk));
      ULONG done = 0;
      hr = pstm->Write(text_.data() + position_, piece, &done);
      written += done;
      // The piece counts as read whatever the target took, so the two totals can differ. 100,000
      // bytes go in pieces of 65,536 and 34,464.
      position_ += piece;
      left -= piece;
      if (FAILED(hr)) break;
    }
    if (pcbRead != nullptr) pcbRead->QuadPart = position_ - start;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = written;
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT Commit(DWORD grfCommitFlags) override {
    if (!writing_) return S_OK;
    try {
      // Compressed before the underlying stream is touched, so running out of memory here leaves
      // its content as it was.
      const std::vector<std::uint8_t> stream = compress(text_);
      HRESULT hr = compressed_->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
      // Without this, a result shorter than the old content would leave old bytes behind it.
      if (SUCCEEDED(hr)) hr = compressed_->SetSize(ULARGE_INTEGER{});
      for (std::size_t at = 0; SUCCEEDED(hr) && at < stream.size();) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(stream.size() - at, kChunk));
        ULONG done = 0;
        hr = compressed_->Write(stream.data() + at, piece, &done);
        // A short write that reports success would leave a cut stream, so it is treated as a full
        // medium and ends the loop before the underlying commit.
        if (SUCCEEDED(hr) && done != piece) hr = STG_E_MEDIUMFULL;
        at += piece;
      }
      if (SUCCEEDED(hr)) hr = compressed_->Commit(grfCommitFlags);
      return FAILED(hr) ? hr : S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* pstatstg, DWORD) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    *pstatstg = STATSTG{};
    // The size reported is that of the decoded text, so Stat has to decode too. The name in the
    // zeroed record stays null whatever the flag argument asks for.
    if (const HRESULT hr = load(); FAILED(hr)) return hr;
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = text_.size();
    pstatstg->grfMode = writing_ ? STGM_WRITE : STGM_READ;
    return S_OK;
  }

  HRESULT Clone(IStream** ppstm) override {
    if (ppstm != nullptr) *ppstm = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Decodes the underlying stream once (reading only); a failure is kept and given
  // again by every later call.
  HRESULT load() {
    // When writing, loadResult_ still has its initial S_OK and the underlying stream is not read.
    if (writing_ || loaded_) return loadResult_;
    // Set before decoding, so that a failed attempt is not repeated.
    loaded_ = true;
    try {
      loadResult_ = decode();
    } catch (const std::bad_alloc&) {
      loadResult_ = E_OUTOFMEMORY;
    }
    if (FAILED(loadResult_)) text_.clear();
    return loadResult_;
  }

  // Seeks to the start, so the position the caller left does not matter, then reads the header
  // alone to learn how many bytes of contents to ask for. Bytes after the contents are not asked
  // for.
  HRESULT decode() {
    HRESULT hr = compressed_->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    std::vector<std::uint8_t> bytes;
    hr = readOnto(*compressed_, kHeaderSize, bytes);
    if (FAILED(hr)) return hr;
    if (bytes.size() < kHeaderSize) return MAPI_E_CORRUPT_DATA;
    Header header{};
    hr = readHeader(std::span<const std::uint8_t, kHeaderSize>(bytes.data(), kHeaderSize), header);
    if (FAILED(hr)) return hr;
    bytes.clear();
    hr = readOnto(*compressed_, header.contentSize(), bytes);
    if (FAILED(hr)) return hr;
    if (bytes.size() < header.contentSize()) return MAPI_E_CORRUPT_DATA;
    return decodeContents(header, bytes, text_);
  }

  ComPtr<IStream> compressed_;
  const bool writing_;
  bool loaded_ = false;
  HRESULT loadResult_ = S_OK;
  std::vector<std::uint8_t> text_;  // the decoded text, or what was written
  std::uint64_t position_ = 0;
};

}  // namespace

HRESULT wrapStream(IStream* compressed, bool forWriting, IStream** wrapper) noexcept {
  if (wrapper != nullptr) *wrapper = nullptr;
  if (compressed == nullptr || wrapper == nullptr) return E_INVALIDARG;
  return ComObjectNoLock<CompressedRtfStream>::createInstance(IID_IStream, reinterpret_cast<void**>(wrapper),
                                                              compressed, forWriting);
}

HRESULT wrapCompressedRtfStream(IStream* compressed, ULONG flags, IStream** wrapper) noexcept {
  if (wrapper != nullptr) *wrapper = nullptr;
  // Tested first, so this flag together with an unknown one gives MAPI_E_NO_SUPPORT.
  if ((flags & MAPI_NATIVE_BODY) != 0) return MAPI_E_NO_SUPPORT;
  if ((flags & ~MAPI_MODIFY) != 0) return MAPI_E_UNKNOWN_FLAGS;
  return wrapStream(compressed, (flags & MAPI_MODIFY) != 0, wrapper);
}

HRESULT wrapCompressedRtfStreamEx(IStream* compressed, const RTF_WCSINFO* info, IStream** wrapper,
                                  RTF_WCSRETINFO* retInfo) noexcept {
  if (wrapper != nullptr) *wrapper = nullptr;
  if (info == nullptr || info->size < sizeof(RTF_WCSINFO)) return E_INVALIDARG;
  // Both records are checked before the wrapper is made, so a short return record leaves no object
  // behind.
  if (retInfo != nullptr && retInfo->size < sizeof(RTF_WCSRETINFO)) return E_INVALIDARG;
  const HRESULT hr = wrapCompressedRtfStream(compressed, info->ulFlags, wrapper);
  // Without MAPI_NATIVE_BODY there is no native body to describe.
  if (SUCCEEDED(hr) && retInfo != nullptr) retInfo->ulStreamFlags = 0;
  return hr;
}

}  // namespace compressedRtf
