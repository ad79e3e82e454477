#pragma once
// Helpers of the stream tests: a listener that records what it is told, a stream that
// forwards to another and fails or writes short on request, byte patterns, and two
// commits of one storage that cross a lock its listener takes.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ErrorLocation.h"
#include "common/Lock.h"
#include "comsupport/StreamData.h"
#include "platform/com/ComObject.h"
#include "platform/testing/Watchdog.h"

namespace vesk::testing {

// Bytes that differ from one offset to the next (period 251), so that a byte moved or
// lost shows.
inline std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) % 251);
  return bytes;
}

// The whole content of a storage.
inline std::string contentOf(IStreamData* storage) {
  ULONGLONG size = 0;
  EXPECT_EQ(storage->getSize(&size), S_OK);
  std::string bytes(size, '\0');
  ULONG done = 0;
  if (size != 0) {
    EXPECT_EQ(storage->read(bytes.data(), static_cast<ULONG>(size), 0, &done), S_OK);
  }
  bytes.resize(done);
  return bytes;
}

struct StreamEvent {
  enum Kind { Commit, SizeChanged } kind;
  IStreamData* source;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

class CRecordingListener : public ComObjectRoot, public IStreamDataCallbacks {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<CRecordingListener, IStreamDataCallbacks>()}; }

  static ComPtr<ComObject<CRecordingListener>> make() {
    ComPtr<ComObject<CRecordingListener>> listener;
    EXPECT_EQ(ComObject<CRecordingListener>::create(listener), S_OK);
    return listener;
  }

  HRESULT onCommit(IStreamData* source) override {
    record(StreamEvent::Commit, source);
    return commitAnswer;
  }
  void onSizeChanged(IStreamData* source) override { record(StreamEvent::SizeChanged, source); }

  std::size_t commits() const { return count(StreamEvent::Commit); }
  std::size_t sizeChanges() const { return count(StreamEvent::SizeChanged); }

  std::vector<StreamEvent> events;
  // Raised from the next notifications while not S_OK.
  HRESULT failWith = S_OK;
  // What the next commit notifications answer.
  HRESULT commitAnswer = S_OK;
  // Runs inside each notification.
  std::function<void(IStreamData*)> action;

 private:
  void record(StreamEvent::Kind kind, IStreamData* source) {
    events.push_back({kind, source});
    if (action) action(source);
    if (failWith != S_OK) VESK_HERE("CRecordingListener::record").raise(failWith);
  }
  std::size_t count(StreamEvent::Kind kind) const {
    std::size_t n = 0;
    for (const StreamEvent& event : events) n += event.kind == kind ? 1 : 0;
    return n;
  }
};

// Forwards to an inner stream; counts calls, and fails or shortens them on request.
class CFaultyStream : public ComObjectRoot, public IStream {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CFaultyStream, IStream>(),
                      comInterface<CFaultyStream, ISequentialStream>(IID_ISequentialStream)};
  }

  static ComPtr<ComObject<CFaultyStream>> over(IStream* inner) {
    ComPtr<ComObject<CFaultyStream>> stream;
    EXPECT_EQ(ComObject<CFaultyStream>::create(stream, inner), S_OK);
    return stream;
  }

  HRESULT Read(void* buffer, ULONG count, ULONG* done) override {
    ++calls;
    if (readsLeft == 0) return readFailure;
    if (readsLeft > 0) --readsLeft;
    return inner_->Read(buffer, count, done);
  }
  HRESULT Write(const void* buffer, ULONG count, ULONG* done) override {
    ++calls;
    if (writesLeft == 0) return writeFailure;
    if (writesLeft > 0) --writesLeft;
    return inner_->Write(buffer, count < writeLimit ? count : writeLimit, done);
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    ++calls;
    return inner_->Seek(move, origin, position);
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    ++calls;
    return inner_->SetSize(size);
  }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    ++calls;
    return inner_->CopyTo(target, count, read, written);
  }
  HRESULT Commit(DWORD flags) override {
    ++calls;
    return inner_->Commit(flags);
  }
  HRESULT Revert() override {
    ++calls;
    return inner_->Revert();
  }
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD type) override {
    ++calls;
    return inner_->LockRegion(offset, length, type);
  }
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD type) override {
    ++calls;
    return inner_->UnlockRegion(offset, length, type);
  }
  HRESULT Stat(STATSTG* out, DWORD flag) override {
    ++calls;
    return inner_->Stat(out, flag);
  }
  HRESULT Clone(IStream** out) override {
    ++calls;
    return inner_->Clone(out);
  }

  int calls = 0;
  // Reads and writes that still pass (-1: all); then they fail with these codes.
  int readsLeft = -1;
  int writesLeft = -1;
  HRESULT readFailure = STG_E_READFAULT;
  HRESULT writeFailure = STG_E_WRITEFAULT;
  // No write passes more bytes than this to the inner stream.
  ULONG writeLimit = ~0u;

 protected:
  explicit CFaultyStream(IStream* inner) : inner_(inner) {}

 private:
  ComPtr<IStream> inner_;
};

// Two threads commit one changed storage whose listener takes a lock of its own, as the
// write-back of a property stream takes its object's lock: one commits outside that lock
// and is held up in its listener, the other commits while it holds the lock. Neither
// waits for ever (the watchdog aborts the test program if they do), and both are told.
inline void expectCommitsAcrossTheListenersLock(IStreamData* storage) {
  const Watchdog watchdog("two commits across the listener's lock", std::chrono::seconds(60));
  const CLock listenersLock;
  std::promise<void> firstTold;
  std::atomic<int> told{0};
  const auto listener = CRecordingListener::make();
  listener->action = [&](IStreamData*) {
    if (told++ == 0) firstTold.set_value();
    const CLockGuard guard(listenersLock);
  };
  // Registered after the write, so that it hears of the two commits alone.
  ASSERT_EQ(storage->write("data", 4, 0, nullptr), S_OK);
  LONG cookie = 0;
  ASSERT_EQ(storage->registerCallback(listener.get(), &cookie), S_OK);
  listenersLock.lock();
  std::thread outside([&] { EXPECT_EQ(storage->commit(0), S_OK); });
  firstTold.get_future().wait();
  EXPECT_EQ(storage->commit(0), S_OK);
  listenersLock.unlock();
  outside.join();
  EXPECT_EQ(told.load(), 2);
  EXPECT_EQ(storage->unregisterCallback(cookie), S_OK);
}

}  // namespace vesk::testing
