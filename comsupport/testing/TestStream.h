/*
 * Holds the bytes in one vector and works on them through one position: Read and Write start there
 * and move it past what they transferred, and Seek sets it. The fields are public, so a test can
 * prepare the bytes or inspect the counters directly. CopyTo, Revert and Clone answer E_NOTIMPL
 * and the region locks STG_E_INVALIDFUNCTION, without touching any state.
 */
#pragma once
// A memory IStream for tests of code that works on streams: it counts its calls and
// references and can be told to fail its Seek. It is not safe for concurrent calls;
// Seek yields before it returns so that a caller that does not serialise Seek and Read
// is caught out.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComObject.h"
#include "platform/com/Stream.h"
#include "platform/hresults.h"

namespace comsupportTest {

class TestStream : public ComObjectRoot, public IStream {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<TestStream, IStream>(), comInterface<TestStream, ISequentialStream>()};
  }

  explicit TestStream(std::vector<BYTE> data = {}) : data_(std::move(data)) {}

  // Release returns the count left after undoing the AddRef, which is the count before the call.
  // With a single holder the count goes 1, 2, 1 and the result is 1.
  ULONG references() {
    AddRef();
    return Release();
  }

  std::vector<BYTE> data_;
  // Atomic for single loads and stores only: Read and Write load it, copy and store it back, so
  // two overlapping calls can start at the same place.
  std::atomic<ULONGLONG> position_{0};
  std::atomic<int> commits_{0};
  std::atomic<int> reads_{0};
  // A failure code makes Seek return it before the position or plibNewPosition changes. A success
  // code other than S_OK has no effect.
  HRESULT seekResult_ = S_OK;

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    ++reads_;
    const ULONGLONG at = position_;
    // Testing for the end first keeps the unsigned subtraction from wrapping when the position
    // lies beyond the data. With 10 bytes, position 8 and cb 4, take is 2; the next Read takes 0
    // and still returns S_OK, so only the count shows the end.
    const size_t take = at >= data_.size() ? 0 : std::min<size_t>(cb, data_.size() - at);
    if (take > 0) std::memcpy(pv, data_.data() + at, take);
    position_ = at + take;
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(take);
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    const ULONGLONG at = position_;
    // A write past the end grows the data, and resize fills a gap with zeros: size 4, position 6
    // and cb 2 give size 8 with bytes 4 and 5 zero.
    if (at + cb > data_.size()) data_.resize(at + cb);
    std::memcpy(data_.data() + at, pv, cb);
    position_ = at + cb;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    if (FAILED(seekResult_)) return seekResult_;
    // Origins other than SET and CUR count from the end: with 10 bytes, a move of -3 gives 7.
    const LONGLONG from = dwOrigin == STREAM_SEEK_SET   ? 0
                          : dwOrigin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_.load())
                                                        : static_cast<LONGLONG>(data_.size());
    // A target before the start is refused with the position unchanged; one beyond the end is
    // accepted.
    if (from + dlibMove.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<ULONGLONG>(from + dlibMove.QuadPart);
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
    std::this_thread::yield();
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
    // The position stays where it was, so after shrinking below it Read delivers 0 bytes until a
    // Seek moves back.
    data_.resize(static_cast<size_t>(libNewSize.QuadPart));
    return S_OK;
  }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override {
    ++commits_;
    return S_OK;
  }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* pstatstg, DWORD) override {
    *pstatstg = STATSTG{};
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = data_.size();
    pstatstg->grfMode = STGM_READWRITE;
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

// EXPECT_EQ is used because the fatal ASSERT macros need a function returning void; a failed
// create is reported and the test goes on.
inline ComPtr<ComObject<TestStream>> makeTestStream(std::vector<BYTE> data = {}) {
  ComPtr<ComObject<TestStream>> stream;
  EXPECT_EQ(ComObject<TestStream>::create(stream, std::move(data)), S_OK);
  return stream;
}

}  // namespace comsupportTest
