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
// Values longer than a line (1 MiB) go raw: a line whose last word is "{N}" is followed
// by the N bytes of its value (setprop, sethtml, setrtf and addattachment take it in
// place of the text), and a line whose last word is "{}" asks for the value raw
// (readbody, readprop, readattachdata answer "data {N}" and the N bytes); vesk-client's
// fromfile and tofile make these lines. A longer line is refused with E_INVALIDARG.
//
// IDS are ids separated by commas; TAG is a tag as StoreProviderPropText.h gives them.
//
// The AppServer and the connection:
//   activate                 makes an AppServer object through its class object
//   pid                      registers the client's process (the socket's peer) for watching
//   backendpid               prints the backend's process id
//   heap                     prints "heap N bytes in use": the backend's C heap in use
//   set NAME VALUE           a configuration field: the texts profile, mailprofile, host,
//                            user, password, settingtext and the numbers keeppassword,
//                            port, secure, setting1, setting2, setting3, type, service
//                            (the value is the rest of the line)
//   create [hard] | connect [hard]
//                            a connection to the configured profile, soft unless "hard"
//                            (the synchronizator's kind, which makes stores); create
//                            makes the cache, an existing one is no failure; it says which
//                            setting is missing (profile, or user unless keeppassword is 1)
//   remove                   removes the configured profile's cache (IAppServer::remove)
//   synchronized             whether every store of the profile is synchronized (S_OK/S_FALSE)
//   cleanupperiod MS         the cleanup service's period
//   reinitpools              reinitializes the connection pools
//   resetnotifications       resets the notification switch
//   lasterror HRESULT        prints the error the AppServer recorded for the HRESULT (0x...)
//   compact                  compacts the configured profile's stores: "compacting N stores",
//                            then "compacted FILE" each
//   configuration            prints the connection's configuration (the password as ***)
//   soft                     whether the connection is soft (S_OK) or hard (S_FALSE)
//   profiletype              prints the profile's type
//   cookie NAME [VALUE [keep]]
//                            prints the cookie, or puts VALUE; with "keep" a cookie that is
//                            there stays (E_ACCESSDENIED)
//   mailbox NAME | mailboxname STOREID
//                            the store id of a mailbox, or the mailbox of a store
//   providerid STOREID | storeofprovider PROVIDERID
//   limits drop | limits store STOREID [TAG VALUE ...] | limits remove STOREID
//                            the connection's store limits (limitStores): all dropped, the
//                            store limited (shown with the values given), its limit removed
//   sending register | sending unregister ID | sending actual ID
//                            message sending registrations; prints "sending ID [current C]"
//   sourcekey HEX            prints the store, object and type of a source key
//   calendar                 prints the calendar folder of the current store
//   firstcall [reset]        whether this is the first call for the current store
//   perfcount N              adds to the performance count
//   rebuildindex             asks for the full-text index to be rebuilt
//   disconnect               releases the connection and everything opened through it
//   release                  releases the AppServer object too
//
// Stores:
//   stores                   prints the ids of the connection's stores
//   createstore OWNER        makes a store (its root folder with it) and opens it
//   openstore [ID]           opens a store (without ID the connection's first one)
//   deletestore ID           deletes a store of the connection
//   readstore                prints every property of the current store
//   storehierarchy [root] [namesonly|alltags]
//                            prints the store's complete folder hierarchy, one row a folder
//                            (PR_DEPTH first), below the IPM subtree or with "root" below
//                            the root folder
//   undelete ID              brings a soft-deleted object back (S_FALSE: nothing was)
//   syncinfo SID...          prints the synchronisation data of messages by SID: "sync SID
//                            ID versions FLAGS HEADER MESSAGE [softdeleted]"
//
// Folders (of the current store; the current folder is the one opened last):
//   openroot                 opens the current store's root folder
//   createfolder NAME        makes a folder below the current one and opens it; an
//                            existing folder of the name is opened (also one another
//                            client made at the same time); names are at most 255
//                            characters (the store's name column)
//   createsearchfolder NAME  the same for a search folder
//   openfolder ID            opens a folder of the current store
//   readfolder               prints every property of the current folder
//   setfolderprop TAG VALUE  sets and saves a property of the current folder
//   copyfolder ID DEST [NAME] [nosubfolders]
//   movefolder ID DEST [NAME]
//                            copies or moves the folder ID (below the current folder) into
//                            the folder DEST, named NAME when given
//   deletefolder ID [subfolders] [messages]
//                            deletes the folder ID below the current folder, with its
//                            subfolders and messages when asked
//   emptyfolder [associated] deletes the current folder's messages and subfolders (and
//                            its associated messages with "associated")
//   deletemessages IDS [soft] deletes messages of the current folder (soft: kept for undelete)
//   copymessages IDS DEST | movemessages IDS DEST
//                            copies or moves messages of the current folder into DEST
//   copymessage ID DEST      copies one message; prints "message NEWID copied"
//   setreadflags IDS|all [unread] [suppress] [generate] [clearpending]
//                            sets (or with unread clears) the read flag of the messages
//   getstatus ID             prints "status N" of a message of the current folder
//   setstatus ID STATUS MASK prints "status N was M"
//   setsearchcriteria FOLDERS recursive|shallow [restart|stop] where CONDITION
//                            sets the current (search) folder's criteria (FOLDERS: ids
//                            separated by commas, "." the current folder's own)
//   getsearchcriteria        prints "criteria FLAGS", "folder ID" lines and "where CONDITION"
//
// Messages (the current message is the one made or opened last):
//   createmessage [associated]
//                            makes a message in the current folder
//   openmessage ID           opens a message of the current store, writable
//   setprop TAG VALUE        sets a property of the current message (StoreProviderPropText.h
//                            gives the tags and the value forms; the value is the rest
//                            of the line, or the raw value: the text's UTF-8, a binary
//                            value's bytes)
//   readprop TAG             prints one property: "prop TAG = VALUE" (raw with "{}")
//   deleteprops TAGS         deletes properties (tags separated by commas)
//   addrecipient to|cc|bcc ADDRESS [NAME]
//                            adds an SMTP recipient (named by the address without NAME)
//   removerecipient ROWID    removes a recipient by its PR_ROWID
//   recipients [COLUMNS]     prints the recipient table's rows (default: 0x30000003 the
//                            row id, name, email, recipienttype)
//   addattachment NAME [TEXT]
//                            adds an attachment by value: the file name and the text (or
//                            the raw value) as its data, saved into the message
//   attachments [COLUMNS]    prints the attachment table's rows (default: attachnum,
//                            method, filename, attachsize)
//   readattach NUMBER        prints every property of an attachment of the message
//   readattachdata NUMBER    prints "attachdata N bytes" and the data as readmessage
//                            prints values (raw with "{}")
//   deleteattachment NUMBER | deleteattachments
//   addembedded              adds an attachment holding a new embedded message, which
//                            becomes the current message
//   openembedded NUMBER      opens the embedded message of an attachment as the current one
//   closeembedded            saves the attachment of the current embedded message and goes
//                            back to the message that holds it
//   savemessage              saves the current message and keeps it open
//   submitflags FLAGS MASK   sets the message's submit flags
//   deletemessage            deletes the current message (deleteMe)
//   readmessage              prints every property of the current message: "prop TAG =
//                            VALUE", one line each (a line end inside a value as "\n")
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
//
// Named properties (the connection's named-property manager):
//   namestoids [create] NAME...
//                            prints "named NAME = TAG" for each NAME: GUID:NUMBER (a
//                            numeric name, hex with 0x) or GUID:TEXT (a string name);
//                            the tag's type is PT_UNSPECIFIED; "create" makes missing ones,
//                            else a missing one is "unknown" (MAPI_W_ERRORS_RETURNED)
//   idstonames TAGS          prints "named TAG = NAME" for each tag (of ids 0x8000 and up)
//   allnames [GUID]          prints every name of the set (or of all sets)
//
// Tables:
//   table contents|associated|hierarchy|recipients|attachments COLUMNS [sort TAG asc|desc
//         ...] [categories N [expanded M]] [where CONDITION]
//                            opens a table of the current folder (recipients, attachments:
//                            of the current message) with the columns (tags separated by
//                            commas), the sort (pairs of a tag and its direction; the
//                            first N sorts group the rows into categories, the first M of
//                            them expanded, M = N unless given) and the restriction, and
//                            prints "rows N", then one line per row: "row I | TAG = VALUE |
//                            ..." (I from 1; values as readmessage prints them)
//   opentable ...            the same words as table: the table stays open as the current
//                            table, its notifications are recorded, and "rows N" is printed
//   rows [COUNT]             prints up to COUNT (default all) rows from the current position
//                            and moves past them: "row I | ..." (I the position from 1)
//   seek beginning|current|end|BOOKMARK [N]
//                            moves N rows (default 0) from the origin; prints "sought K"
//   seekapprox NUMERATOR DENOMINATOR
//   position                 prints "position ROW of N"
//   count                    prints "rows N"
//   bookmark                 prints "bookmark B" for the current position
//   freebookmark B
//   findrow [backward] [from beginning|current|end|BOOKMARK] where CONDITION
//                            moves to the next row that meets the condition; prints its
//                            "row I | ..." (MAPI_E_NOT_FOUND when none)
//   restrict [where CONDITION]
//                            restricts the current table (no words: lifts the restriction)
//   sort TAG asc|desc ... [categories N [expanded M]]
//   columns TAGS             sets the current table's columns
//   collapse KEY | expand KEY
//                            collapses or expands the category row of the instance key
//                            (PR_INSTANCE_KEY as the column 0x0FF60102 prints it: hex, or
//                            a category's printable key as quoted text); prints
//                            "collapsed N rows" or "expanded N rows"
//   collapsestate KEY        prints "state HEX" of the table's categories at that row
//   setcollapsestate HEX     sets it; prints "bookmark B"
//   notifications            prints the notifications the table received since the last
//                            time: "notification EVENT [ROW]" (table_changed, row_added,
//                            row_deleted, row_modified, reload ...), then "notifications N"
//   waitnotification TIMEOUT_MS [EVENT]
//                            waits until the table has received a notification not printed
//                            yet (of EVENT, e.g. row_added); after TIMEOUT_MS it fails with
//                            MAPI_E_TIMEOUT
//   closetable               releases the current table
//
// A CONDITION is conditions joined by "and" and "or" (and binds closer), each one
// possibly after "not" or in parentheses ("(" and ")" are words):
//   TAG contains TEXT        the text anywhere in the value, any case
//   TAG startswith TEXT      the value begins with it, any case
//   TAG is TEXT              the whole value, any case
//   TAG = VALUE              also !=, <, <=, >, >=; the value in setprop's form for the
//                            tag's type
//   TAG = prop TAG2          the two properties of the row compared (also !=, <, ...)
//   TAG & MASK | TAG !& MASK some bit of the mask is set, no bit is set
//   TAG size < BYTES         the value's size compared (also the other operators)
//   TAG exists               the row has the property
//   recipients ( CONDITION ) | attachments ( CONDITION )
//                            some recipient (attachment) of the message meets it
// TEXT and VALUE are one word, or in double quotes ("\"" and "\\" inside stand for " and \).
//
// Searches:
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
  HRESULT openConnection(bool create, bool hard, Lines& out);
  // The commands of each area; the dispatch has checked that what they need is there.
  HRESULT runServerCommand(const Command& command, Lines& out);
  HRESULT runConnectionCommand(const Command& command, Lines& out);
  HRESULT runStoreCommand(const Command& command, Lines& out);
  // StoreProviderSessionFolders.cpp
  HRESULT runFolderCommand(const Command& command, Lines& out);
  HRESULT createFolder(const std::string& name, bool search, Lines& out);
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
