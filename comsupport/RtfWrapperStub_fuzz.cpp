// Fuzz target of IRtfWrapper2's stub: any request bytes for any slot are either read
// whole and answered, or refused; an answer carries what the call left in its streams.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comsupport/RtfWrapperProxy.h"
#include "comsupport/StreamUtils.h"
#include "platform/hresults.h"

namespace {

// Writes a little into every stream it is given.
class Target final : public IRtfWrapper2 {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG, ULONG, IStream* compressed, IStream* rtf) override {
    if (streamFlags != nullptr) *streamFlags = 1;
    return touch(compressed, rtf);
  }
  HRESULT isRtfStreamExAvailable() override { return S_OK; }
  HRESULT rtfToUtf8(IStream* rtf, IStream* text) override { return touch(rtf, text); }
  HRESULT rtfToUnicode(IStream* rtf, IStream* text) override { return touch(rtf, text); }
  HRESULT unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions) override {
    ULONG sum = 0;
    for (ULONG i = 0; positions != nullptr && i < count; ++i) sum += positions[i];
    return sum == 0 ? touch(text, rtf) : S_FALSE;
  }
  HRESULT setClientProcessId(ULONG, ULONG) override { return S_OK; }
  HRESULT getProcessId(ULONG* processId) override {
    *processId = 1;
    return S_OK;
  }

 private:
  static HRESULT touch(IStream* a, IStream* b) {
    for (IStream* stream : {a, b}) {
      if (stream == nullptr) continue;
      ULONG written = 0;
      if (FAILED(stream->Write("x", 1, &written))) return E_FAIL;
    }
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Target target;
  std::string answer;
  const HRESULT hr = invokeRtfWrapperStub(&target, data[0] % 8,
                                          std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), answer);
  if (hr == RPC_E_INVALID_DATA && !answer.empty()) std::abort();
  return 0;
}
