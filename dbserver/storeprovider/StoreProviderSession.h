#pragma once
// One session of the store provider stand-in: the commands of a vesk-client script,
// each turned into calls on the backend's own COM objects as the store provider would
// make them. Its thread is not one of the program's, so every call hops like a
// client's. Nothing the session prints holds a password.
//
// Commands are one a line, words separated by blanks and tabs. Each answer is the lines
// the command prints, then its result line: "= 0x00000000 S_OK" (or another success
// code) or "= FAILED 0x80070057 E_INVALIDARG" (the HRESULT and its name). A failed
// command changes nothing the session holds: the current store, folder, message and
// table stay what they were (vesk-client's "onerror" says whether the script goes on).
// A command that needs an object the session does not hold yet says which command
// makes it ("no folder: openroot, openfolder or createfolder first").
//
// Values longer than a line (1 MiB) go raw, on lines of the client's own that no
// script's text makes (StoreProviderSocket.h): setprop, setstreamprop, sethtml, setrtf
// and addattachment take one in place of the text; readbody, readprop, readattachdata
// answer one ("data {N}" and the N bytes) when asked. A longer line is refused with
// E_INVALIDARG.
//
// A failed command's lines say why: the session's own refusals name the words it
// expected or the command that makes what is missing; a failure of the backend adds the
// error reporter's text ("error: ..."), and where the session's setup is the cause (a
// client connection, open databases, a store without IPM subtree) what to do instead.
//
// The commands, with their words and what each prints, are StoreProviderCommands.h's
// list (vesk-client --help prints it); StoreProviderSessionCoverage.cpp names the
// interface method each reaches and the methods left out, with why.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ServerConfiguration.h"
#include "dbserver/objects/IDbAttach.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/props/IAppConnection.h"
#include "dbserver/server/IAppServer.h"
#include "dbserver/tables/IDbTable.h"
#include "platform/com/ComPtr.h"

class SearchCompleteWatch;
class TableNotificationLog;

class StoreProviderSession {
 public:
  struct Answer {
    // The printed lines, the result line last.
    std::vector<std::string> lines;
    // The raw value sent right after the line "data {N}" among them, when one is.
    std::string data;
  };

  // `clientProcessId`: the process of the session's client (0: unknown).
  explicit StoreProviderSession(unsigned clientProcessId);
  ~StoreProviderSession();
  StoreProviderSession(const StoreProviderSession&) = delete;
  StoreProviderSession& operator=(const StoreProviderSession&) = delete;

  // Runs one command line; `value`: the raw value that came with it (in place of its
  // text), `rawAnswer`: the value it reads is asked for raw (the answer's data).
  Answer execute(const std::string& line, const std::string* value = nullptr, bool rawAnswer = false);
  // The answer to a line that could not be read whole.
  static Answer refuse(const std::string& text);

  // Releases every object the session holds.
  void releaseAll() noexcept;

  // The names of the commands the session runs.
  static std::vector<std::string> commandNames();

 private:
  using Words = std::vector<std::string>;
  using Lines = std::vector<std::string>;
  // One command line read.
  struct Command {
    Words words;
    // The line after the command's first argument (the value of set, setprop, ...).
    std::string rest;
    // The words read with double quotes (nothing when a quote is unclosed).
    std::optional<Words> quoted;
    // The text after the command: its first argument and the rest.
    std::string argument() const;
  };

  HRESULT run(const Command& command, Lines& out);
  // Adds the error reporter's text for a failed command, when one recorded a text this
  // session has not printed yet.
  void addReporterText(const std::string& name, HRESULT hr, Lines& out);
  HRESULT setField(const std::string& name, const std::string& value);
  HRESULT openConnection(bool create, bool hard, Lines& out, bool append = false);
  // The commands of each area; the dispatch has checked that what they need is there.
  HRESULT runServerCommand(const Command& command, Lines& out);
  HRESULT compactStep(const Words& words, Lines& out);
  HRESULT runConnectionCommand(const Command& command, Lines& out);
  HRESULT runStoreCommand(const Command& command, Lines& out);
  // StoreProviderSessionFolders.cpp
  HRESULT runFolderCommand(const Command& command, Lines& out);
  HRESULT createFolder(const std::string& name, bool search, Lines& out);
  HRESULT createLocalFolder(const std::string& name, Lines& out);
  // Whether the name fits the store's folder-name column; says why not when it does not.
  static bool folderNameFits(const std::wstring& name, Lines& out);
  // StoreProviderSessionMessages.cpp
  HRESULT runMessageCommand(const Command& command, Lines& out);
  HRESULT addRecipient(const Words& words, Lines& out);
  HRESULT addAttachment(const Command& command, Lines& out);
  HRESULT runEmbeddedCommand(const Command& command, Lines& out);
  HRESULT readProp(const Command& command, Lines& out);
  HRESULT readAttachData(const Command& command, Lines& out);
  // Prints "prop NAME = VALUE" lines of every property of the object, by tag.
  static HRESULT printProps(IDbMapiProps& object, Lines& out);
  // StoreProviderSessionBodies.cpp
  HRESULT runBodyCommand(const Command& command, Lines& out);
  HRESULT readBody(const std::string& form, Lines& out);
  // StoreProviderSessionTables.cpp
  HRESULT runTableCommand(const Command& command, Lines& out);
  HRESULT openTable(const Words& words, ComPtr<IDbTable>& table, Lines& out);
  HRESULT runCursorCommand(const Words& words, Lines& out);
  HRESULT runCategoryCommand(const Words& words, Lines& out);
  // StoreProviderSessionSearch.cpp
  HRESULT runSearchCommand(const Command& command, Lines& out);
  HRESULT makeSearchFolder(const Words& words, Lines& out);
  HRESULT waitForSearch(const Words& words, Lines& out);
  HRESULT setSearchCriteria(const Words& words, Lines& out);
  HRESULT getSearchCriteria(Lines& out);
  static HRESULT waitForIndexing(const Words& words, Lines& out);
  // StoreProviderSessionObjects.cpp
  HRESULT runObjectCommand(const Command& command, Lines& out);
  // The held object a word names (store, folder, message); null with the reason printed.
  IDbMapiProps* heldObject(const std::string& word, Lines& out);
  // StoreProviderSessionNames.cpp
  HRESULT runNamesCommand(const Command& command, Lines& out);
  // Drops the current folder and what belongs to it (the search-complete watch).
  void resetFolder() noexcept;
  // Drops the current message and the messages that hold it.
  void resetMessage() noexcept;
  // Notes what a command changed in the current message, for the close of an embedded
  // message that was not saved after it.
  void noteChange(const std::string& what);

  const unsigned clientProcessId_;
  ServerConfigurationGuard configuration_;
  ComPtr<IAppServer> server_;
  ComPtr<IAppConnection> connection_;
  ComPtr<IDbMsgStore> store_;
  GUID storeId_{};
  ComPtr<IDbFolder> folder_;
  // Set while the current folder is a search folder made by searchfolder: it heard the
  // search complete.
  std::unique_ptr<SearchCompleteWatch> searchWatch_;
  ComPtr<IDbMessage> message_;
  GUID messageId_{};
  // What was changed in the current message since it was made, opened or saved last
  // (tag names, "recipients", "attachments", in the order first changed).
  std::vector<std::string> changes_;
  // The messages that hold the current embedded message, the outermost first, each with
  // the attachment that holds the next one.
  struct Holder {
    ComPtr<IDbMessage> message;
    GUID id;
    ComPtr<IDbAttach> attach;
    std::vector<std::string> changes;
  };
  std::vector<Holder> holders_;
  ComPtr<IDbTable> table_;
  std::unique_ptr<TableNotificationLog> tableLog_;
  // The error reporters' texts printed, by reporter and code.
  std::map<std::pair<const void*, HRESULT>, std::string> reportedTexts_;
  // The raw value of the command running, when it came with one, and whether it asked
  // for its value raw (the answer's data then).
  const std::string* value_ = nullptr;
  bool rawAnswer_ = false;
  std::string data_;
};
