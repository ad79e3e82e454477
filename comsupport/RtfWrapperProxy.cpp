/*
 * Carries IRtfWrapper2 calls over a RemoteChannel by copying whole streams instead of passing them
 * by reference. The proxy captures each stream's content and position, sends them after the plain
 * arguments and applies the images that come back to the caller's streams. The stub rebuilds the
 * streams in memory, calls the target and answers with plain results first and stream images after
 * them. Both sides must write and read the fields in the same order, since the messages carry no
 * field names. Registration hands makeProxy and invokeStub to the remote interface table.
 */
#include "comsupport/RtfWrapperProxy.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "comsupport/DataStream.h"
#include "platform/com/ComPtr.h"
#include "platform/com/RemoteInterfaces.h"
#include "platform/com/RemoteMessage.h"
#include "platform/hresults.h"

namespace {

// The slots of IRtfWrapper2 after IUnknown's.
enum Method : ULONG {
  // The proxy sends these numbers and the stub switches on them, so both ends must agree on each
  // value.
  kWrapCompressedRtfStreamEx = 0,
  kIsRtfStreamExAvailable = 1,
  kRtfToUtf8 = 2,
  kRtfToUnicode = 3,
  kUnicodeToRtf = 4,
  kSetClientProcessId = 5,
  kGetProcessId = 6,
};

// A stream's whole content and its position.
struct StreamImage {
  // Tells a null stream from an empty one, which has a position and a content of length zero.
  bool present = false;
  std::uint64_t position = 0;
  std::string content;
};

HRESULT seekTo(IStream* stream, std::uint64_t position) {
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(position);
  return stream->Seek(offset, STREAM_SEEK_SET, nullptr);
}

HRESULT capture(IStream* stream, StreamImage& image) {
  image = {};
  if (stream == nullptr) return S_OK;
  image.present = true;
  STATSTG status{};
  HRESULT hr = stream->Stat(&status, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  // An oversized stream is turned away before its content is read. The loop below checks again,
  // because it counts what Read really delivers rather than what Stat reported.
  if (status.cbSize.QuadPart > kMaxRemoteMessage) return kRemoteMessageTooLarge;
  LARGE_INTEGER zero{};
  ULARGE_INTEGER position{};
  hr = stream->Seek(zero, STREAM_SEEK_CUR, &position);
  if (FAILED(hr)) return hr;
  image.position = position.QuadPart;
  hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  char piece[65536];
  for (;;) {
    ULONG done = 0;
    hr = stream->Read(piece, sizeof piece, &done);
    if (FAILED(hr)) break;
    // A read that succeeds with zero bytes marks the end of the stream.
    if (done == 0) break;
    image.content.append(piece, done);
    if (image.content.size() > kMaxRemoteMessage) {
      hr = kRemoteMessageTooLarge;
      break;
    }
  }
  // The caller's position is restored even after a failed read, and the read's error takes
  // precedence over one from this seek.
  const HRESULT back = seekTo(stream, image.position);
  return FAILED(hr) ? hr : back;
}

void encode(RemoteMessageWriter& writer, const StreamImage& image) {
  writer.u8(image.present ? 1 : 0);
  // An absent stream is the single byte 0; readStream likewise reads nothing further after it.
  if (!image.present) return;
  writer.u64(image.position);
  writer.bytes(image.content);
}

// The content and position that came back, applied to the caller's stream.
HRESULT apply(IStream* stream, const StreamImage& before, RemoteMessageReader& reader) {
  // The answer holds no image for a null stream, so nothing may be read for it, or the next stream
  // would get the wrong bytes.
  if (stream == nullptr) return S_OK;
  std::uint64_t position = 0;
  std::string_view content;
  if (!reader.u64(position) || !reader.bytes(content)) return RPC_E_INVALID_DATA;
  // Unchanged content is not written back, so a stream that only served as input need not accept
  // writes.
  if (content != before.content) {
    HRESULT hr = seekTo(stream, 0);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    hr = stream->Write(content.data(), static_cast<ULONG>(content.size()), &written);
    if (FAILED(hr)) return hr;
    if (written != content.size()) return STG_E_WRITEFAULT;
    ULARGE_INTEGER size{};
    size.QuadPart = content.size();
    // Cuts off what is left of a longer old content: with 10 bytes before and 4 now, bytes 4 to 9
    // would otherwise remain.
    hr = stream->SetSize(size);
    if (FAILED(hr)) return hr;
  }
  // The position is set even when the content is unchanged, because the server may have moved it
  // by reading.
  return seekTo(stream, position);
}

// ---- the proxy ----

class RtfWrapperProxy final : public IRtfWrapper2 {
 public:
  RtfWrapperProxy(IUnknown* identity, std::shared_ptr<RemoteChannel> channel)
      : identity_(identity), channel_(std::move(channel)) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IRtfWrapper2) {
      AddRef();
      *out = static_cast<IRtfWrapper2*>(this);
      return S_OK;
    }
    // Every other interface, IUnknown included, is answered by the identity object, so a client
    // comparing IUnknown pointers sees one object. AddRef and Release still count on this proxy
    // alone.
    return identity_->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed,
                                    IStream* rtf) override {
    RemoteMessageWriter writer;
    writer.u32(codePage);
    writer.u32(flags);
    // Tells the stub whether to pass a pointer or null to the target. The answer carries a value
    // in both cases, so the reader below always takes it and merely drops it when the caller gave
    // null.
    writer.u8(streamFlags != nullptr ? 1 : 0);
    return callWithStreams(kWrapCompressedRtfStreamEx, writer, {compressed, rtf}, [&](RemoteMessageReader& reader) {
      std::uint32_t value = 0;
      if (!reader.u32(value)) return false;
      if (streamFlags != nullptr) *streamFlags = value;
      return true;
    });
  }

  HRESULT isRtfStreamExAvailable() override {
    RemoteMessageWriter writer;
    return callWithStreams(kIsRtfStreamExAvailable, writer, {}, nullptr);
  }

  HRESULT rtfToUtf8(IStream* rtf, IStream* text) override {
    RemoteMessageWriter writer;
    return callWithStreams(kRtfToUtf8, writer, {rtf, text}, nullptr);
  }

  HRESULT rtfToUnicode(IStream* rtf, IStream* text) override {
    RemoteMessageWriter writer;
    return callWithStreams(kRtfToUnicode, writer, {rtf, text}, nullptr);
  }

  HRESULT unicodeToRtf(IStream* text, IStream* rtf, ULONG count, const ULONG* positions) override {
    RemoteMessageWriter writer;
    writer.u32(count);
    writer.u8(positions != nullptr ? 1 : 0);
    if (positions != nullptr) {
      // Multiplied in 64 bits: 0x40000000 positions of four bytes make 4,294,967,296, which would
      // wrap to 0 in 32 bits and pass the test.
      if (std::uint64_t{count} * sizeof(ULONG) > kMaxRemoteMessage) return kRemoteMessageTooLarge;
      for (ULONG i = 0; i < count; ++i) writer.u32(positions[i]);
    }
    return callWithStreams(kUnicodeToRtf, writer, {text, rtf}, nullptr);
  }

  HRESULT setClientProcessId(ULONG processId, ULONG processHandle) override {
    RemoteMessageWriter writer;
    writer.u32(processId);
    writer.u32(processHandle);
    return callWithStreams(kSetClientProcessId, writer, {}, nullptr);
  }

  HRESULT getProcessId(ULONG* processId) override {
    if (processId == nullptr) return E_POINTER;
    RemoteMessageWriter writer;
    return callWithStreams(kGetProcessId, writer, {}, [&](RemoteMessageReader& reader) {
      std::uint32_t value = 0;
      if (!reader.u32(value)) return false;
      *processId = value;
      return true;
    });
  }

 private:
  ~RtfWrapperProxy() = default;

  // Sends the arguments in `writer` followed by the streams' images; the answer's
  // values (read by `values`, when given) come first, then the streams' images.
  template <class Values>
  HRESULT callWithStreams(Method method, RemoteMessageWriter& writer, std::initializer_list<IStream*> streams,
                          Values&& values) {
    try {
      std::vector<StreamImage> images(streams.size());
      std::size_t i = 0;
      for (IStream* stream : streams) {
        const HRESULT hr = capture(stream, images[i]);
        // A capture that fails ends the call before anything is sent, so the server never sees a
        // partial set of streams.
        if (FAILED(hr)) return hr;
        encode(writer, images[i++]);
      }
      if (!writer.fits()) return kRemoteMessageTooLarge;
      std::string answer;
      const HRESULT hr = channel_->call(IID_IRtfWrapper2, method, writer.data(), answer);
      // An empty answer has nothing to decode. It comes from methods without results and from
      // requests the stub refused, and the caller's streams are left alone.
      if (answer.empty()) return hr;
      RemoteMessageReader reader(answer);
      // Methods without plain results pass nullptr, which cannot be called, so the branch has to
      // vanish at compile time.
      if constexpr (!std::is_same_v<std::decay_t<Values>, std::nullptr_t>) {
        if (!values(reader)) return RPC_E_INVALID_DATA;
      }
      i = 0;
      for (IStream* stream : streams) {
        const HRESULT applied = apply(stream, images[i++], reader);
        if (FAILED(applied)) return applied;
      }
      // Returned only after the streams are applied, so what a failing method had already written
      // still reaches the caller when the answer carries it.
      return hr;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Starts at one for the reference that makeProxy hands out, which is why makeProxy does not call
  // AddRef.
  std::atomic<ULONG> references_{1};
  const ComPtr<IUnknown> identity_;
  const std::shared_ptr<RemoteChannel> channel_;
};

HRESULT makeProxy(IUnknown* identity, std::shared_ptr<RemoteChannel> channel, void** out) {
  try {
    *out = static_cast<IRtfWrapper2*>(new RtfWrapperProxy(identity, std::move(channel)));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- the stub ----

// A server-side stream made from an image in the request.
bool readStream(RemoteMessageReader& reader, ComPtr<IStream>& stream) {
  std::uint8_t present = 0;
  if (!reader.u8(present) || present > 1) return false;
  // Success with stream left null, so the target receives the same null the client passed.
  if (present == 0) return true;
  std::uint64_t position = 0;
  std::string_view content;
  if (!reader.u64(position) || !reader.bytes(content)) return false;
  if (position > kMaxRemoteMessage) return false;
  // Throws instead of returning false, because the callers report false as malformed data.
  if (FAILED(DataStream::create(StreamStorageKind::Memory, false, false, false, stream.put(), content.data(),
                                static_cast<ULONG>(content.size()))))
    throw std::bad_alloc();
  return SUCCEEDED(seekTo(stream.get(), position));
}

// The streams after the call, each written back as an image.
HRESULT writeStreams(RemoteMessageWriter& writer, std::initializer_list<IStream*> streams) {
  for (IStream* stream : streams) {
    // Skips the same streams that apply skips. No presence byte is written, since the client knows
    // which of its streams were null.
    if (stream == nullptr) continue;
    StreamImage image;
    const HRESULT hr = capture(stream, image);
    if (FAILED(hr)) return hr;
    writer.u64(image.position);
    writer.bytes(image.content);
    if (!writer.fits()) return kRemoteMessageTooLarge;
  }
  return S_OK;
}

HRESULT invokeStub(IUnknown* target, ULONG method, std::string_view request, std::string& answer) {
  // The static_cast checks nothing, so target must really point to the IUnknown part of an
  // IRtfWrapper2.
  return invokeRtfWrapperStub(static_cast<IRtfWrapper2*>(target), method, request, answer);
}

}  // namespace

HRESULT invokeRtfWrapperStub(IRtfWrapper2* target, ULONG method, std::string_view request, std::string& answer) {
  answer.clear();
  RemoteMessageReader reader(request);
  RemoteMessageWriter writer;
  // Each break taken before the target is called leaves this value as the result, so a malformed
  // request never reaches the target.
  HRESULT hr = RPC_E_INVALID_DATA;
  ComPtr<IStream> first;
  ComPtr<IStream> second;
  // Belongs last in the decoding of a method, because it also demands that the request ends after
  // the second stream.
  const auto twoStreams = [&] { return readStream(reader, first) && readStream(reader, second) && reader.atEnd(); };
  HRESULT written = S_OK;
  switch (method) {
    case kWrapCompressedRtfStreamEx: {
      std::uint32_t codePage = 0;
      std::uint32_t flags = 0;
      std::uint8_t wantFlags = 0;
      if (!reader.u32(codePage) || !reader.u32(flags) || !reader.u8(wantFlags) || !twoStreams()) break;
      ULONG streamFlags = 0;
      hr = target->wrapCompressedRtfStreamEx(wantFlags != 0 ? &streamFlags : nullptr, codePage, flags, first.get(),
                                             second.get());
      writer.u32(streamFlags);
      written = writeStreams(writer, {first.get(), second.get()});
      break;
    }
    case kIsRtfStreamExAvailable:
      if (!reader.atEnd()) break;
      hr = target->isRtfStreamExAvailable();
      break;
    case kRtfToUtf8:
    case kRtfToUnicode:
      if (!twoStreams()) break;
      hr = method == kRtfToUtf8 ? target->rtfToUtf8(first.get(), second.get())
                                : target->rtfToUnicode(first.get(), second.get());
      written = writeStreams(writer, {first.get(), second.get()});
      break;
    case kUnicodeToRtf: {
      std::uint32_t count = 0;
      std::uint8_t hasPositions = 0;
      if (!reader.u32(count) || !reader.u8(hasPositions) || hasPositions > 1) break;
      std::vector<ULONG> positions;
      if (hasPositions != 0) {
        // The count is held against the bytes really present before memory is set aside: 1,000
        // positions need 4,000 bytes, so a request with 100 left is refused.
        if (std::uint64_t{count} * sizeof(std::uint32_t) > reader.remaining()) break;
        positions.resize(count);
        bool complete = true;
        // After the first failed read, && skips the remaining ones and complete stays false.
        for (ULONG& position : positions) complete = complete && reader.u32(position);
        if (!complete) break;
      }
      if (!twoStreams()) break;
      hr = target->unicodeToRtf(first.get(), second.get(), count, hasPositions != 0 ? positions.data() : nullptr);
      written = writeStreams(writer, {first.get(), second.get()});
      break;
    }
    case kSetClientProcessId: {
      std::uint32_t processId = 0;
      std::uint32_t handle = 0;
      if (!reader.u32(processId) || !reader.u32(handle) || !reader.atEnd()) break;
      hr = target->setClientProcessId(processId, handle);
      break;
    }
    case kGetProcessId: {
      if (!reader.atEnd()) break;
      ULONG processId = 0;
      hr = target->getProcessId(&processId);
      writer.u32(processId);
      break;
    }
    default: break;
  }
  // A failure to write the streams back outranks the method's own result. The answer is still
  // empty from the clear above, so the proxy applies nothing.
  if (FAILED(written)) return written;
  answer = std::move(writer.data());
  return hr;
}

void registerRtfWrapperMarshaling() {
  // However often and from whichever threads this is called, the interface is registered once.
  static std::once_flag once;
  std::call_once(once, [] { registerRemoteInterface({IID_IRtfWrapper2, makeProxy, invokeStub}); });
}
