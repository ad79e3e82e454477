// The lines the store provider stand-in's client sends, read as the server reads them.

#include "platform/storeprovider/StoreProviderSocket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds readFrame a table of lines, some written by hand and some built by rawValueLine and
// rawReadLine, and compares every field of the resulting Frame. The builders' output has to read
// back as the same command, so both ends of the protocol are held together. Braces in an ordinary
// command must leave it untouched.
TEST(StoreProviderFrame, OnlyTheClientsOwnLinesAnnounceRawValues) {
  struct Case {
    std::string line;
    std::string command;
    std::optional<std::size_t> length;
    bool readRaw;
    std::string problem;  // a part of it; empty: none
    bool lost;
  };
  // 99999999999 is over kValueLimit (2147483647), so it is refused just as "x" is, and the session
  // is lost because the byte count stays unknown. An unknown word such as "#what" is a problem
  // without that loss.
  const Case cases[] = {
      {"setprop subject Budget {3}", "setprop subject Budget {3}", std::nullopt, false, "", false},
      {"readbody plain {}", "readbody plain {}", std::nullopt, false, "", false},
      {storeProvider::rawValueLine("setprop subject", 5), "setprop subject", 5, false, "", false},
      {storeProvider::rawValueLine("sethtml", 0), "sethtml", 0, false, "", false},
      {storeProvider::rawReadLine("readbody html"), "readbody html", std::nullopt, true, "", false},
      {"#read", "", std::nullopt, true, "", false},
      {"#value 3", "", 3, false, "", false},
      {"#value x setprop subject", "", std::nullopt, false, "the session ends", true},
      {"#value 99999999999 setprop subject", "", std::nullopt, false, "the session ends", true},
      {"#value", "", std::nullopt, false, "the session ends", true},
      {"#what readbody", "", std::nullopt, false, "\"#what\" is no line vesk-client sends", false},
  };
  for (const Case& c : cases) {
    const storeProvider::Frame frame = storeProvider::readFrame(c.line);
    EXPECT_EQ(frame.command, c.command) << c.line;
    EXPECT_EQ(frame.valueLength, c.length) << c.line;
    EXPECT_EQ(frame.readRaw, c.readRaw) << c.line;
    EXPECT_EQ(frame.lost, c.lost) << c.line;
    // An empty text is found in any string, so the search below could not prove that no problem
    // was reported.
    if (c.problem.empty()) {
      EXPECT_EQ(frame.problem, "") << c.line;
    } else {
      EXPECT_NE(frame.problem.find(c.problem), std::string::npos) << c.line << ": " << frame.problem;
    }
  }
}

}  // namespace
