/*
 * Checks when the wrapper commits, who hears of a failed commit, and which interfaces and calls it
 * passes on. The commit tests use LoggedStream, whose clones share one CommitLog, so a commit is
 * counted whichever clone of the stream receives it. The helpers wrap and cloneOf hand back owning
 * pointers, so resetting a pointer or leaving a scope is what triggers the commit under test.
 */
#include "comsupport/CommitOnReleaseStreamWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "comsupport/ImplVersion.h"
#include "comsupport/testing/ConnectionKind.h"
#include "comsupport/testing/TestStream.h"
#include "platform/hresults.h"

namespace {

// Held by shared_ptr in the test as well as in the streams, so the count can still be read after
// the last stream has gone.
struct CommitLog {
  std::atomic<int> commits{0};
  HRESULT result = S_OK;
};

// A test stream whose clones commit into the same log.
class LoggedStream : public comsupportTest::TestStream {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<LoggedStream, IStream>(), comInterface<LoggedStream, ISequentialStream>()};
  }

  explicit LoggedStream(std::shared_ptr<CommitLog> log) : log_(std::move(log)) {}

  HRESULT Commit(DWORD) override {
    ++log_->commits;
    return log_->result;
  }
  // Passing log_ on makes a commit on the clone show up in the same count as one on the original.
  HRESULT Clone(IStream** out) override {
    return ComObject<LoggedStream>::createInstance(IID_IStream, reinterpret_cast<void**>(out), log_);
  }

 private:
  std::shared_ptr<CommitLog> log_;
};

ComPtr<IStream> loggedStream(const std::shared_ptr<CommitLog>& log) {
  ComPtr<IStream> stream;
  EXPECT_EQ(ComObject<LoggedStream>::createInstance(IID_IStream, stream.putVoid(), log), S_OK);
  return stream;
}

ComPtr<IStream> wrap(IStream* stream, CommitOnReleaseStreamWrapper::CommitFailureHandler handler = {}) {
  ComPtr<IStream> wrapper;
  EXPECT_EQ(CommitOnReleaseStreamWrapper::createWrapper(stream, wrapper.put(), std::move(handler)), S_OK);
  return wrapper;
}

ComPtr<IStream> cloneOf(IStream* stream) {
  ComPtr<IStream> clone;
  EXPECT_EQ(stream->Clone(clone.put()), S_OK);
  return clone;
}

TEST(CommitOnReleaseStreamWrapper, CommitsOnceWhenTheLastOfTheWrapperAndItsClonesGoes) {
  // next_permutation stops after the last order in sorted sequence, so starting from 0, 1, 2 is
  // what makes the loop cover all 6 release orders.
  std::array<int, 3> order{0, 1, 2};
  do {
    const auto log = std::make_shared<CommitLog>();
    std::vector<ComPtr<IStream>> wrappers;
    wrappers.push_back(wrap(loggedStream(log).get()));
    wrappers.push_back(cloneOf(wrappers[0].get()));
    wrappers.push_back(cloneOf(wrappers[1].get()));  // a clone of a clone shares the count too
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Checked before each reset, the third included: with two of three wrappers gone the count
      // of open wrappers is 1, and nothing may be committed yet.
      EXPECT_EQ(log->commits, 0);
      wrappers[order[i]].reset();
    }
    EXPECT_EQ(log->commits, 1) << "order " << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(CommitOnReleaseStreamWrapper, FailedCommitReachesTheHandler) {
  const auto log = std::make_shared<CommitLog>();
  std::vector<HRESULT> reported;
  const auto handler = [&reported](HRESULT hr) { reported.push_back(hr); };

  // The returned wrapper is a temporary that goes at the end of this statement, so its commit has
  // run before the next line.
  wrap(loggedStream(log).get(), handler);
  EXPECT_TRUE(reported.empty()) << "a commit that succeeds is not reported";

  log->result = STG_E_MEDIUMFULL;
  {
    // Two wrappers share the handler, yet one report is expected: the clone goes first and only
    // lowers the count, then the wrapper commits and fails.
    const ComPtr<IStream> wrapper = wrap(loggedStream(log).get(), handler);
    const ComPtr<IStream> clone = cloneOf(wrapper.get());
  }
  EXPECT_EQ(reported, std::vector<HRESULT>{STG_E_MEDIUMFULL});
  wrap(loggedStream(log).get());  // no handler: the failure has nobody to go to
  // One commit for each family: the successful one, the wrapper with its clone, and the one
  // without a handler.
  EXPECT_EQ(log->commits, 3);
}

TEST(CommitOnReleaseStreamWrapper, AnswersItsInterfacesAndForwards) {
  const auto stream = comsupportTest::makeTestStream();
  const ComPtr<IStream> wrapper = wrap(stream.get());
  ComPtr<ISequentialStream> sequential;
  ASSERT_EQ(wrapper.queryInterface(sequential), S_OK);
  // IStream derives from ISequentialStream, so one pointer can serve both.
  EXPECT_EQ(static_cast<void*>(sequential.get()), static_cast<void*>(wrapper.get()));
  ComPtr<IMarshal> marshal;
  EXPECT_EQ(wrapper.queryInterface(marshal), S_OK);
  EXPECT_EQ(vesk::testing::connectionKind(wrapper.get()), vesk::testing::ConnectionKind::DataObjects);
  ComPtr<IImplVersion> version;
  EXPECT_EQ(wrapper.queryInterface(version), E_NOINTERFACE);

  ULONG count = 0;
  ASSERT_EQ(wrapper->Write("abc", 3, &count), S_OK);
  EXPECT_EQ(stream->data_, (std::vector<BYTE>{'a', 'b', 'c'}));
  stream->seekResult_ = STG_E_SEEKERROR;
  EXPECT_EQ(wrapper->Seek({}, STREAM_SEEK_SET, nullptr), STG_E_SEEKERROR);
  IStream* clone = nullptr;
  EXPECT_EQ(wrapper->Clone(&clone), E_NOTIMPL) << "the wrapped stream's failure";
  EXPECT_EQ(clone, nullptr);

  // A marker that is never dereferenced; it shows that a failed creation does not write to the out
  // parameter, not even null.
  IStream* untouched = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(CommitOnReleaseStreamWrapper::createWrapper(nullptr, &untouched), E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<IStream*>(1));
}

}  // namespace
