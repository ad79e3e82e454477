// The store provider stand-in's command list against what it describes: every method of
// the interfaces the session drives has a command or a reason to be left out, every
// command named there runs, and the list vesk-client prints names exactly the commands
// the session runs.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "dbserver/storeprovider/StoreProviderSession.h"
#include "dbserver/storeprovider/StoreProviderSessionCoverage.h"
#include "platform/storeprovider/StoreProviderCommands.h"

namespace {

// The interface headers the session drives.
const char* const kHeaders[] = {
    "dbserver/server/IAppServer.h",   "dbserver/props/IAppConnection.h", "comsupport/IDbMapiProps.h",
    "dbserver/objects/IDbMsgStore.h", "dbserver/objects/IDbFolder.h",    "dbserver/objects/IDbMessage.h",
    "dbserver/objects/IDbAttach.h",   "dbserver/tables/IDbTable.h",      "dbserver/namedprops/IDbNamedPropsManager.h",
};

// "Interface::method" of every pure virtual method the headers declare.
std::set<std::string> declaredMethods() {
  std::set<std::string> methods;
  const std::regex structLine(R"(^struct (\w+) : \w+ \{)");
  const std::regex methodLine(R"(virtual HRESULT (\w+)\()");
  for (const char* header : kHeaders) {
    std::ifstream in(std::string(VESK_SOURCE_DIR) + "/" + header);
    EXPECT_TRUE(in) << header;
    std::string current;
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      if (std::regex_search(line, match, structLine)) current = match[1];
      if (std::regex_search(line, match, methodLine)) methods.insert(current + "::" + match[1].str());
    }
  }
  return methods;
}

// The command words the list gives: the first word of each entry (a lower-case word at
// two blanks' indentation), and each one after " | " on an entry's line.
std::set<std::string> listedCommands() {
  std::set<std::string> words;
  std::istringstream text(storeProvider::sessionCommandText());
  const std::regex entry(R"(^  ([a-z]+)\b)");
  const std::regex alternative(R"(\| ([a-z]+)( |$))");
  for (std::string line; std::getline(text, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, entry)) continue;
    words.insert(match[1]);
    for (auto it = std::sregex_iterator(line.begin(), line.end(), alternative); it != std::sregex_iterator(); ++it)
      words.insert((*it)[1]);
  }
  return words;
}

TEST(StoreProviderSessionCoverage, EveryInterfaceMethodHasACommandOrAReasonToBeLeftOut) {
  const std::set<std::string> declared = declaredMethods();
  ASSERT_GT(declared.size(), 100u) << "the headers were read";
  const std::vector<std::string> names = StoreProviderSession::commandNames();
  const std::set<std::string> commands(names.begin(), names.end());
  std::set<std::string> covered;
  for (const StoreProviderMethodUse& use : storeProviderMethodUses()) {
    const std::string method = std::string(use.interfaceName) + "::" + use.method;
    EXPECT_TRUE(covered.insert(method).second) << method << " is listed twice";
    EXPECT_EQ(declared.count(method), 1u) << method << " is no method of the headers";
    EXPECT_NE(use.command == nullptr, use.leftOutBecause == nullptr) << method << ": a command or a reason";
    if (use.command != nullptr) {
      EXPECT_EQ(commands.count(use.command), 1u) << method << ": " << use.command;
    }
  }
  for (const std::string& method : declared) EXPECT_EQ(covered.count(method), 1u) << method << " is not listed";
}

TEST(StoreProviderSessionCoverage, TheCommandListNamesExactlyTheCommandsTheSessionRuns) {
  // Words of the condition syntax that the list shows at an entry's place.
  const std::set<std::string> notCommands{"possibly"};
  std::set<std::string> listed = listedCommands();
  for (const std::string& word : notCommands) listed.erase(word);
  const std::vector<std::string> names = StoreProviderSession::commandNames();
  const std::set<std::string> runs(names.begin(), names.end());
  for (const std::string& name : runs) EXPECT_EQ(listed.count(name), 1u) << name << " is not in the list";
  for (const std::string& name : listed) {
    // "recipients ( CONDITION )" in the conditions is a command's name too.
    EXPECT_EQ(runs.count(name), 1u) << name << " is listed but not run";
  }
}

}  // namespace
