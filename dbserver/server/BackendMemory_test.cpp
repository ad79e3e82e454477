// The backend's heap over many saves through the real programs: sessions of vesk-client
// save messages with large bodies while another client holds the backend, and no search
// daemon runs, so every save queues an index update that nothing takes. After a warm-up
// the heap in use must stay flat: what the backend keeps per saved message is bounded,
// not the texts of every message saved.
//
// Two holders fill up to their bounds and then stay there: the indexing queue's statement
// budget (full after the first few hundred saves, as nothing drains it) and the store's
// shared property cache, which keeps up to "Cache Size" objects with their values. At its
// default of 512 objects that cache holds as many bodies as the whole second half of the
// run saves, and it starts empty again whenever the cleanup service's statistics pass
// (once a minute at most) has the group make its connection pools anew: on a loaded
// machine, where a session takes half a minute, the samples then fall anywhere between
// an empty and a full cache. The run therefore sets a small cache limit: the cache holds
// under a megabyte at any moment, and a growth between the samples is what the backend
// keeps per message.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TestDirs.h"
#include "platform/testing/WaitBound.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kConfiguration =
    "set profile Home\nset mailprofile Outlook\nset host mail.example.com\nset user user\n"
    "set password pw-Mem42\nset type 0\nset service 1\n";

fs::path writeScript(const std::string& name, const std::string& lines) {
  const fs::path path = vesk::testing::testDir() / name;
  std::ofstream(path, std::ios::binary) << lines;
  return path;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a vesk-client script; its output, or nothing when the client failed.
std::optional<std::string> runSession(const std::string& name, const std::string& lines) {
  const fs::path script = writeScript(name + ".txt", lines);
  const fs::path output = vesk::testing::testDir() / (name + ".out");
  const int code = vesk::testing::runChild(
      {"/bin/sh", "-c",
       std::string("\"") + VESK_CLIENT + "\" \"" + script.string() + "\" > \"" + output.string() + "\""},
      300s);
  std::string text = readFile(output);
  if (code != 0) {
    ADD_FAILURE() << name << " ended with " << code << ":\n" << text;
    return std::nullopt;
  }
  return text;
}

std::optional<std::size_t> printedHeap(const std::string& output) {
  std::smatch match;
  static const std::regex heap("heap ([0-9]+) bytes in use");
  if (!std::regex_search(output, match, heap)) return std::nullopt;
  return std::stoull(match[1]);
}

TEST(BackendMemoryTest, TheHeapStaysFlatWhileMessagesAreSavedAndTheirIndexUpdatesWait) {
  constexpr int kSessions = 12;
  constexpr int kMessagesPerSession = 100;
  const std::string body(16 * 1024, 'x');
  // Far fewer objects than a session saves, so that the cache is full after every session.
  constexpr DWORD kCacheObjects = 16;
  const RegistrySchema& schema = RegistrySchema::instance();
  ASSERT_EQ(seed::value(HKEY_CURRENT_USER, schema.getProductKey(), schema.cacheSizeName, REG_DWORD,
                        seed::dword(kCacheObjects)),
            ERROR_SUCCESS);

  vesk::testing::ChildProcess backend({VESK_BACKEND});
  const fs::path release = vesk::testing::testDir() / "release-holder";
  // The holder makes the store and keeps the backend (and the profile's group) alive
  // between the sessions, as a mail client does.
  writeScript("holder.txt", "activate\n" + kConfiguration +
                                "create hard\ncreatestore owner@example.com\nopenroot\ncreatefolder Inbox\n"
                                "disconnect\nconnect\nholduntil " +
                                release.string() + " 600\ndisconnect\nrelease\n");
  vesk::testing::ChildProcess holder({"/bin/sh", "-c",
                                      std::string("\"") + VESK_CLIENT + "\" \"" +
                                          (vesk::testing::testDir() / "holder.txt").string() + "\" > \"" +
                                          (vesk::testing::testDir() / "holder.out").string() + "\""});

  // The sessions start once the holder holds the store.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (readFile(vesk::testing::testDir() / "holder.out").find("> holduntil") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << readFile(vesk::testing::testDir() / "holder.out");
    std::this_thread::sleep_for(50ms);
  }

  std::vector<std::size_t> heaps;
  for (int session = 0; session < kSessions; ++session) {
    std::string lines = "activate\n" + kConfiguration + "connect\nopenstore\nopenroot\ncreatefolder Inbox\n";
    for (int i = 0; i < kMessagesPerSession; ++i) {
      lines += "createmessage\nsetprop subject Message " + std::to_string(session) + "-" + std::to_string(i) +
               "\nsetprop class IPM.Note\nsetprop body " + body + " " + std::to_string(i) +
               "\naddrecipient to user@example.com\nsavemessage\n";
    }
    lines += "disconnect\nheap\nrelease\n";
    const std::optional<std::string> output = runSession("saves-" + std::to_string(session), lines);
    ASSERT_TRUE(output);
    const std::optional<std::size_t> heap = printedHeap(*output);
    ASSERT_TRUE(heap) << *output;
    heaps.push_back(*heap);
  }
  std::ofstream(release).flush();
  EXPECT_EQ(holder.wait(vesk::testing::kWaitBound), 0) << readFile(vesk::testing::testDir() / "holder.out");
  EXPECT_EQ(backend.wait(vesk::testing::kWaitBound), 0);

  // Over the last half of the run (600 messages, 16 KB each) the heap may move by what
  // the allocator and the caches do, far below what keeping the messages' texts would add.
  const std::size_t middle = heaps[kSessions / 2 - 1];
  const std::size_t highest = *std::max_element(heaps.begin() + kSessions / 2, heaps.end());
  std::ostringstream seen;
  for (std::size_t heap : heaps) seen << heap << ' ';
  EXPECT_LT(highest, middle + (2u << 20)) << "heap in use after each session: " << seen.str();
}

}  // namespace
