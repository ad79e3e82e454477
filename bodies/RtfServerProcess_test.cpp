// The RTF client against the real conversion server, registered per user in the test's
// registry and started by activation: conversions, clients sharing one server, the
// server's end, and the failures a missing library or a killed server bring.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bodies/RichTextConvertor.h"
#include "bodies/RtfClient.h"
#include "bodies/testing/BodyTesting.h"
#include "bodies/testing/RtfServerTesting.h"
#include "common/HResultException.h"
#include "comsupport/IRtfWrapper2.h"
#include "mapiloader/MailClientRegistration.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassObjects.h"
#include "platform/hresults.h"
#include "platform/kernel/ManualClock.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"
#include "platform/text/Utf.h"
#include "platform/winerror.h"

namespace {

using bodiesTest::bytesOf;
using bodiesTest::streamOf;
using bodiesTest::unitsOf;

// True when the process ends within `limit`.
bool ends(ULONG processId, std::chrono::milliseconds limit = vesk::testing::kWaitBound) {
  // A pidfd works for a process that is not a child of this one, which waitpid does not, and it
  // cannot come to mean a later process with the same id.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
  if (fd < 0) return true;  // already gone
  pollfd wait{fd, POLLIN, 0};
  // The descriptor becomes readable when the process ends. A timeout (0) or a failed poll (-1)
  // counts as not ended.
  const bool ended = ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return ended;
}

ComPtr<IRtfWrapper2> serverObject() {
  ComPtr<IRtfWrapper2> wrapper;
  // A failure here is only noted and the pointer returned is then null, so callers assert it
  // before use.
  EXPECT_EQ(CoCreateInstance(CLSID_RtfWrapper, nullptr, CLSCTX_ALL, IID_IRtfWrapper2, wrapper.putVoid()), S_OK);
  return wrapper;
}

ULONG serverId(IRtfWrapper2* wrapper) {
  ULONG processId = 0;
  EXPECT_EQ(wrapper->getProcessId(&processId), S_OK);
  return processId;
}

// The server's process id that a child wrote, waiting at most 20 s for it.
ULONG idFrom(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stays 0 when the file never appears or holds no number; callers compare with 0 to notice that.
  ULONG processId = 0;
  std::ifstream(file) >> processId;
  return processId;
}

using RtfServerProcess = bodiesTest::RtfServerTest;

TEST_F(RtfServerProcess, ConvertsHtmlToCompressedRtfAndBackToText) {
  struct Case {
    std::string html;
    UINT codePage;
    std::u16string text;
  };
  const Case cases[] = {
      {"<p>a{b}</p>", 1252, u"a{b}"},
      {"<html><body>caf\xE9 <b>bold</b><!-- note --></body></html>", 1252, u"caf\u00E9 bold"},
      {"<div>\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80</div>", 65001, u"\u00E9t\u00E9 \U0001F600"},
      {"> a {b}", 1252, u"> a {b}"},
  };
  for (const Case& c : cases) {
    const ComPtr<IStream> compressed = streamOf();
    client_.htmlToCompressedRtf(streamOf(c.html).get(), compressed.get(), c.codePage, nullptr);
    // The RTF made in this process is the reference: compressing and decompressing through the
    // server must give it back byte for byte.
    std::string expected;
    RichTextConvertor::htmlToRtf(c.html, expected, c.codePage);

    const ComPtr<IStream> rtf = streamOf();
    // The conversion leaves the position behind what it wrote, and the next step reads from the
    // current position.
    streamUtils::rewind(compressed.get());
    // Flag bit 0 is clear, so this call decompresses: the compressed stream is the input and the
    // RTF stream the output.
    client_.wrapCompressedRtf(c.codePage, 0, compressed.get(), rtf.get(), nullptr);
    EXPECT_EQ(bytesOf(rtf.get()), expected) << c.html;

    const ComPtr<IStream> plain = streamOf();
    streamUtils::rewind(rtf.get());
    client_.rtfToUnicode(rtf.get(), plain.get(), nullptr);
    // The converted text may end in line breaks that the HTML did not ask for. They are cut before
    // the comparison, so their number is not tested.
    std::u16string text = unitsOf(plain.get());
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
    EXPECT_EQ(text, c.text) << c.html;
  }
}

TEST_F(RtfServerProcess, ThreadsTakeTurnsAndTheServerEndsWithItsLastClient) {
  const auto convert = [this] {
    // Each thread that converts has to initialise COM for itself; the matching CoUninitialize is
    // at the end of the lambda.
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (int i = 0; i < 3; ++i) {
      const ComPtr<IStream> plain = streamOf();
      client_.rtfToUnicode(streamOf("{\\rtf1 turn}").get(), plain.get(), nullptr);
      // Only the text itself is compared; what the converter puts behind it is left open.
      EXPECT_EQ(unitsOf(plain.get()).substr(0, 4), u"turn");
    }
    CoUninitialize();
  };
  std::thread other(convert);
  // Runs on the test's thread while the other thread is converting, so that both ask for the
  // server during the same time.
  convert();
  other.join();

  ComPtr<IRtfWrapper2> wrapper = serverObject();
  ASSERT_TRUE(wrapper);
  const ULONG server = serverId(wrapper.get());
  // A different id shows that the conversions run in a process of their own and not in the test.
  EXPECT_NE(server, static_cast<ULONG>(getpid()));
  // While the proxy is held the server has to stay; 50 ms is a short look, not a proof that it
  // would stay for ever.
  EXPECT_FALSE(ends(server, std::chrono::milliseconds(50)));
  // Gives up the last reference, after which the server is expected to end by itself.
  wrapper.reset();
  EXPECT_TRUE(ends(server));
}

TEST_F(RtfServerProcess, TwoClientProcessesShareOneServer) {
  const auto dir = vesk::testing::testDir();
  // Both children get the same two paths in opposite order, so each has its own file first and the
  // other's second.
  vesk::testing::ChildProcess first({VESK_RTF_CLIENT_CHILD, "share", (dir / "a").string(), (dir / "b").string()});
  vesk::testing::ChildProcess second({VESK_RTF_CLIENT_CHILD, "share", (dir / "b").string(), (dir / "a").string()});
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  const ULONG server = idFrom(dir / "a");
  EXPECT_NE(server, 0u);
  // Equal ids mean that one server process answered both clients. The check that the first id is
  // not 0 keeps two missing files from passing as equal.
  EXPECT_EQ(idFrom(dir / "b"), server);
  EXPECT_TRUE(ends(server));
}

TEST_F(RtfServerProcess, TheServerEndsWhenAClientHoldingAProxyIsKilled) {
  const auto file = vesk::testing::testDir() / "held";
  {
    vesk::testing::ChildProcess holder({VESK_RTF_CLIENT_CHILD, "hold", file.string()});
    const ULONG server = idFrom(file);
    ASSERT_NE(server, 0u);
    // The server must be alive before the child is killed, or its end below would prove nothing
    // about the kill.
    EXPECT_FALSE(ends(server, std::chrono::milliseconds(50)));
    // The child goes with its object: killed, without releasing anything.
  }
  // The id is read from the file again, because the variable above ended with the block that
  // killed the child.
  EXPECT_TRUE(ends(idFrom(file)));
}

TEST_F(RtfServerProcess, AKilledServerIsReplacedAtTheNextConversion) {
  ComPtr<IRtfWrapper2> held = serverObject();
  ASSERT_TRUE(held);
  const ULONG first = serverId(held.get());
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Waits until the process is really gone, so that the call below meets a dead server and not one
  // still dying.
  ASSERT_TRUE(ends(first));
  ULONG processId = 0;
  // A proxy stays bound to the server it came from: it reports the loss and is not connected to a
  // new one.
  EXPECT_EQ(held->getProcessId(&processId), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));

  const ComPtr<IStream> plain = streamOf();
  // The conversion succeeds although the old proxy is still held and useless.
  client_.rtfToUnicode(streamOf("{\\rtf1 again}").get(), plain.get(), nullptr);
  EXPECT_EQ(unitsOf(plain.get()).substr(0, 5), u"again");
  const ComPtr<IRtfWrapper2> next = serverObject();
  ASSERT_TRUE(next);
  // A new id shows that another server process was started.
  EXPECT_NE(serverId(next.get()), first);
}

TEST_F(RtfServerProcess, WithoutAMapiLibraryEveryAttemptFails) {
  ::setenv("VESK_SYSTEM_DIRECTORY", vesk::testing::testSubdir("no-system").c_str(), 1);
  ASSERT_EQ(vesk::testing::runChild({VESK_RTF_WRAPPER, "-RegServerPerUser"}), 0);
  // A mail client whose library does not exist.
  ASSERT_EQ(mapiLoader::registerSubstituteMailClient(utf::utf8ToWide((vesk::testing::testDir() / "none.dll").string())),
            S_OK);

  // The pauses between attempts run on this clock, so the test need not wait for them in real
  // time.
  const auto clock = std::make_shared<vesk::kernel::ManualClock>();
  const vesk::kernel::ClockOverride override(clock);
  auto done = std::async(std::launch::async, [&] {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    HRESULT hr = S_OK;
    try {
      const ComPtr<IStream> compressed = streamOf();
      // Flag bit 0 is set: the RTF is the input and gets compressed into the first stream.
      client_.wrapCompressedRtf(1252, 1, compressed.get(), streamOf("{\\rtf1 x}").get(), nullptr);
    } catch (const HResultException& error) {
      hr = error.getHResult();
    }
    CoUninitialize();
    return hr;
  });
  // The bound is in real time, as the manual clock moves only inside the loop and could not end
  // it.
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kWaitBound;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    // Moves on only when a thread is waiting with a deadline; a pause of 5000 ms takes five of
    // these steps.
    if (clock->awaitTimedWaiters(1, std::chrono::milliseconds(20))) clock->advance(1000);
  }
  // Checked before get(), which would block on a conversion that is still running.
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), E_FAIL);
  ::unsetenv("VESK_SYSTEM_DIRECTORY");
}

}  // namespace
