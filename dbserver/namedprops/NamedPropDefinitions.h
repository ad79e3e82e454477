#pragma once
// The named-property definitions: process-wide constant descriptions (property set,
// string name, property type) of named properties whose identifiers the profile's name
// cache gives at run time (DbNamedPropTags::getPropertyTag makes their tags). Four of
// them are also presets and resolve to their fixed identifiers: "Is Spam" (0xAF17),
// "Attach Data Obj" (0xAF1B), "ArchiveSourceSupportMask" (0xAF24) and
// "PR_NAMED_ORIGINAL_CALENDAR_ID" (0xAF2C).

#include <vector>

#include "comsupport/MapiNameData.h"

namespace NamedPropDefinitions {

// PSETID_PrivateCommon, PT_BINARY
extern const MapiNameData searchCriteria;
extern const MapiNameData inboxEntryId;
extern const MapiNameData receiveFolders;
extern const MapiNameData attachDataObj;
extern const MapiNameData recipientTableData;
extern const MapiNameData junkEmailEntryId;
extern const MapiNameData conflictsGuid;
extern const MapiNameData localFailuresGuid;
extern const MapiNameData serverFailuresGuid;
extern const MapiNameData quickStepSettings;
extern const MapiNameData conversationActionsSettings;
extern const MapiNameData principalsServices;
extern const MapiNameData principalsNames;
extern const MapiNameData aliasesServices;
// PSETID_PrivateCommon, PT_UNICODE
extern const MapiNameData physicalPath;
extern const MapiNameData virtualPath;
extern const MapiNameData instanceName;
extern const MapiNameData clientVersion;
extern const MapiNameData clientType;
extern const MapiNameData provider;
extern const MapiNameData contactPictureCid;
extern const MapiNameData reportingMta;
extern const MapiNameData arrivalDate;
extern const MapiNameData originalEnvelopeId;
extern const MapiNameData dsnGateway;
extern const MapiNameData receivedFromMta;
extern const MapiNameData originalRecipient;
extern const MapiNameData reportStatus;
extern const MapiNameData remoteMta;
extern const MapiNameData finalRecipient;
extern const MapiNameData diagnosticCode;
extern const MapiNameData action;
extern const MapiNameData lastAttemptDate;
extern const MapiNameData finalLogId;
extern const MapiNameData willRetryUntil;
extern const MapiNameData plaintext;
extern const MapiNameData dsnReportOriginalMessageHeaders;
extern const MapiNameData dsnReportOriginalDeliveryStatus;
extern const MapiNameData mdnReportOriginalDispositionNotification;
extern const MapiNameData sieveRules;
extern const MapiNameData sieveRulesLastModificationTime;
extern const MapiNameData orbTaskLocation;
extern const MapiNameData imAddress2;
extern const MapiNameData imAddress3;
extern const MapiNameData otherFax;
extern const MapiNameData principalsList;
extern const MapiNameData principalsListOld;
extern const MapiNameData aliasesList;
// PSETID_PrivateCommon, PT_MV_UNICODE
extern const MapiNameData aliasesAccounts;
// PSETID_PrivateCommon, PT_BOOLEAN
extern const MapiNameData foreignMessage;
extern const MapiNameData isSpam;
extern const MapiNameData contactFoldersSetAsAb;
extern const MapiNameData ownFolder;
extern const MapiNameData synchronizedFromGal;
extern const MapiNameData principalsChanged;
extern const MapiNameData aliasesChanged;
extern const MapiNameData useDefaultFrom;
extern const MapiNameData resyncFolder;
extern const MapiNameData spamVisible;
// PSETID_PrivateCommon, PT_LONG
extern const MapiNameData imapUid;
extern const MapiNameData travelDuration;
// PSETID_PrivateSync, PT_BINARY
extern const MapiNameData collblob;
extern const MapiNameData backupCollblob;
extern const MapiNameData tempCollblob;
extern const MapiNameData originalCalendarId;
extern const MapiNameData realInboxId;
// PSETID_PrivateSync, PT_UNICODE
extern const MapiNameData senderFlagRequest;
extern const MapiNameData userStatistics;
// PSETID_PrivateSync, PT_SYSTIME
extern const MapiNameData modtime;
// PSETID_PrivateSync, PT_BOOLEAN
extern const MapiNameData storeToDelete;
// PSETID_PrivateSync, PT_LONG
extern const MapiNameData storeTimeLimit;
extern const MapiNameData folderSpecialHandling;
extern const MapiNameData besSyncedFolder;
// PSETID_Common, PT_LONG
extern const MapiNameData archiveSourceSupportMask;
extern const MapiNameData crawlSourceSupportMask;
// PS_INTERNET_HEADERS, PT_UNICODE ("Content-Class" and "content-class" are two names)
extern const MapiNameData contentClass;
extern const MapiNameData contentClassLowerCase;
extern const MapiNameData contentType;
extern const MapiNameData xEnvelopeTo;
extern const MapiNameData xSpamLevel;
extern const MapiNameData xSpamStatus;
extern const MapiNameData xSharingProviderGuid;
extern const MapiNameData xSharingProviderName;
extern const MapiNameData xSharingProviderUrl;
extern const MapiNameData xSharingConfigUrl;
extern const MapiNameData xSharingFlavor;
extern const MapiNameData xSharingCapabilities;
extern const MapiNameData xSharingLocalType;
extern const MapiNameData xSharingRemoteName;
extern const MapiNameData xSharingRemoteType;
extern const MapiNameData xSharingRemoteUid;
extern const MapiNameData xSharingRemoteStoreUid;
extern const MapiNameData xMsExchangeOrganizationAuthDomain;

// Every definition above, in this order.
const std::vector<const MapiNameData*>& all();

}  // namespace NamedPropDefinitions
