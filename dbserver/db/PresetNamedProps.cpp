/*
 * Defines the property set GUIDs and builds the table that ties fixed property identifiers to
 * named property keys. A key is a property set plus either a name or a number. The table is split
 * into blocks by version, and a block applies to a database whose stored version is below its
 * threshold. With stored version 4, for example, the blocks with thresholds 5, 6, 7 and 8 apply
 * and add 0xAF2E to 0xAF36. A new property therefore needs a new block with a higher threshold and
 * a matching kCurrentVersion, since databases already at version 8 skip the existing blocks.
 */
#include "dbserver/db/PresetNamedProps.h"

// {69939CB1-0122-49C4-B980-88F4BF4C25EB}
const GUID PSETID_PrivateSync = {0x69939CB1, 0x0122, 0x49C4, {0xB9, 0x80, 0x88, 0xF4, 0xBF, 0x4C, 0x25, 0xEB}};
// {4A7934F6-8E3D-4C5D-B4CA-71A343DC8537}
const GUID PSETID_PrivateCommon = {0x4A7934F6, 0x8E3D, 0x4C5D, {0xB4, 0xCA, 0x71, 0xA3, 0x43, 0xDC, 0x85, 0x37}};
// A const at namespace scope is local to its source file by default; these are visible elsewhere
// only because the included header declares them extern. The last eight bytes follow the order of
// the text form, so C000 is written as 0xC0, 0x00.
const GUID PSETID_Common = {0x00062008, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID PSETID_Appointment = {0x00062002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Unlike the sets around it, this one does not share their common ending, so it can't be derived
// by changing the first field.
const GUID PSETID_Meeting = {0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};
// No entry of blocks() belongs to this set; it is defined here for named properties outside the
// preset list.
const GUID PS_INTERNET_HEADERS = {0x00020386, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace PresetNamedProps {

namespace {

// Shortens the entries identified by name. Those identified by a number call NamedPropKey::numeric
// directly, and one set may hold both sorts, as PSETID_Common does. The name is part of the
// property's identity, so changing its spelling makes it a different property.
NamedPropKey named(const GUID& set, const char16_t* name) { return NamedPropKey::string(set, name); }

}  // namespace

// Returns the same list on every call, so references into it stay valid while the program runs
// normally.
const std::vector<Block>& blocks() {
  // Built once, on the first call, and the language makes that initialization thread-safe. 0xAF2D
  // stands in both of the first two blocks on purpose of the thresholds: a database at version 2
  // skips the first block, as 2 is not below 2, and gets the property from the second. A database
  // below 2 meets it in both, so the two entries must keep the same identifier and key. Within one
  // block the map holds an identifier once, and a repeated one would be dropped without an error.
  static const std::vector<Block> list{
      Block{2,
            {
                {0xAF00, named(PSETID_PrivateSync, u"PR_NAMED_MSG_SID")},
                {0xAF01, named(PSETID_PrivateSync, u"PR_NAMED_DELETED")},
                {0xAF02, named(PSETID_PrivateSync, u"PR_NAMED_FLG_VERSION")},
                {0xAF03, named(PSETID_PrivateSync, u"PR_NAMED_HDR_VERSION")},
                {0xAF04, named(PSETID_PrivateSync, u"PR_NAMED_MSG_VERSION")},
                {0xAF05, named(PSETID_PrivateSync, u"PR_NAMED_OBJECT_VERSION")},
                {0xAF06, named(PSETID_PrivateSync, u"PR_NAMED_CONTENT_VERSION")},
                {0xAF07, named(PSETID_PrivateSync, u"PR_NAMED_OBJECT_CHANGED")},
                {0xAF08, named(PSETID_PrivateSync, u"PR_NAMED_CONTENT_CHANGED")},
                {0xAF09, named(PSETID_PrivateSync, u"PR_NAMED_FOLDER_SYNC_METHOD")},
                {0xAF0A, named(PSETID_PrivateSync, u"PR_NAMED_MY_RIGHTS")},
                {0xAF0B, named(PSETID_PrivateSync, u"PR_NAMED_FOLDER_ACL")},
                {0xAF0C, named(PSETID_PrivateSync, u"PR_NAMED_FOLDER_ORB_NAME")},
                {0xAF0D, named(PSETID_PrivateSync, u"PR_NAMED_SYNC_NEVER")},
                {0xAF0E, named(PSETID_PrivateSync, u"PR_NAMED_MESSAGE_MOD_TIME")},
                {0xAF0F, NamedPropKey::numeric(PSETID_Common, 0x8578)},
                {0xAF10, named(PSETID_PrivateSync, u"PR_NAMED_POSTPONE_TIME")},
                {0xAF11, named(PSETID_PrivateSync, u"PR_NAMED_LOCALIZED_NAMES")},
                {0xAF12, named(PSETID_PrivateSync, u"PR_NAMED_ORPHAN_FLAGS")},
                {0xAF13, named(PSETID_PrivateSync, u"PR_NAMED_IS_IPM_SUBTREE")},
                {0xAF14, named(PSETID_PrivateSync, u"PR_NAMED_SEARCH_CRITERIA")},
                {0xAF15, named(PSETID_PrivateSync, u"PR_NAMED_CONFIG_INTERFACE")},
                {0xAF16, named(PSETID_PrivateSync, u"PR_NAMED_OUTGOING_MESSAGE")},
                {0xAF17, named(PSETID_PrivateCommon, u"Is Spam")},
                {0xAF18, named(PSETID_PrivateSync, u"PR_NAMED_CONTACT_FOLDERS_SET")},
                {0xAF19, named(PSETID_PrivateSync, u"PR_NAMED_CONVERSION_FAILURE")},
                {0xAF1A, named(PSETID_PrivateSync, u"PR_NAMED_TEMP_FOLDER_NAME")},
                {0xAF1B, named(PSETID_PrivateCommon, u"Attach Data Obj")},
                {0xAF1C, named(PSETID_PrivateSync, u"PR_NAMED_REPLY_TO_EMAIL")},
                {0xAF1D, named(PSETID_PrivateSync, u"PR_NAMED_PREFERRED_SENDER_EMAIL")},
                {0xAF1E, named(PSETID_PrivateSync, u"PR_NAMED_PREFERRED_SENDER_NAME")},
                {0xAF1F, named(PSETID_PrivateSync, u"PR_NAMED_ORGANIZATION_NAME")},
                {0xAF20, NamedPropKey::numeric(PSETID_Common, 0x8519)},
                {0xAF21, NamedPropKey::numeric(PSETID_Meeting, 0x0003)},
                {0xAF22, NamedPropKey::numeric(PSETID_Meeting, 0x0023)},
                {0xAF23, named(PSETID_PrivateSync, u"PR_NAMED_FIRST_SYNCHRONIZATION_DONE")},
                {0xAF24, named(PSETID_Common, u"ArchiveSourceSupportMask")},
                {0xAF25, named(PSETID_PrivateSync, u"PR_NAMED_IMPLEMENTATION_VERSION")},
                {0xAF26, named(PSETID_PrivateSync, u"PR_NAMED_OBJECT_CHANGED_64")},
                {0xAF27, named(PSETID_PrivateSync, u"PR_NAMED_PROVIDER_GUID")},
                {0xAF28, named(PSETID_PrivateSync, u"PR_NAMED_CHANGE_KEY")},
                {0xAF29, NamedPropKey::numeric(PSETID_Appointment, 0x820D)},
                {0xAF2A, named(PSETID_PrivateSync, u"PR_NAMED_ORIGINAL_DATE_TIME")},
                {0xAF2B, NamedPropKey::numeric(PSETID_Appointment, 0x8201)},
                {0xAF2C, named(PSETID_PrivateSync, u"PR_NAMED_ORIGINAL_CALENDAR_ID")},
                {0xAF2D, named(PSETID_PrivateSync, u"PR_NAMED_MANDATORY_IDS")},
            }},
      Block{3,
            {
                {0xAF2D, named(PSETID_PrivateSync, u"PR_NAMED_MANDATORY_IDS")},
            }},
      Block{5,
            {
                {0xAF2E, named(PSETID_PrivateSync, u"PR_NAMED_DELEGATES_LIST")},
                {0xAF2F, named(PSETID_PrivateSync, u"PR_NAMED_OLD_DELEGATES_LIST")},
                {0xAF30, named(PSETID_PrivateSync, u"PR_NAMED_FOLDER_SYNCBLOBS")},
                {0xAF31, named(PSETID_PrivateSync, u"PR_NAMED_FOLDER_A_SYNCBLOBS")},
                {0xAF32, named(PSETID_PrivateSync, u"PR_NAMED_FOLDER_SYNC_METHOD_OLD")},
                {0xAF33, named(PSETID_PrivateSync, u"PR_NAMED_OLD_CONTENT_VERSION")},
            }},
      Block{6,
            {
                {0xAF34, NamedPropKey::numeric(PSETID_Common, 0x8540)},
            }},
      Block{7,
            {
                {0xAF35, named(PSETID_PrivateSync, u"PR_NAMED_FORCE_USE_PREFERRED")},
            }},
      Block{8,
            {
                {0xAF36, named(PSETID_PrivateSync, u"PR_NAMED_BODY_DOWNLOAD_DATE")},
            }},
  };
  return list;
}

}  // namespace PresetNamedProps
