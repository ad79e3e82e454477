/*
 * Builds the constant descriptions of string-named properties and hands out one shared list of
 * pointers to them. Each constant combines a property set, the kind MNID_STRING, the name, an id
 * of 0 and a property type. DbNamedPropTags::getPropertyTag looks up the set and the string, then
 * puts the type into the low word of the tag; for this kind it does not read the id. Set and
 * string together are the key, so changing either one names another property, while changing the
 * type keeps the identifier and alters only the tag.
 */
#include "dbserver/namedprops/NamedPropDefinitions.h"

#include "dbserver/db/PresetNamedProps.h"
#include "platform/mapi/MapiConstants.h"

namespace NamedPropDefinitions {

// The extern declarations in the header give these constants external linkage. A namespace-scope
// const without one is private to its translation unit, and users elsewhere would fail to link.
const MapiNameData searchCriteria(PSETID_PrivateCommon, MNID_STRING, L"Search criteria", 0, PT_BINARY);
const MapiNameData inboxEntryId(PSETID_PrivateCommon, MNID_STRING, L"Inbox entryid", 0, PT_BINARY);
const MapiNameData receiveFolders(PSETID_PrivateCommon, MNID_STRING, L"Receive Folders", 0, PT_BINARY);
// With its preset identifier 0xAF1B and PT_BINARY (0x0102) the full tag is 0xAF1B0102.
const MapiNameData attachDataObj(PSETID_PrivateCommon, MNID_STRING, L"Attach Data Obj", 0, PT_BINARY);
const MapiNameData recipientTableData(PSETID_PrivateCommon, MNID_STRING, L"Recipient Table Data", 0, PT_BINARY);
const MapiNameData junkEmailEntryId(PSETID_PrivateCommon, MNID_STRING, L"Junk E-mail EntryID", 0, PT_BINARY);
// The three GUID properties from here on are typed as binary, not PT_CLSID, so a reader gets a
// byte count and a pointer and has to check the count before taking the bytes as a GUID.
const MapiNameData conflictsGuid(PSETID_PrivateCommon, MNID_STRING, L"Conflicts guid", 0, PT_BINARY);
const MapiNameData localFailuresGuid(PSETID_PrivateCommon, MNID_STRING, L"Local Failures guid", 0, PT_BINARY);
const MapiNameData serverFailuresGuid(PSETID_PrivateCommon, MNID_STRING, L"Server Failures guid", 0, PT_BINARY);
const MapiNameData quickStepSettings(PSETID_PrivateCommon, MNID_STRING, L"Quick Step Settings", 0, PT_BINARY);
const MapiNameData conversationActionsSettings(PSETID_PrivateCommon, MNID_STRING, L"Conversation Actions Settings", 0,
                                               PT_BINARY);
// The string is one word, unlike "Quick Step Settings" above. Spacing is part of the key, so
// adding a blank would address a different property.
const MapiNameData principalsServices(PSETID_PrivateCommon, MNID_STRING, L"PrincipalsServices", 0, PT_BINARY);
const MapiNameData principalsNames(PSETID_PrivateCommon, MNID_STRING, L"PrincipalsNames", 0, PT_BINARY);
const MapiNameData aliasesServices(PSETID_PrivateCommon, MNID_STRING, L"AliasesServices", 0, PT_BINARY);
// From here the values are UTF-16 text. PT_UNICODE (0x001F) and PT_STRING8 (0x001E) differ in the
// tag, so the type here also decides which string member of a property value holds the text.
const MapiNameData physicalPath(PSETID_PrivateCommon, MNID_STRING, L"Physical path", 0, PT_UNICODE);
const MapiNameData virtualPath(PSETID_PrivateCommon, MNID_STRING, L"Virtual path", 0, PT_UNICODE);
const MapiNameData instanceName(PSETID_PrivateCommon, MNID_STRING, L"Instance name", 0, PT_UNICODE);
const MapiNameData clientVersion(PSETID_PrivateCommon, MNID_STRING, L"Client version", 0, PT_UNICODE);
const MapiNameData clientType(PSETID_PrivateCommon, MNID_STRING, L"Client type", 0, PT_UNICODE);
const MapiNameData provider(PSETID_PrivateCommon, MNID_STRING, L"Provider", 0, PT_UNICODE);
const MapiNameData contactPictureCid(PSETID_PrivateCommon, MNID_STRING, L"Contact Picture CID", 0, PT_UNICODE);
// The names from here to "Will-Retry-Until" look like mail header fields but belong to
// PSETID_PrivateCommon. A field of the same name under PS_INTERNET_HEADERS would be another
// property with its own identifier.
const MapiNameData reportingMta(PSETID_PrivateCommon, MNID_STRING, L"Reporting-MTA", 0, PT_UNICODE);
// Typed as text although it names a date, like lastAttemptDate and willRetryUntil below. Such
// values compare as strings, not as points in time, until they are parsed.
const MapiNameData arrivalDate(PSETID_PrivateCommon, MNID_STRING, L"Arrival-Date", 0, PT_UNICODE);
const MapiNameData originalEnvelopeId(PSETID_PrivateCommon, MNID_STRING, L"Original-Envelope-Id", 0, PT_UNICODE);
const MapiNameData dsnGateway(PSETID_PrivateCommon, MNID_STRING, L"DSN-Gateway", 0, PT_UNICODE);
const MapiNameData receivedFromMta(PSETID_PrivateCommon, MNID_STRING, L"Received-From-MTA", 0, PT_UNICODE);
const MapiNameData originalRecipient(PSETID_PrivateCommon, MNID_STRING, L"Original-Recipient", 0, PT_UNICODE);
const MapiNameData reportStatus(PSETID_PrivateCommon, MNID_STRING, L"Report-Status", 0, PT_UNICODE);
const MapiNameData remoteMta(PSETID_PrivateCommon, MNID_STRING, L"Remote-MTA", 0, PT_UNICODE);
const MapiNameData finalRecipient(PSETID_PrivateCommon, MNID_STRING, L"Final-Recipient", 0, PT_UNICODE);
const MapiNameData diagnosticCode(PSETID_PrivateCommon, MNID_STRING, L"Diagnostic-Code", 0, PT_UNICODE);
const MapiNameData action(PSETID_PrivateCommon, MNID_STRING, L"Action", 0, PT_UNICODE);
const MapiNameData lastAttemptDate(PSETID_PrivateCommon, MNID_STRING, L"Last-Attempt-Date", 0, PT_UNICODE);
const MapiNameData finalLogId(PSETID_PrivateCommon, MNID_STRING, L"Final-Log-ID", 0, PT_UNICODE);
const MapiNameData willRetryUntil(PSETID_PrivateCommon, MNID_STRING, L"Will-Retry-Until", 0, PT_UNICODE);
const MapiNameData plaintext(PSETID_PrivateCommon, MNID_STRING, L"Plaintext", 0, PT_UNICODE);
const MapiNameData dsnReportOriginalMessageHeaders(PSETID_PrivateCommon, MNID_STRING,
                                                   L"DSN-Report-Original-Message-Headers", 0, PT_UNICODE);
const MapiNameData dsnReportOriginalDeliveryStatus(PSETID_PrivateCommon, MNID_STRING,
                                                   L"DSN-Report-Original-Delivery-Status", 0, PT_UNICODE);
const MapiNameData mdnReportOriginalDispositionNotification(PSETID_PrivateCommon, MNID_STRING,
                                                            L"MDN-Report-Original-Disposition-Notification", 0,
                                                            PT_UNICODE);
const MapiNameData sieveRules(PSETID_PrivateCommon, MNID_STRING, L"Sieve Rules", 0, PT_UNICODE);
// This time is text as well; only modtime below is typed PT_SYSTIME.
const MapiNameData sieveRulesLastModificationTime(PSETID_PrivateCommon, MNID_STRING,
                                                  L"Sieve Rules Last Modification Time", 0, PT_UNICODE);
const MapiNameData orbTaskLocation(PSETID_PrivateCommon, MNID_STRING, L"Orb Task Location", 0, PT_UNICODE);
const MapiNameData imAddress2(PSETID_PrivateCommon, MNID_STRING, L"ImAddress2", 0, PT_UNICODE);
const MapiNameData imAddress3(PSETID_PrivateCommon, MNID_STRING, L"ImAddress3", 0, PT_UNICODE);
const MapiNameData otherFax(PSETID_PrivateCommon, MNID_STRING, L"OtherFax", 0, PT_UNICODE);
// The principals properties are spread over the type groups: the lists are text, the names and
// services binary, and the changed mark a boolean. Each has its own identifier, so writing one
// leaves the others as they were.
const MapiNameData principalsList(PSETID_PrivateCommon, MNID_STRING, L"PrincipalsList", 0, PT_UNICODE);
// A separate name, not an alias of principalsList: the two resolve to different identifiers and
// can hold different values on the same object.
const MapiNameData principalsListOld(PSETID_PrivateCommon, MNID_STRING, L"PrincipalsListOld", 0, PT_UNICODE);
const MapiNameData aliasesList(PSETID_PrivateCommon, MNID_STRING, L"AliasesList", 0, PT_UNICODE);
// The only multi-valued definition. PT_MV_UNICODE is PT_UNICODE with the flag 0x1000, thus 0x101F,
// and identifier 0x8005 would give the tag 0x8005101F. The value is a counted array of strings,
// not a single string.
const MapiNameData aliasesAccounts(PSETID_PrivateCommon, MNID_STRING, L"AliasesAccounts", 0, PT_MV_UNICODE);
const MapiNameData foreignMessage(PSETID_PrivateCommon, MNID_STRING, L"Foreign message", 0, PT_BOOLEAN);
// Its preset identifier 0xAF17 and PT_BOOLEAN (0x000B) give the tag 0xAF17000B.
const MapiNameData isSpam(PSETID_PrivateCommon, MNID_STRING, L"Is Spam", 0, PT_BOOLEAN);
const MapiNameData contactFoldersSetAsAb(PSETID_PrivateCommon, MNID_STRING, L"Contact Folders Set As AB", 0,
                                         PT_BOOLEAN);
const MapiNameData ownFolder(PSETID_PrivateCommon, MNID_STRING, L"Own Folder", 0, PT_BOOLEAN);
const MapiNameData synchronizedFromGal(PSETID_PrivateCommon, MNID_STRING, L"Synchronized From Gal", 0, PT_BOOLEAN);
const MapiNameData principalsChanged(PSETID_PrivateCommon, MNID_STRING, L"PrincipalsChanged", 0, PT_BOOLEAN);
const MapiNameData aliasesChanged(PSETID_PrivateCommon, MNID_STRING, L"AliasesChanged", 0, PT_BOOLEAN);
const MapiNameData useDefaultFrom(PSETID_PrivateCommon, MNID_STRING, L"UseDefaultFrom", 0, PT_BOOLEAN);
const MapiNameData resyncFolder(PSETID_PrivateCommon, MNID_STRING, L"ResyncFolder", 0, PT_BOOLEAN);
const MapiNameData spamVisible(PSETID_PrivateCommon, MNID_STRING, L"SpamVisible", 0, PT_BOOLEAN);
// IMAP UIDs are unsigned 32-bit numbers, while PT_LONG is signed. A UID of 0x80000001 kept bit for
// bit reads as -2147483647 through the signed member, so order and compare such values as
// unsigned.
const MapiNameData imapUid(PSETID_PrivateCommon, MNID_STRING, L"IMAP UID", 0, PT_LONG);
const MapiNameData travelDuration(PSETID_PrivateCommon, MNID_STRING, L"Travel Duration", 0, PT_LONG);
// The property set changes to PSETID_PrivateSync here. Moving a definition between the two private
// sets has the effect of a rename: values stored under the old set are no longer found.
const MapiNameData collblob(PSETID_PrivateSync, MNID_STRING, L"Collblob", 0, PT_BINARY);
const MapiNameData backupCollblob(PSETID_PrivateSync, MNID_STRING, L"Backup Collblob", 0, PT_BINARY);
const MapiNameData tempCollblob(PSETID_PrivateSync, MNID_STRING, L"Temp Collblob", 0, PT_BINARY);
// The string itself starts with "PR_NAMED_"; it is the stored name, not a macro to be replaced.
// The preset identifier 0xAF2C makes the tag 0xAF2C0102.
const MapiNameData originalCalendarId(PSETID_PrivateSync, MNID_STRING, L"PR_NAMED_ORIGINAL_CALENDAR_ID", 0, PT_BINARY);
const MapiNameData realInboxId(PSETID_PrivateSync, MNID_STRING, L"Real Inbox Id", 0, PT_BINARY);
const MapiNameData senderFlagRequest(PSETID_PrivateSync, MNID_STRING, L"Sender FlagRequest", 0, PT_UNICODE);
const MapiNameData userStatistics(PSETID_PrivateSync, MNID_STRING, L"User Statistics", 0, PT_UNICODE);
// Holds a FILETIME, unlike the textual dates above, so values can be compared directly as 64-bit
// times.
const MapiNameData modtime(PSETID_PrivateSync, MNID_STRING, L"Modtime", 0, PT_SYSTIME);
const MapiNameData storeToDelete(PSETID_PrivateSync, MNID_STRING, L"Store to delete", 0, PT_BOOLEAN);
const MapiNameData storeTimeLimit(PSETID_PrivateSync, MNID_STRING, L"Store Time Limit", 0, PT_LONG);
const MapiNameData folderSpecialHandling(PSETID_PrivateSync, MNID_STRING, L"Folder Special Handling", 0, PT_LONG);
// A number, although the name reads like a yes or no. A tag built with PT_BOOLEAN would differ in
// its low word (0x000B instead of 0x0003).
const MapiNameData besSyncedFolder(PSETID_PrivateSync, MNID_STRING, L"BES Synced Folder", 0, PT_LONG);
// Lives in PSETID_Common, not in a private set. As a preset with identifier 0xAF24 it has the tag
// 0xAF240003.
const MapiNameData archiveSourceSupportMask(PSETID_Common, MNID_STRING, L"ArchiveSourceSupportMask", 0, PT_LONG);
// Shares set and type with the mask above but is not a preset, so its identifier comes from the
// profile's name cache and has to be resolved, not assumed.
const MapiNameData crawlSourceSupportMask(PSETID_Common, MNID_STRING, L"CrawlSourceSupportMask", 0, PT_LONG);
const MapiNameData contentClass(PS_INTERNET_HEADERS, MNID_STRING, L"Content-Class", 0, PT_UNICODE);
// Letter case is part of the key, as with "A" and "a" in the cache test. A value stored under one
// spelling is not found through the other, so a reader that accepts both has to resolve both tags.
const MapiNameData contentClassLowerCase(PS_INTERNET_HEADERS, MNID_STRING, L"content-class", 0, PT_UNICODE);
const MapiNameData contentType(PS_INTERNET_HEADERS, MNID_STRING, L"Content-Type", 0, PT_UNICODE);
// Header names are written without the colon that ends them in a message; with it the string would
// be another key.
const MapiNameData xEnvelopeTo(PS_INTERNET_HEADERS, MNID_STRING, L"X-Envelope-To", 0, PT_UNICODE);
const MapiNameData xSpamLevel(PS_INTERNET_HEADERS, MNID_STRING, L"X-Spam-Level", 0, PT_UNICODE);
const MapiNameData xSpamStatus(PS_INTERNET_HEADERS, MNID_STRING, L"X-Spam-Status", 0, PT_UNICODE);
// This GUID is carried as text, as a header value is, in contrast to the binary GUID properties of
// PSETID_PrivateCommon.
const MapiNameData xSharingProviderGuid(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Provider-Guid", 0, PT_UNICODE);
const MapiNameData xSharingProviderName(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Provider-Name", 0, PT_UNICODE);
const MapiNameData xSharingProviderUrl(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Provider-Url", 0, PT_UNICODE);
const MapiNameData xSharingConfigUrl(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Config-Url", 0, PT_UNICODE);
const MapiNameData xSharingFlavor(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Flavor", 0, PT_UNICODE);
const MapiNameData xSharingCapabilities(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Capabilities", 0, PT_UNICODE);
const MapiNameData xSharingLocalType(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Local-Type", 0, PT_UNICODE);
const MapiNameData xSharingRemoteName(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Remote-Name", 0, PT_UNICODE);
const MapiNameData xSharingRemoteType(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Remote-Type", 0, PT_UNICODE);
// Also text, so it needs converting before it can be compared with a binary identifier.
const MapiNameData xSharingRemoteUid(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Remote-Uid", 0, PT_UNICODE);
const MapiNameData xSharingRemoteStoreUid(PS_INTERNET_HEADERS, MNID_STRING, L"X-Sharing-Remote-Store-Uid", 0,
                                          PT_UNICODE);
const MapiNameData xMsExchangeOrganizationAuthDomain(PS_INTERNET_HEADERS, MNID_STRING,
                                                     L"X-MS-Exchange-Organization-AuthDomain", 0, PT_UNICODE);

// The vector is built on the first call, which C++ makes safe when several threads arrive at once,
// and later calls return the same one. Callers must not delete the pointers: they refer to the
// constants above.
const std::vector<const MapiNameData*>& all() {
  // A new definition needs three edits: the extern declaration, the constant and an entry here.
  // Leaving out the entry still compiles, but code that walks the list never sees the property.
  // Only addresses are stored, so building the list does not read the definitions themselves.
  static const std::vector<const MapiNameData*> list{
      &searchCriteria,
      &inboxEntryId,
      &receiveFolders,
      &attachDataObj,
      &recipientTableData,
      &junkEmailEntryId,
      &conflictsGuid,
      &localFailuresGuid,
      &serverFailuresGuid,
      &quickStepSettings,
      &conversationActionsSettings,
      &principalsServices,
      &principalsNames,
      &aliasesServices,
      &physicalPath,
      &virtualPath,
      &instanceName,
      &clientVersion,
      &clientType,
      &provider,
      &contactPictureCid,
      &reportingMta,
      &arrivalDate,
      &originalEnvelopeId,
      &dsnGateway,
      &receivedFromMta,
      &originalRecipient,
      &reportStatus,
      &remoteMta,
      &finalRecipient,
      &diagnosticCode,
      &action,
      &lastAttemptDate,
      &finalLogId,
      &willRetryUntil,
      &plaintext,
      &dsnReportOriginalMessageHeaders,
      &dsnReportOriginalDeliveryStatus,
      &mdnReportOriginalDispositionNotification,
      &sieveRules,
      &sieveRulesLastModificationTime,
      &orbTaskLocation,
      &imAddress2,
      &imAddress3,
      &otherFax,
      &principalsList,
      &principalsListOld,
      &aliasesList,
      &aliasesAccounts,
      &foreignMessage,
      &isSpam,
      &contactFoldersSetAsAb,
      &ownFolder,
      &synchronizedFromGal,
      &principalsChanged,
      &aliasesChanged,
      &useDefaultFrom,
      &resyncFolder,
      &spamVisible,
      &imapUid,
      &travelDuration,
      &collblob,
      &backupCollblob,
      &tempCollblob,
      &originalCalendarId,
      &realInboxId,
      &senderFlagRequest,
      &userStatistics,
      &modtime,
      &storeToDelete,
      &storeTimeLimit,
      &folderSpecialHandling,
      &besSyncedFolder,
      &archiveSourceSupportMask,
      &crawlSourceSupportMask,
      &contentClass,
      &contentClassLowerCase,
      &contentType,
      &xEnvelopeTo,
      &xSpamLevel,
      &xSpamStatus,
      &xSharingProviderGuid,
      &xSharingProviderName,
      &xSharingProviderUrl,
      &xSharingConfigUrl,
      &xSharingFlavor,
      &xSharingCapabilities,
      &xSharingLocalType,
      &xSharingRemoteName,
      &xSharingRemoteType,
      &xSharingRemoteUid,
      &xSharingRemoteStoreUid,
      &xMsExchangeOrganizationAuthDomain,
  };
  return list;
}

}  // namespace NamedPropDefinitions
