#pragma once
// One session of the store provider stand-in: the commands of a vesk-client script,
// each turned into calls on the backend's own COM objects as the store provider would
// make them. Its thread is not one of the program's, so every call hops like a
// client's. Nothing the session prints holds a password.
//
// Commands (one a line, words separated by blanks):
//   activate                 makes an AppServer object through its class object
//   pid                      registers the client's process (the socket's peer) for watching
//   backendpid               prints the backend's process id
//   cleanupperiod MS         sets the period of the cleanup service's passes (0: the default)
//   set NAME VALUE           a configuration field: the texts profile, mailprofile, host,
//                            user, password, settingtext and the numbers keeppassword,
//                            port, secure, setting1, setting2, setting3, type, service
//                            (the value is the rest of the line)
//   create [hard] | connect [hard]
//                            a connection to the configured profile, soft unless "hard"
//                            (the synchronizator's kind, which makes stores); create
//                            makes the cache, an existing one is no failure
//   stores                   prints the ids of the connection's stores
//   createstore OWNER        makes a store (its root folder with it) and opens it
//   openstore [ID]           opens a store (without ID the connection's first one)
//   openroot                 opens the current store's root folder
//   createfolder NAME        makes (or opens) a folder below the current one and opens it
//   openfolder ID            opens a folder of the current store
//   createmessage            makes a message in the current folder; it becomes the
//                            current message
//   openmessage ID           opens a message of the current store, writable
//   setprop TAG VALUE        sets a property of the current message (StoreProviderPropText.h
//                            gives the tags and the value forms; the value is the rest
//                            of the line)
//   addrecipient to|cc|bcc ADDRESS [NAME]
//                            adds an SMTP recipient (named by the address without NAME)
//   addattachment NAME [TEXT]
//                            adds an attachment by value: the file name and the text as
//                            its data, saved into the message
//   savemessage              saves the current message and keeps it open
//   readmessage              prints every property of the current message: "prop TAG =
//                            VALUE", one line each (a line end inside a value as "\n")
//   readattach NUMBER        prints every property of an attachment of the message
//   sethtml TEXT             sets PR_HTML of the current message to the text's UTF-8 bytes
//                            (and PR_INTERNET_CPID to 65001)
//   setrtf TEXT              sets PR_RTF_COMPRESSED of the current message to the RTF text,
//                            compressed as the store provider hands it; the save makes the
//                            other bodies from it
//   readbody plain|html|rtf|rtfsize
//                            prints a body of the current message: "body FORM N bytes",
//                            then each line of it after "| " (plain: PR_BODY, html: PR_HTML,
//                            rtf: PR_RTF_COMPRESSED decompressed); rtfsize prints
//                            "body rtfsize N", the compressed stream's own size
//   table contents|associated|hierarchy COLUMNS [sort TAG asc|desc ...] [where CONDITION
//         [and CONDITION ...]]
//                            opens a table of the current folder with the columns (tags as
//                            setprop takes them, separated by commas), the sort (pairs of a
//                            tag and its direction) and the restriction (the AND of the
//                            conditions), and prints "rows N", then one line per row:
//                            "row I | TAG = VALUE | TAG = VALUE" (I from 1; values as
//                            readmessage prints them). A CONDITION is one of
//                              TAG contains TEXT   the text anywhere in the value, any case
//                              TAG = VALUE         also !=, <, <=, >, >=; the value in
//                                                  setprop's form for the tag's type
//                              TAG & MASK          some bit of the mask is set
//                              TAG !& MASK         no bit of the mask is set
//                            TEXT and VALUE are one word, or in double quotes ("\"" and
//                            "\\" inside stand for " and \)
//   searchfolder NAME recursive|shallow FOLDERS [subject TEXT] [body TEXT]
//                            makes the search folder NAME (or opens the one of that name)
//                            in the store's search root, the folder "Search Root" below the
//                            root folder (made when missing), and starts its search over
//                            the folders (ids separated by commas, "." the current folder)
//                            with the AND of the conditions (the text anywhere in the
//                            subject, in the plain body; any case); prints
//                            "searchfolder ID NAME" and it becomes the current folder
//   waitsearch TIMEOUT_MS [COUNT]
//                            waits until the current folder's contents table holds COUNT
//                            rows (for the folder made by searchfolder, also until its
//                            search reports complete), or without COUNT until the search of
//                            the folder made by searchfolder reports complete; prints
//                            "search N rows, complete"
//                            (or "running": no report heard);
//                            after TIMEOUT_MS (real time) it fails with MAPI_E_TIMEOUT and
//                            prints what it saw last
//   waitindexed TIMEOUT_MS   waits until the latest report of the indexing service that
//                            the sync-events user interface stand-in recorded (in this
//                            process, of any group) says complete (status 3); prints
//                            "indexing complete"; after TIMEOUT_MS it fails with
//                            MAPI_E_TIMEOUT and prints the last status and percent
//   disconnect               releases the connection and everything opened through it
//   release                  releases the AppServer object too

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ServerConfiguration.h"
#include "dbserver/objects/IDbFolder.h"
#include "dbserver/objects/IDbMessage.h"
#include "dbserver/objects/IDbMsgStore.h"
#include "dbserver/server/IAppConnection.h"
#include "dbserver/server/IAppServer.h"
#include "platform/com/ComPtr.h"

class SearchCompleteWatch;

class StoreProviderSession {
 public:
  // `clientProcessId`: the process of the session's client (0: unknown).
  explicit StoreProviderSession(unsigned clientProcessId);
  ~StoreProviderSession();
  StoreProviderSession(const StoreProviderSession&) = delete;
  StoreProviderSession& operator=(const StoreProviderSession&) = delete;

  // Runs one command line: the lines it prints, the last one the result line.
  std::vector<std::string> execute(const std::string& line);

  // Releases every object the session holds.
  void releaseAll() noexcept;

 private:
  // The command's printed lines go to `out`; the result is its HRESULT.
  // `quoted`: the line's words read with double quotes (nothing when a quote is unclosed).
  HRESULT run(const std::vector<std::string>& words, const std::string& rest,
              const std::optional<std::vector<std::string>>& quoted, std::vector<std::string>& out);
  HRESULT setField(const std::string& name, const std::string& value);
  HRESULT openConnection(bool create, bool hard, std::vector<std::string>& out);
  // The store and folder commands; S_FALSE for a command that is none of them.
  HRESULT runStoreCommand(const std::vector<std::string>& words, const std::string& rest,
                          std::vector<std::string>& out);
  // The message commands (StoreProviderSessionMessages.cpp); S_FALSE for a command that
  // is none of them.
  HRESULT runMessageCommand(const std::vector<std::string>& words, const std::string& rest,
                            std::vector<std::string>& out);
  HRESULT addRecipient(const std::vector<std::string>& words, std::vector<std::string>& out);
  HRESULT addAttachment(const std::vector<std::string>& words, const std::string& rest, std::vector<std::string>& out);
  // Prints "prop NAME = VALUE" lines of every property of the object, by tag.
  static HRESULT printProps(IDbMapiProps& object, std::vector<std::string>& out);
  // The body commands (StoreProviderSessionBodies.cpp); S_FALSE for a command that is none
  // of them.
  HRESULT runBodyCommand(const std::vector<std::string>& words, const std::string& rest, std::vector<std::string>& out);
  HRESULT readBody(const std::string& form, std::vector<std::string>& out);
  // The table command (StoreProviderSessionTables.cpp) over the line's quoted words.
  HRESULT runTableCommand(const std::vector<std::string>& words, std::vector<std::string>& out);
  // The search and wait commands (StoreProviderSessionSearch.cpp); S_FALSE for a command
  // that is none of them.
  HRESULT runSearchCommand(const std::vector<std::string>& words, std::vector<std::string>& out);
  HRESULT makeSearchFolder(const std::vector<std::string>& words, std::vector<std::string>& out);
  HRESULT waitForSearch(const std::vector<std::string>& words, std::vector<std::string>& out);
  static HRESULT waitForIndexing(const std::vector<std::string>& words, std::vector<std::string>& out);
  // Drops the current folder and what belongs to it (the search-complete watch).
  void resetFolder() noexcept;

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
};
