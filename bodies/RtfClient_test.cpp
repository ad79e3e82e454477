// The RTF client's retries against a server object in this process, on a clock that
// moves only when the test moves it: the attempts, their log lines and sleeps, and the
// streams put back (and cut) before each retry.

#include "bodies/RtfClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "bodies/testing/BodyTesting.h"
#include "common/HResultException.h"
#include "comsupport/IRtfWrapper2.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"

namespace {

using bodiesTest::bytesOf;
using bodiesTest::RecordingLogger;
using bodiesTest::streamOf;

// A server object whose calls answer a script of HRESULTs; each writes less than the
// one before into its output, so that bytes left from an earlier attempt would show.
class ScriptedWrapper final : public IRtfWrapper2 {
 public:
  // The state of the output stream as a call found it, before the call wrote anything.
  struct Entry {
    std::uint64_t outPosition;
    std::uint64_t outSize;
  };

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IRtfWrapper2) return E_NOINTERFACE;
    *out = static_cast<IRtfWrapper2*>(this);
    return S_OK;
  }
  // The counts are fixed because the object is a member of the fixture, which ends its life; a
  // Release must not delete it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG, ULONG flags, IStream* compressed,
                                    IStream* rtf) override {
    *streamFlags = 7;
    // Bit 0 of the flags gives the direction: set, the compressed stream is the output; clear, the
    // RTF stream is. The 7 above is what a successful wrapCompressedRtf returns to the test.
    return next((flags & 1) != 0 ? compressed : rtf);
  }
  HRESULT isRtfStreamExAvailable() override { return S_OK; }
  HRESULT rtfToUtf8(IStream*, IStream*) override { return E_NOTIMPL; }
  HRESULT rtfToUnicode(IStream*, IStream* text) override { return next(text); }
  HRESULT unicodeToRtf(IStream*, IStream*, ULONG, const ULONG*) override { return E_NOTIMPL; }
  HRESULT setClientProcessId(ULONG processId, ULONG) override {
    std::lock_guard guard(mutex);
    // Kept so that a test can check which process announced itself, and how often.
    clients.push_back(processId);
    return S_OK;
  }
  HRESULT getProcessId(ULONG* processId) override {
    *processId = 1;
    return S_OK;
  }

  // Calls come from the conversion's side while the test runs on another thread.
  std::mutex mutex;
  std::vector<HRESULT> script;  // guarded by mutex
  std::vector<Entry> entries;   // guarded by mutex
  std::vector<ULONG> clients;   // guarded by mutex

 private:
  HRESULT next(IStream* out) {
    std::lock_guard guard(mutex);
    // Recorded before the write below, so that it shows what the retry code left for this attempt.
    entries.push_back({streamUtils::longPos(out), streamUtils::getStreamSize(out)});
    // This call is already counted: the first writes 9 characters, the second 8, the third 7. The
    // size would wrap below zero after the tenth entry, so a test that makes many calls has to
    // clear the entries.
    streamUtils::writeString(out, std::string(10 - entries.size(), 'x'));
    // Calls beyond the script succeed; an empty script means success from the first call.
    if (entries.size() > script.size()) return S_OK;
    return script[entries.size() - 1];
  }
};

class ScriptedFactory final : public IClassFactory {
 public:
  explicit ScriptedFactory(ScriptedWrapper& object) : object_(object) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Each activation yields the same scripted object, so its entries run on across attempts.
  HRESULT CreateInstance(IUnknown*, REFIID iid, void** out) override { return object_.QueryInterface(iid, out); }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ScriptedWrapper& object_;
};

// A manual clock that notes how long the conversion's thread asks to sleep each time.
class SleepRecordingClock final : public vesk::kernel::Clock {
 public:
  std::uint64_t now() const override { return manual.now(); }
  void block(vesk::kernel::WakeSignal& wake, std::span<const int> descriptors,
             std::optional<std::uint64_t> deadline) override {
    // Other threads may block on this clock too; only the waits of the conversion's thread count
    // as its pauses.
    if (deadline && std::this_thread::get_id() == watched) {
      std::lock_guard guard(mutex_);
      // One sleep can come here several times with the same deadline, as the clock moves in small
      // steps. Only a new deadline is a new sleep, and its length is measured at that first call.
      if (*deadline != lastDeadline_) sleeps_.push_back(*deadline - manual.now());
      lastDeadline_ = *deadline;
    }
    manual.block(wake, descriptors, deadline);
  }
  std::vector<std::uint64_t> takeSleeps() {
    std::lock_guard guard(mutex_);
    // Forgotten together with the list, so that an equal deadline in the next run is not taken for
    // one already noted.
    lastDeadline_ = 0;
    return std::exchange(sleeps_, {});
  }

  vesk::kernel::ManualClock manual;
  // Atomic because the conversion's thread sets it while any blocking thread may read it.
  std::atomic<std::thread::id> watched;

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;  // guarded by mutex_
  std::uint64_t lastDeadline_ = 0;     // guarded by mutex_
};

class RtfClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    // Zero means that serve() was not called, so there is nothing to revoke. Revoking comes before
    // COM is shut down.
    if (cookie_ != 0) CoRevokeClassObject(cookie_);
    CoUninitialize();
  }

  void serve() {
    ASSERT_EQ(CoRegisterClassObject(CLSID_RtfWrapper, &factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }

  // Runs the conversion on another thread and moves the clock on whenever it sleeps;
  // the sleeps it asked for, and the failure raised (S_OK when none).
  template <class Conversion>
  std::pair<std::vector<std::uint64_t>, HRESULT> drive(Conversion conversion, std::wstring* message = nullptr) {
    auto done = std::async(std::launch::async, [&] {
      // Set before the conversion starts, or its first sleep would go unrecorded.
      clock_->watched = std::this_thread::get_id();
      // COM is initialised per thread, so SetUp's call does not serve this one.
      EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
      HRESULT hr = S_OK;
      try {
        conversion();
      } catch (const HResultException& error) {
        hr = error.getHResult();
        if (message != nullptr) *message = error.message();
      }
      CoUninitialize();
      return hr;
    });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The clock moves only once a thread waits with a deadline, in steps of 100 ms: a 500 ms
      // pause takes five steps, a 5000 ms pause fifty. A conversion that never sleeps leaves the
      // clock alone.
      if (clock_->manual.awaitTimedWaiters(1, std::chrono::milliseconds(20))) clock_->manual.advance(100);
    }
    // Joins the result first, so that the conversion can add no more sleeps when the list is
    // taken.
    const HRESULT hr = done.get();
    return {clock_->takeSleeps(), hr};
  }

  std::vector<int> severities() {
    std::vector<int> result;
    for (const auto& line : logger_->lines()) {
      EXPECT_EQ(line.facility, logFacility::mapiInterface);
      result.push_back(line.severity);
    }
    return result;
  }

  // The order of these members matters: the override takes the clock and the factory refers to the
  // object, so each is built after what it uses and destroyed before it.
  std::shared_ptr<SleepRecordingClock> clock_ = std::make_shared<SleepRecordingClock>();
  vesk::kernel::ClockOverride override_{clock_};
  boost::shared_ptr<RecordingLogger> logger_ = RecordingLogger::make();
  ScriptedWrapper object_;
  ScriptedFactory factory_{object_};
  DWORD cookie_ = 0;
  RtfClient client_;
};

TEST_F(RtfClientTest, WithoutAServerThreeAttemptsFailWithOneErrorEach) {
  const ComPtr<IStream> rtf = streamOf("{\\rtf1 a}");
  const ComPtr<IStream> plain = streamOf();
  std::wstring message;
  const auto [slept, hr] = drive([&] { client_.rtfToUnicode(rtf.get(), plain.get(), logger_); }, &message);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_NE(message.find(L"Conversion of rtf to native body failed"), std::wstring::npos);
  // With no class registered the failure is raised rather than returned, which brings the long
  // pause and error severity on each attempt, the last included.
  EXPECT_EQ(slept, (std::vector<std::uint64_t>{5000, 5000, 5000}));
  EXPECT_EQ(severities(), (std::vector<int>{logSeverity::error, logSeverity::error, logSeverity::error}));

  const auto [wrapSlept, wrapHr] =
      drive([&] { client_.wrapCompressedRtf(1252, 1, streamOf().get(), rtf.get(), logger_); }, &message);
  EXPECT_EQ(wrapHr, E_FAIL);
  EXPECT_NE(message.find(L"Compression of rtf body failed"), std::wstring::npos);
  EXPECT_EQ(wrapSlept, (std::vector<std::uint64_t>{5000, 5000, 5000}));
}

TEST_F(RtfClientTest, FailedCallsWarnTwiceThenErrAndEachRetryStartsClean) {
  serve();
  object_.script = {MAPI_E_CALL_FAILED, MAPI_E_CALL_FAILED, MAPI_E_CALL_FAILED};
  const ComPtr<IStream> rtf = streamOf("{\\rtf1 a}");
  const ComPtr<IStream> plain = streamOf("head");
  // Places the output's mark behind "head", so that the test tells a return to the mark from a
  // plain rewind.
  streamUtils::seek(plain.get(), 4, STREAM_SEEK_SET);
  const auto [slept, hr] = drive([&] { client_.rtfToUnicode(rtf.get(), plain.get(), logger_); });
  EXPECT_EQ(hr, E_FAIL);
  // Here the server answers with a failure HRESULT, which takes the short pause.
  EXPECT_EQ(slept, (std::vector<std::uint64_t>{500, 500, 500}));
  EXPECT_EQ(severities(), (std::vector<int>{logSeverity::warning, logSeverity::warning, logSeverity::error}));
  ASSERT_EQ(object_.entries.size(), 3u);
  for (const auto& entry : object_.entries) {
    // Attempts two and three would find position or size 13 or more if the 9 characters of the
    // first attempt had stayed.
    EXPECT_EQ(entry.outPosition, 4u);
    EXPECT_EQ(entry.outSize, 4u);
  }
  // Each attempt announces the client anew, and always with this process's id.
  EXPECT_EQ(object_.clients, (std::vector<ULONG>(3, static_cast<ULONG>(getpid()))));

  // A success after failures keeps only its own output.
  object_.entries.clear();
  // Two failures, then success on the third call, as the script has run out. The entries were
  // cleared above, so the third call again writes 7 characters.
  object_.script = {E_FAIL, E_FAIL};
  const ComPtr<IStream> rtfText = streamOf();
  const auto [wrapSlept, wrapHr] =
      drive([&] { EXPECT_EQ(client_.wrapCompressedRtf(1252, 0, streamOf("c").get(), rtfText.get(), logger_), 7u); });
  EXPECT_EQ(wrapHr, S_OK);
  // Compression pauses 5000 ms after a returned failure too, unlike rtfToUnicode with its 500 ms.
  EXPECT_EQ(wrapSlept, (std::vector<std::uint64_t>{5000, 5000}));
  // The third attempt's 7 characters alone: had the first attempt's 9 not been cut off, a longer
  // text would remain.
  EXPECT_EQ(bytesOf(rtfText.get()), "xxxxxxx");
}

TEST_F(RtfClientTest, WithoutTheExtendedEntryPointCompressionFails) {
  serve();
  // One entry for each attempt, so that none of them falls through to success.
  object_.script = {MAPI_E_NO_SUPPORT, MAPI_E_NO_SUPPORT, MAPI_E_NO_SUPPORT};
  std::wstring message;
  const auto [slept, hr] = drive(
      [&] { client_.htmlToCompressedRtf(streamOf("<p>a</p>").get(), streamOf().get(), 1252, logger_); }, &message);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_NE(message.find(L"Compression of rtf body failed"), std::wstring::npos);
  EXPECT_EQ(slept, (std::vector<std::uint64_t>{5000, 5000, 5000}));
  // Errors from the first attempt on, not two warnings and an error as in rtfToUnicode's returned
  // failures.
  EXPECT_EQ(severities(), (std::vector<int>{logSeverity::error, logSeverity::error, logSeverity::error}));
}

TEST_F(RtfClientTest, AMissingHtmlStreamIsAnInvalidArgument) {
  std::wstring message;
  const auto [slept, hr] = drive([&] { client_.htmlToCompressedRtf(nullptr, streamOf().get(), 1252, logger_); });
  EXPECT_EQ(hr, E_INVALIDARG);
  // The HTML is read before the compression and its retries begin, so a null stream fails at once
  // without a pause.
  EXPECT_TRUE(slept.empty());
}

}  // namespace
