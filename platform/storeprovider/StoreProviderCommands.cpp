/*
 * Holds the help text of a session as two constant strings, one for the commands a session takes
 * and one for the lines the client handles before anything is sent. Nothing is parsed or
 * dispatched here, so changing a word changes what a reader is told and not what a command does.
 * The first text runs in the order a session builds up its state: the AppServer object and
 * connection, then a store, a folder, a message and a table, where later commands act on whichever
 * object is current. The second text covers script control and values too long for a line, which
 * travel in the frames that StoreProviderSocket.cpp builds and reads.
 */
#include "platform/storeprovider/StoreProviderCommands.h"

namespace storeProvider {

// Hands out a pointer to a string literal, so the text lives as long as the program, every call
// gives the same content and the caller must not free or change it. Nothing is allocated, which is
// why the function can be noexcept. Print the text as data and never as a printf format: it
// contains "progress P% TEXT", and the percent sign there would be read as the start of a
// conversion. The last line ends with a line end, so a caller need not add one.
const char* sessionCommandText() noexcept {
  // The raw literal keeps quotes, backslashes and line ends as typed, so "\n" below is a backslash
  // and an n, and only a closing parenthesis followed by TEXT and a quote ends it. Two rules by
  // example: with "categories 2" the first two sort pairs group the rows and both levels are
  // expanded, while "categories 2 expanded 1" expands only the first. In a CONDITION, "A or B and
  // C" means A or (B and C). Parentheses are words, so they need blanks around them.
  return R"TEXT(The AppServer and the connection:
  activate                 makes an AppServer object through its class object
  pid                      registers the client's process (the socket's peer) for watching
  backendpid               prints the backend's process id
  heap                     prints "heap N bytes in use": the backend's C heap in use
  set NAME VALUE           a configuration field: the texts profile, mailprofile, host,
                           user, password, settingtext and the numbers keeppassword,
                           port, secure, setting1, setting2, setting3, type, service
                           (the value is the rest of the line)
  create [hard] | connect [hard]
                           a connection to the configured profile, soft unless "hard"
                           (the synchronizator's kind, which makes stores); create
                           makes the cache, an existing one is no failure; it says which
                           setting is missing (profile, or user unless keeppassword is 1)
  remove                   removes the configured profile's cache (IAppServer::remove)
  append [hard]            a connection that attaches to the profile's live connection
                           group (IAppServer::append), soft unless "hard"
  migrate                  migrates the configured profile's cache of an older version
                           (the answer to VESK_E_REQUIRED_MIGRATION); no client restarts
  synchronized             whether every store of the profile is synchronized (S_OK/S_FALSE)
  cleanupperiod MS         the cleanup service's period
  reinitpools              reinitializes the connection pools
  resetnotifications       resets the notification switch
  lasterror [connection|names|store|folder|message|table] HRESULT
                           prints the error the AppServer (or the connection, its
                           named-property manager, the held object, the current table)
                           recorded for the HRESULT (0x...)
  compact                  compacts the configured profile's stores: "compacting N stores",
                           then "compacted FILE" each; the profile's databases must be
                           closed (disconnect first)
  compact begin|next|progress|cancel|end
                           one step of it: "compacting N stores", "compacted FILE" (or
                           "nothing left to compact", "cancelled"), "progress P% TEXT",
                           "compaction cancelled", "compaction ended"
  configuration            prints the connection's configuration (the password as ***)
  setconfiguration [permanent]
                           hands the session's configuration (the set fields) to the
                           connection; "permanent" stores it in the connection group
  syncui                   asks for the connection group's sync-events user interface
                           object; prints "sync UI object"
  soft                     whether the connection is soft (S_OK) or hard (S_FALSE)
  profiletype              prints the profile's type
  cookie NAME [VALUE [keep]]
                           prints the cookie, or puts VALUE (a whole number); with "keep"
                           a cookie that is there stays (E_ACCESSDENIED); cookies live as
                           long as the backend, an unset one is E_ACCESSDENIED
  mailbox NAME | mailboxname STOREID
                           the store id of a mailbox, or the mailbox of a store
  providerid STOREID | storeofprovider PROVIDERID
  limits drop | limits store STOREID [TAG VALUE ...] | limits remove STOREID
                           the connection's store limits (limitStores): all dropped, the
                           store limited (shown with the values given), its limit removed
  sending register | sending unregister ID | sending actual ID
                           message sending registrations; prints "sending ID [current C]"
  sourcekey HEX            prints the store, object and type of a source key
  calendar                 prints the calendar folder of the current store
  firstcall [reset]        whether this is the first call for the current store
  storeflag FLAGS          sets the current store's flags (S_FALSE: they were so)
  visibleprops ID TYPE TAGS
                           prints properties of an object of the current store without
                           opening it (TYPE: 0 store, 1 folder, 2 message, 3 associated,
                           4 embedded, 5 attachment): "prop TAG = VALUE" lines
  postpone save SID GOID SECONDS | postpone find GOID | postpone fallen SECONDS |
  postpone remove SID      the current store's postponed requests (SID, GOID in hex):
                           saved ("postponed"), found by meeting or by age ("found N",
                           then "sid HEX" each), removed
  globalobjectid GOID      prints "meetings N": the meeting rows with the global object id
  perfcount N              adds to the performance count
  rebuildindex             asks for the full-text index to be rebuilt
  disconnect               releases the connection and everything opened through it
  release                  releases the AppServer object too

Stores:
  stores                   prints the ids of the connection's stores
  createstore OWNER        makes a store (its root folder with it) and opens it
  openstore [ID]           opens a store (without ID the connection's first one)
  deletestore ID           deletes a store of the connection
  readstore                prints every property of the current store
  storehierarchy [root] [namesonly|alltags]
                           prints the store's complete folder hierarchy, one row a folder
                           (PR_DEPTH first), below the IPM subtree or with "root" below
                           the root folder (a store made by createstore has no IPM
                           subtree: MAPI_E_NOT_FOUND without "root")
  undelete ID              brings a soft-deleted object back (S_FALSE: nothing was); a
                           client connection is refused (connect hard)
  syncinfo SID...          prints the synchronisation data of messages by SID: "sync SID
                           ID versions FLAGS HEADER MESSAGE [softdeleted]"
  openentry ID             opens an object of the current store through it; prints
                           "object ID type N"; a folder or message becomes the current one
  setentryid HEX           stores the client's entry id of the current store
  sidobject SID            prints "object ID": the visible object carrying the SID (on a
                           hard connection, the synchronizator's kind)
  presearch                starts the store's warm-up (S_FALSE: started before)

Folders (of the current store; the current folder is the one opened last):
  openroot                 opens the current store's root folder
  createfolder NAME        makes a folder below the current one and opens it; an
                           existing folder of the name is opened (also one another
                           client made at the same time); names are at most 255
                           characters (the store's name column)
  createsearchfolder NAME  the same for a search folder
  createlocalfolder NAME   the same for a local folder (one the synchronizator leaves alone)
  openfolder ID            opens a folder of the current store
  readfolder               prints every property of the current folder
  setfolderprop TAG VALUE  sets and saves a property of the current folder
  copyfolder ID DEST [NAME] [nosubfolders]
  movefolder ID DEST [NAME]
                           copies or moves the folder ID (below the current folder) into
                           the folder DEST, named NAME when given
  deletefolder ID [subfolders] [messages]
                           deletes the folder ID below the current folder, with its
                           subfolders and messages when asked
  emptyfolder [associated] deletes the current folder's messages and subfolders (and
                           its associated messages with "associated")
  deletemessages IDS [soft] deletes messages of the current folder (soft: kept for undelete)
  copymessages IDS DEST | movemessages IDS DEST
                           copies or moves messages of the current folder into DEST
  copymessage ID DEST      copies one message; prints "message NEWID copied"
  setreadflags IDS|all [unread] [suppress] [generate] [clearpending]
                           sets (or with unread clears) the read flag of the messages
  getstatus ID             prints "status N" of a message of the current folder
  setstatus ID STATUS MASK prints "status N was M"
  setsearchcriteria FOLDERS recursive|shallow [restart|stop] where CONDITION
                           sets the current (search) folder's criteria (FOLDERS: ids
                           separated by commas, "." the current folder's own)
  getsearchcriteria        prints "criteria FLAGS", "folder ID" lines and "where CONDITION"

Messages (the current message is the one made or opened last):
  createmessage [associated]
                           makes a message in the current folder
  openmessage ID           opens a message of the current store, writable
  setprop TAG VALUE        sets a property of the current message (StoreProviderPropText.h
                           gives the tags and the value forms; the value is the rest
                           of the line, "{N}" in it too, or fromfile's raw value: the
                           text's UTF-8, a binary value's bytes)
  setstreamprop TAG TEXT   sets a property of the current message through a stream
                           (setStreamProp; a text's UTF-16, else the bytes given)
  readprop TAG             prints one property: "prop TAG = VALUE" (raw with "{}")
  deleteprops TAGS         deletes properties (tags separated by commas)
  addrecipient to|cc|bcc ADDRESS [NAME]
                           adds an SMTP recipient (named by the address without NAME)
  setrecipient ROWID to|cc|bcc ADDRESS [NAME]
                           adds or replaces the recipient of the row id
                           (addOrModifyRecipient)
  removerecipient ROWID    removes a recipient by its PR_ROWID
  recipients [COLUMNS]     prints the recipient table's rows (default: 0x30000003 the
                           row id, name, email, recipienttype)
  addattachment NAME [TEXT]
                           adds an attachment by value: the file name and the text (or
                           the raw value) as its data, saved into the message
  attachments [COLUMNS]    prints the attachment table's rows (default: attachnum,
                           method, filename, attachsize)
  readattach NUMBER        prints every property of an attachment of the message
  readattachdata NUMBER    prints "attachdata N bytes" and the data as readmessage
                           prints values (raw with "{}")
  deleteattachment NUMBER | deleteattachments
  addembedded              adds an attachment holding a new embedded message, which
                           becomes the current message
  openembedded NUMBER      opens the embedded message of an attachment as the current one
  closeembedded [discard]  saves the attachment of the current embedded message and goes
                           back to the message that holds it; what the embedded message
                           holds is what savemessage saved into it: with changes not
                           saved it stays current (MAPI_E_OBJECT_CHANGED, naming them),
                           with "discard" it closes and prints "discarded: ..." (the
                           outer message is saved by its own savemessage)
  savemessage              saves the current message and keeps it open
  submitflags FLAGS MASK   sets the message's submit flags
  deletemessage            deletes the current message (deleteMe)
  readmessage              prints every property of the current message: "prop TAG =
                           VALUE", one line each (a line end inside a value as "\n")
  sethtml TEXT             sets PR_HTML of the current message to the text's UTF-8 bytes
                           (and PR_INTERNET_CPID to 65001)
  setrtf TEXT              sets PR_RTF_COMPRESSED of the current message to the RTF text,
                           compressed as the store provider hands it; the save makes the
                           other bodies from it
  readbody plain|html|rtf|rtfsize
                           prints a body of the current message: "body FORM N bytes",
                           then each line of it after "| " (plain: PR_BODY, html: PR_HTML,
                           rtf: PR_RTF_COMPRESSED decompressed); rtfsize prints
                           "body rtfsize N", the compressed stream's own size
  consolidatebodies        makes the message's bodies agree (consolidateBodies)
  scheduleindexing [new]   schedules the message's full-text indexing

The held objects (OBJECT: store, folder or message, the current one):
  identity OBJECT          prints "type T id ID parent ID store ID read-only|writable"
  proplist OBJECT          prints "props N TAGS": the tags the object has
  changedprops OBJECT      prints "changed TAGS" and "deleted TAGS" since the last clear
                           (the synchronizator's: a client connection is refused)
  clearchanged OBJECT MOVED CHANGED SYNCHRONIZING
                           clears the changed-property list

Named properties (the connection's named-property manager):
  namestoids [create] NAME...
                           prints "named NAME = TAG" for each NAME: GUID:NUMBER (a
                           numeric name, hex with 0x) or GUID:TEXT (a string name);
                           the tag's type is PT_UNSPECIFIED; "create" makes missing ones,
                           else a missing one is "unknown" (MAPI_W_ERRORS_RETURNED)
  idstonames TAGS          prints "named TAG = NAME" for each tag (of ids 0x8000 and up)
  allnames [GUID]          prints every name of the set (or of all sets)

Tables:
  table contents|associated|hierarchy|recipients|attachments COLUMNS [sort TAG asc|desc
        ...] [categories N [expanded M]] [where CONDITION]
                           opens a table of the current folder (recipients, attachments:
                           of the current message) with the columns (tags separated by
                           commas), the sort (pairs of a tag and its direction; the
                           first N sorts group the rows into categories, the first M of
                           them expanded, M = N unless given) and the restriction, and
                           prints "rows N", then one line per row: "row I | TAG = VALUE |
                           ..." (I from 1; values as readmessage prints them)
  opentable ...            the same words as table: the table stays open as the current
                           table, its notifications are recorded, and "rows N" is printed
  rows [COUNT]             prints up to COUNT (default all) rows from the current position
                           and moves past them: "row I | ..." (I the position from 1)
  seek beginning|current|end|BOOKMARK [N]
                           moves N rows (default 0) from the origin; prints "sought K"
  seekapprox NUMERATOR DENOMINATOR
  position                 prints "position ROW of N"
  count                    prints "rows N"
  bookmark                 prints "bookmark B" for the current position
  freebookmark B
  findrow [backward] [from beginning|current|end|BOOKMARK] where CONDITION
                           moves to the next row that meets the condition; prints its
                           "row I | ..." (MAPI_E_NOT_FOUND when none)
  restrict [where CONDITION]
                           restricts the current table (no words: lifts the restriction)
  sort TAG asc|desc ... [categories N [expanded M]]
  columns TAGS             sets the current table's columns
  querycolumns [all]       prints "columns TAGS": the table's columns (all it can give)
  querysort                prints "sort TAG asc|desc ... [categories N expanded M]"
  tableowner               prints "owner ID": the folder or message of the table
  collapse KEY | expand KEY
                           collapses or expands the category row of the instance key
                           (PR_INSTANCE_KEY as the column 0x0FF60102 prints it: hex, or
                           a category's printable key as quoted text); prints
                           "collapsed N rows" or "expanded N rows"
  collapsestate KEY        prints "state HEX" of the table's categories at that row
  setcollapsestate HEX     sets it; prints "bookmark B"
  notifications            prints the notifications the table received since the last
                           time: "notification EVENT [ROW]" (table_changed, row_added,
                           row_deleted, row_modified, reload ...), then "notifications N"
  waitnotification TIMEOUT_MS [EVENT]
                           waits until the table has received a notification not printed
                           yet (of EVENT, e.g. row_added); after TIMEOUT_MS it fails with
                           MAPI_E_TIMEOUT
  closetable               releases the current table

A CONDITION is conditions joined by "and" and "or" (and binds closer), each one
possibly after "not" or in parentheses ("(" and ")" are words):
  TAG contains TEXT        the text anywhere in the value, any case
  TAG startswith TEXT      the value begins with it, any case
  TAG is TEXT              the whole value, any case
  TAG = VALUE              also !=, <, <=, >, >=; the value in setprop's form for the
                           tag's type
  TAG = prop TAG2          the two properties of the row compared (also !=, <, ...)
  TAG & MASK | TAG !& MASK some bit of the mask is set, no bit is set
  TAG size < BYTES         the value's size compared (also the other operators)
  TAG exists               the row has the property
  recipients ( CONDITION ) | attachments ( CONDITION )
                           some recipient (attachment) of the message meets it
TEXT and VALUE are one word, or in double quotes ("\"" and "\\" inside stand for " and \).

Searches:
  searchfolder NAME recursive|shallow FOLDERS [subject TEXT] [body TEXT]
                           makes the search folder NAME (or opens the one of that name)
                           in the store's search root, the folder "Search Root" below the
                           root folder (made when missing), and starts its search over
                           the folders (ids separated by commas, "." the current folder)
                           with the AND of the conditions (the text anywhere in the
                           subject, in the plain body; any case); prints
                           "searchfolder ID NAME" and it becomes the current folder
  waitsearch TIMEOUT_MS [COUNT]
                           waits until the current folder's contents table holds COUNT
                           rows (for the folder made by searchfolder, also until its
                           search reports complete), or without COUNT until the search of
                           the folder made by searchfolder reports complete; prints
                           "search N rows, complete"
                           (or "running": no report heard);
                           after TIMEOUT_MS (real time) it fails with MAPI_E_TIMEOUT and
                           prints what it saw last
  waitindexed TIMEOUT_MS   waits until the latest report of the indexing service that
                           the sync-events user interface stand-in recorded (in this
                           process, of any group) says complete (status 3); prints
                           "indexing complete"; after TIMEOUT_MS it fails with
                           MAPI_E_TIMEOUT and prints the last status and percent
)TEXT";
}

// Returns a literal with the same lifetime and ownership as sessionCommandText. The rule that
// lines starting with "#" are skipped matters to the protocol: readFrame takes a leading "#" as
// the mark of a line the client made itself, so a script remark such as "# note" sent on would
// come back as a problem instead of being ignored. A new client word added here must also not be
// one of the session's commands, because the client would run it and the backend would not get it.
const char* clientCommandText() noexcept {
  // The limits in this text are typed by hand, while the socket code works from kLineLimit and
  // kValueLimit, so a change to those constants has to be repeated here. A long value travels
  // beside its command and not inside it: for "fromfile FILE setrtf" with a file of 5 bytes,
  // rawValueLine's form is "#value 5 setrtf", and the 5 bytes follow the line end. Because the
  // count is stated first, the value may itself contain line ends. A raw read has the form "#read
  // COMMAND", and its answer announces its length in the same way.
  return R"TEXT(Lines vesk-client runs itself (empty lines and lines starting with "#" are skipped):
  onerror stop|continue    what a failed command does to the rest of the script: "stop"
                           (the default) ends the session there (exit code 1), "continue"
                           goes on with the next line and the failure does not count
  holduntil FILE [SECONDS] keeps the session (and all it holds open) until FILE exists,
                           at most SECONDS (default 600), then fails with ERROR_TIMEOUT
  fromfile FILE COMMAND... sends COMMAND with the bytes of FILE as its value (setprop,
                           setstreamprop, sethtml, setrtf, addattachment), up to 2 GiB
  tofile FILE COMMAND...   writes the value COMMAND reads (readbody, readprop,
                           readattachdata) whole to FILE
  COMMAND... {}            a last word "{}" asks for that value raw: "data N bytes",
                           then the bytes as they are
Every other line goes to the backend as it is ("{N}" in it is text); lines are at most
1 MiB (longer values go by fromfile).
)TEXT";
}

}  // namespace storeProvider
