/*
 * Declares, for each kind of object, which properties get special treatment and by whom: a row
 * joins a property tag to flag bits and, where one exists, to the computer that produces the
 * value. Separate lists name the tags of properties that are themselves objects, such as a
 * folder's contents table. Rows and lists are constant arrays closed by an end marker, and the
 * accessors hand out bare pointers to them. The traits functions combine a row table with its
 * object tags into one shared PropertySetTraits per kind, built on first use.
 */
#include "dbserver/props/PropertyDescriptorTables.h"

namespace PropertyDescriptorTables {

namespace {

// Rows in the tables below that carry the computed bit also name a computer, and a new computed
// row has to do the same. The reverse does not hold: the message delivery time names a computer
// without the bit. Code that wants to know whether a property is computed must therefore test the
// flag and not the pointer.
constexpr ULONG kComputedOwn = DESC_COMPUTED | DESC_OWN_STORE | DESC_OWN_DELETE;  // 0x7
// The two own bits are independent. With the store bit the object handles a write itself, without
// it the written value is stored as an ordinary property; the delete bit makes the same choice for
// a removal. Rows that need only one of them spell out the flag.
constexpr ULONG kOwn = DESC_OWN_STORE | DESC_OWN_DELETE;                          // 0x6
// Adds 8 to the bits of kComputedOwn and changes nothing about how the property is computed,
// written or deleted.
constexpr ULONG kHiddenComputedOwn = kComputedOwn | DESC_NOT_LISTED;              // 0xF
constexpr ULONG kHiddenOwn = kOwn | DESC_NOT_LISTED;                              // 0xE
// Ends every row table. The accessors return a pointer without a length, so a walk over the rows
// stops only at this tag; a table without it would be read past its end. New rows go above it, as
// rows placed below would never be reached.
constexpr PropertyDescriptor kEnd{kDescriptorEnd, 0, nullptr};

// The upper 16 bits of a tag are the property id and the lower 16 its type, so 0x0FFE0003 is
// property 0x0FFE as a long. Rows are not sorted by tag, which rules out a binary search on the
// raw array, and no tag occurs twice in a table. The store's entry id has no computer here, unlike
// that of folders and messages. The mailbox owner name carries only the delete bit: a write is
// stored normally, while a removal goes to the store object.
const PropertyDescriptor storeRows[] = {
    {0x0FFE0003, kComputedOwn, &PropObjectTypeComputer::instance},           // PR_OBJECT_TYPE
    {0x0FF70003, kComputedOwn, &PropAccessLevelComputer::instance},          // PR_ACCESS_LEVEL
    {0x0FFF0102, kOwn, nullptr},                                             // PR_ENTRYID
    {0x0FFA0102, kComputedOwn, &PropStoreRecordKeyComputer::instance},       // PR_STORE_RECORD_KEY
    {0x0FFB0102, kComputedOwn, &PropStoreEntryIdComputer::instance},         // PR_STORE_ENTRYID
    {0x0FF90102, kComputedOwn, &PropRecordKeyComputer::instance},            // PR_RECORD_KEY
    {0x0FF80102, kComputedOwn, &PropMappingSignatureComputer::instance},     // PR_MAPPING_SIGNATURE
    {0xAF01000B, kComputedOwn, &PropDeletedComputer::instance},              // PR_NAMED_DELETED
    {0xAF260014, kComputedOwn, &PropObjectChangedComputer::instance},        // PR_NAMED_OBJECT_CHANGED_64
    {0x34140102, kComputedOwn, &PropMdbProviderComputer::instance},          // PR_MDB_PROVIDER
    {0xAF270102, kComputedOwn, &PropProviderGuidComputer::instance},         // PR_NAMED_PROVIDER_GUID
    {0x340D0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},     // PR_STORE_SUPPORT_MASK
    {0x340F0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},     // PR_STORE_UNICODE_MASK
    {0xAF120003, kHiddenComputedOwn, &PropOrphanFlagsComputer::instance},    // PR_NAMED_ORPHAN_FLAGS
    {0xAF240003, kOwn, nullptr},                                             // ArchiveSourceSupportMask
    {0x662B0102, kOwn, nullptr},                                             // PR_TEST_LINE_SPEED
    {0x3003001F, kComputedOwn, &PropMailboxEmailAddressComputer::instance},  // PR_EMAIL_ADDRESS_W
    {0x661C001F, DESC_OWN_DELETE, nullptr},                                  // PR_MAILBOX_OWNER_NAME_W
    {0x35E00102, kOwn, nullptr},                                             // PR_IPM_SUBTREE_ENTRYID
    kEnd};

// PR_NAMED_MY_RIGHTS carries the own-delete bit as well: the folder object decides who
// may remove the rights, which otherwise fall back to full rights.
const PropertyDescriptor folderRows[] = {
    {0x0FFE0003, kComputedOwn, &PropObjectTypeComputer::instance},          // PR_OBJECT_TYPE
    {0x0FF70003, kComputedOwn, &PropAccessLevelComputer::instance},         // PR_ACCESS_LEVEL
    {0x0FFF0102, kComputedOwn, &PropEntryIdComputer::instance},             // PR_ENTRYID
    {0x0E090102, kComputedOwn, &PropParentEntryIdComputer::instance},       // PR_PARENT_ENTRYID
    {0x0FFA0102, kComputedOwn, &PropStoreRecordKeyComputer::instance},      // PR_STORE_RECORD_KEY
    {0x0FFB0102, kComputedOwn, &PropStoreEntryIdComputer::instance},        // PR_STORE_ENTRYID
    {0x34140102, kComputedOwn, &PropMdbProviderComputer::instance},         // PR_MDB_PROVIDER
    {0xAF270102, kComputedOwn, &PropProviderGuidComputer::instance},        // PR_NAMED_PROVIDER_GUID
    {0x340D0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},    // PR_STORE_SUPPORT_MASK
    {0x340F0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},    // PR_STORE_UNICODE_MASK
    {0x36010003, kOwn, nullptr},                                            // PR_FOLDER_TYPE
    {0x360A000B, kComputedOwn, &PropSubfoldersComputer::instance},          // PR_SUBFOLDERS
    {0x36020003, kComputedOwn, &PropContentCountComputer::instance},        // PR_CONTENT_COUNT
    {0x36170003, kComputedOwn, &PropContentCountComputer::instance},        // PR_ASSOC_CONTENT_COUNT
    {0x36030003, kComputedOwn, &PropContentCountComputer::instance},        // PR_CONTENT_UNREAD
    {0x0FF40003, kComputedOwn, &PropAccessComputer::instance},              // PR_ACCESS
    {0x0FF90102, kComputedOwn, &PropRecordKeyComputer::instance},           // PR_RECORD_KEY
    {0x0FF80102, kComputedOwn, &PropMappingSignatureComputer::instance},    // PR_MAPPING_SIGNATURE
    {0x3001001F, kOwn, nullptr},                                            // PR_DISPLAY_NAME_W
    {0xAF01000B, kComputedOwn, &PropDeletedComputer::instance},             // PR_NAMED_DELETED
    {0xAF260014, kComputedOwn, &PropObjectChangedComputer::instance},       // PR_NAMED_OBJECT_CHANGED_64
    {0xAF08000B, kComputedOwn, &PropContentChangedComputer::instance},      // PR_NAMED_CONTENT_CHANGED
    {0xAF050003, kOwn, nullptr},                                            // PR_NAMED_OBJECT_VERSION
    {0xAF060003, kOwn, nullptr},                                            // PR_NAMED_CONTENT_VERSION
    {0xAF13000B, kHiddenComputedOwn, &PropIsIpmSubtreeComputer::instance},  // PR_NAMED_IS_IPM_SUBTREE
    {0xAF0A0003, kOwn, nullptr},                                            // PR_NAMED_MY_RIGHTS
    {0xAF0D000B, kOwn, nullptr},                                            // PR_NAMED_SYNC_NEVER
    {0x670A0040, kHiddenOwn, nullptr},                                      // PR_LOCAL_COMMIT_TIME_MAX
    {0x66700102, kHiddenComputedOwn, &PropEntryIdComputer::instance},       // PR_LONGTERM_ENTRYID_FROM_TABLE
    {0x65E00102, kHiddenComputedOwn, &PropSourceKeyComputer::instance},     // PR_SOURCE_KEY
    kEnd};

// The delivery time row names its computer without the computed bit: a message's
// delivery time is read as a stored property (an object column), while its writes and
// deletes go to the message object. PR_NAMED_MY_RIGHTS belongs to the message object
// alone, so that a client can neither raise its rights by writing it nor reach the
// full rights that a message without it has by deleting it.
const PropertyDescriptor messageRows[] = {
    {0x0FFE0003, kComputedOwn, &PropObjectTypeComputer::instance},           // PR_OBJECT_TYPE
    {0x0FF70003, kComputedOwn, &PropAccessLevelComputer::instance},          // PR_ACCESS_LEVEL
    {0x30080040, DESC_OWN_DELETE, nullptr},                                  // PR_LAST_MODIFICATION_TIME
    {0x30070040, DESC_OWN_DELETE, nullptr},                                  // PR_CREATION_TIME
    {0x0FFF0102, kComputedOwn, &PropEntryIdComputer::instance},              // PR_ENTRYID
    {0x0E090102, kComputedOwn, &PropParentEntryIdComputer::instance},        // PR_PARENT_ENTRYID
    {0x0E05001F, kHiddenComputedOwn, &PropParentDisplayComputer::instance},  // PR_PARENT_DISPLAY_W
    {0x0FFA0102, kComputedOwn, &PropStoreRecordKeyComputer::instance},       // PR_STORE_RECORD_KEY
    {0x0FFB0102, kComputedOwn, &PropStoreEntryIdComputer::instance},         // PR_STORE_ENTRYID
    {0x34140102, kComputedOwn, &PropMdbProviderComputer::instance},          // PR_MDB_PROVIDER
    {0xAF270102, kComputedOwn, &PropProviderGuidComputer::instance},         // PR_NAMED_PROVIDER_GUID
    {0x340D0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},     // PR_STORE_SUPPORT_MASK
    {0x340F0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},     // PR_STORE_UNICODE_MASK
    {0x0E170003, kOwn, nullptr},                                             // PR_MSG_STATUS
    {0x0E070003, kOwn, nullptr},                                             // PR_MESSAGE_FLAGS
    {0x0FF40003, kComputedOwn, &PropAccessComputer::instance},               // PR_ACCESS
    {0x0FF90102, kComputedOwn, &PropRecordKeyComputer::instance},            // PR_RECORD_KEY
    {0x0FF80102, kComputedOwn, &PropMappingSignatureComputer::instance},     // PR_MAPPING_SIGNATURE
    {0xAF01000B, kComputedOwn, &PropDeletedComputer::instance},              // PR_NAMED_DELETED
    {0xAF260014, kComputedOwn, &PropObjectChangedComputer::instance},        // PR_NAMED_OBJECT_CHANGED_64
    {0xAF000102, kHiddenComputedOwn, &PropMessageSidComputer::instance},     // PR_NAMED_MSG_SID
    {0xAF0E0040, kOwn, nullptr},                                             // PR_NAMED_MESSAGE_MOD_TIME
    {0xAF020003, kOwn, nullptr},                                             // PR_NAMED_FLG_VERSION
    {0xAF030003, kOwn, nullptr},                                             // PR_NAMED_HDR_VERSION
    {0xAF040003, kOwn, nullptr},                                             // PR_NAMED_MSG_VERSION
    {0xAF0F0003, kOwn, nullptr},                                             // PSETID_Common, LID 0x8578
    {0x0037001F, kOwn, nullptr},                                             // PR_SUBJECT_W
    {0x0E1D001F, kOwn, nullptr},                                             // PR_NORMALIZED_SUBJECT_W
    {0x0070001F, kComputedOwn, &PropConversationTopicComputer::instance},    // PR_CONVERSATION_TOPIC_W
    {0x003D001F, kOwn, nullptr},                                             // PR_SUBJECT_PREFIX_W
    {0x0E04001F, kOwn, nullptr},                                             // PR_DISPLAY_TO_W
    {0x0E03001F, kOwn, nullptr},                                             // PR_DISPLAY_CC_W
    {0x0E02001F, kOwn, nullptr},                                             // PR_DISPLAY_BCC_W
    {0x0E080003, kOwn, nullptr},                                             // PR_MESSAGE_SIZE
    {0x0E1B000B, kOwn, nullptr},                                             // PR_HASATTACH
    {0x001A001F, DESC_OWN_DELETE, nullptr},                                  // PR_MESSAGE_CLASS_W
    {0x300B0102, kComputedOwn, &PropSearchKeyComputer::instance},            // PR_SEARCH_KEY
    {0x0E060040, kHiddenOwn, &PropMessageDeliveryTimeComputer::instance},    // PR_MESSAGE_DELIVERY_TIME
    {0xAF190003, DESC_OWN_STORE, nullptr},                                   // PR_NAMED_CONVERSION_FAILURE
    {0x65E00102, kComputedOwn, &PropSourceKeyComputer::instance},            // PR_SOURCE_KEY
    {0x66700102, kHiddenComputedOwn, &PropEntryIdComputer::instance},        // PR_LONGTERM_ENTRYID_FROM_TABLE
    {0x67090040, kHiddenOwn, nullptr},                                       // PR_LOCAL_COMMIT_TIME
    {0xAF100040, kHiddenComputedOwn, &PropPostponeTimeComputer::instance},   // PR_NAMED_POSTPONE_TIME
    {0xAF0A0003, kOwn, nullptr},                                             // PR_NAMED_MY_RIGHTS
    kEnd};

// Not a copy of the message table, and a property added to one does not appear in the other. The
// modification time is computed and its writes go to the object, where a top-level message has
// only the delete bit, and the message size has a computer. There are no rows for the entry id,
// parent entry id, record key, search key or source key, nor for the deleted flag and the rights,
// so none of these gets special treatment here. None of the rows is marked as not listed.
const PropertyDescriptor embeddedMessageRows[] = {
    {0x0FFE0003, kComputedOwn, &PropObjectTypeComputer::instance},                    // PR_OBJECT_TYPE
    {0x0FF70003, kComputedOwn, &PropAccessLevelComputer::instance},                   // PR_ACCESS_LEVEL
    {0x30080040, kComputedOwn, &PropEmbeddedLastModificationTimeComputer::instance},  // PR_LAST_MODIFICATION_TIME
    {0x30070040, DESC_OWN_DELETE, nullptr},                                           // PR_CREATION_TIME
    {0x0FFA0102, kComputedOwn, &PropStoreRecordKeyComputer::instance},                // PR_STORE_RECORD_KEY
    {0x0FFB0102, kComputedOwn, &PropStoreEntryIdComputer::instance},                  // PR_STORE_ENTRYID
    {0x34140102, kComputedOwn, &PropMdbProviderComputer::instance},                   // PR_MDB_PROVIDER
    {0xAF270102, kComputedOwn, &PropProviderGuidComputer::instance},                  // PR_NAMED_PROVIDER_GUID
    {0x340D0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},              // PR_STORE_SUPPORT_MASK
    {0x340F0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},              // PR_STORE_UNICODE_MASK
    {0x0E070003, kOwn, nullptr},                                                      // PR_MESSAGE_FLAGS
    {0x0FF40003, kComputedOwn, &PropAccessComputer::instance},                        // PR_ACCESS
    {0x0FF80102, kComputedOwn, &PropMappingSignatureComputer::instance},              // PR_MAPPING_SIGNATURE
    {0x0037001F, kOwn, nullptr},                                                      // PR_SUBJECT_W
    {0x0E1D001F, kOwn, nullptr},                                                      // PR_NORMALIZED_SUBJECT_W
    {0x0070001F, kComputedOwn, &PropConversationTopicComputer::instance},             // PR_CONVERSATION_TOPIC_W
    {0x003D001F, kOwn, nullptr},                                                      // PR_SUBJECT_PREFIX_W
    {0x0E080003, kComputedOwn, &PropMessageSizeComputer::instance},                   // PR_MESSAGE_SIZE
    {0x0E04001F, kOwn, nullptr},                                                      // PR_DISPLAY_TO_W
    {0x0E03001F, kOwn, nullptr},                                                      // PR_DISPLAY_CC_W
    {0x0E02001F, kOwn, nullptr},                                                      // PR_DISPLAY_BCC_W
    {0x0E1B000B, kOwn, nullptr},                                                      // PR_HASATTACH
    {0x001A001F, DESC_OWN_DELETE, nullptr},                                           // PR_MESSAGE_CLASS_W
    kEnd};

// PR_ATTACH_SIZE has no own-store bit: a written size is stored, and the computer's
// expression prefers it.
const PropertyDescriptor attachRows[] = {
    {0x0FFE0003, kComputedOwn, &PropObjectTypeComputer::instance},                     // PR_OBJECT_TYPE
    {0x0FF70003, kComputedOwn, &PropAccessLevelComputer::instance},                    // PR_ACCESS_LEVEL
    {0x30080040, DESC_OWN_DELETE, nullptr},                                            // PR_LAST_MODIFICATION_TIME
    {0x0E210003, kOwn, nullptr},                                                       // PR_ATTACH_NUM
    {0x0FFA0102, kComputedOwn, &PropStoreRecordKeyComputer::instance},                 // PR_STORE_RECORD_KEY
    {0x0FFB0102, kComputedOwn, &PropStoreEntryIdComputer::instance},                   // PR_STORE_ENTRYID
    {0x0FF90102, kComputedOwn, &PropRecordKeyComputer::instance},                      // PR_RECORD_KEY
    {0x0FF80102, kComputedOwn, &PropMappingSignatureComputer::instance},               // PR_MAPPING_SIGNATURE
    {0x34140102, kComputedOwn, &PropMdbProviderComputer::instance},                    // PR_MDB_PROVIDER
    {0xAF270102, kComputedOwn, &PropProviderGuidComputer::instance},                   // PR_NAMED_PROVIDER_GUID
    {0x340D0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},               // PR_STORE_SUPPORT_MASK
    {0x340F0003, kComputedOwn, &PropStoreSupportMaskComputer::instance},               // PR_STORE_UNICODE_MASK
    {0xAF01000B, kComputedOwn, &PropDeletedComputer::instance},                        // PR_NAMED_DELETED
    {0x0E200003, DESC_COMPUTED | DESC_OWN_DELETE, &PropAttachSizeComputer::instance},  // PR_ATTACH_SIZE
    {0xAF1B0102, kHiddenOwn, nullptr},                                                 // "Attach Data Obj"
    kEnd};

// Recipients need little special treatment: the type is computed, giving 6 (MAPI_MAILUSER) for a
// recipient, and the row id belongs to the object. Any other recipient property has no descriptor.
const PropertyDescriptor recipientRows[] = {
    {0x0FFE0003, kComputedOwn, &PropObjectTypeComputer::instance},  // PR_OBJECT_TYPE
    {0x30000003, kOwn, nullptr},                                    // PR_ROWID
    kEnd};

// The type half 0x000D is PT_OBJECT, which marks a property opened as a table or object and not
// read as a plain value. These lists hold tags only and end with the same marker as the row
// tables.
const ULONG storeObjects[] = {0x3415000D, kDescriptorEnd};  // PR_RECEIVE_FOLDER_SETTINGS
// PR_CONTAINER_HIERARCHY, PR_CONTAINER_CONTENTS, PR_FOLDER_ASSOCIATED_CONTENTS
const ULONG folderObjects[] = {0x360E000D, 0x360F000D, 0x3610000D, kDescriptorEnd};
// PR_MESSAGE_ATTACHMENTS, PR_MESSAGE_RECIPIENTS
const ULONG messageObjects[] = {0x0E13000D, 0x0E12000D, kDescriptorEnd};
// Only the object form of the attachment data is listed. The binary form shares the id 0x3701 but
// has another type half, so it is a different tag and does not match this entry.
const ULONG attachObjects[] = {0x3701000D, kDescriptorEnd};  // PR_ATTACH_DATA_OBJ

}  // namespace

// Returns the start of the constant array. The caller walks it up to kDescriptorEnd, does not own
// it and may keep the pointer, since the array lives as long as the program. No traits object is
// built by this call.
const PropertyDescriptor* storeTable() noexcept { return storeRows; }
// Several folder rows share a computer. The total, associated and unread counts all name
// PropContentCountComputer, and the ordinary and the long-term entry id both name
// PropEntryIdComputer. A shared computer tells its properties apart by the tag it is asked for, so
// a new tag in a row also needs support in the computer it names.
const PropertyDescriptor* folderTable() noexcept { return folderRows; }
// The bits differ from the folder table for the same tag in places: the source key is listed for
// messages but not for folders. The conversion failure row has only the store bit, the opposite of
// the creation time and the message class, whose writes are stored normally while their deletes go
// to the object.
const PropertyDescriptor* messageTable() noexcept { return messageRows; }
// Embedded messages have their own rows but no object tag accessor of their own, because they
// share the list of ordinary messages.
const PropertyDescriptor* embeddedMessageTable() noexcept { return embeddedMessageRows; }
// The attachment size is the one row that combines the computed bit with the delete bit alone.
// Giving it kComputedOwn instead would send a written size to the object, and the computer's
// expression would no longer find a stored size to prefer.
const PropertyDescriptor* attachTable() noexcept { return attachRows; }
// The only table here without a matching list of object tags.
const PropertyDescriptor* recipientTable() noexcept { return recipientRows; }

// The list is separate from the rows because these properties have neither flags nor a computer.
// As with the tables, the end marker is the only sign of its length.
const ULONG* storeObjectTags() noexcept { return storeObjects; }
const ULONG* folderObjectTags() noexcept { return folderObjects; }
// Serves messages and embedded messages alike, so a tag added to this list takes effect for both
// kinds.
const ULONG* messageObjectTags() noexcept { return messageObjects; }
const ULONG* attachObjectTags() noexcept { return attachObjects; }

// Each singleton is built on its first request, once, under the lock that guards the
// initialisation of function-local statics; a construction that throws is tried again
// by the next request.
const PropertySetTraits& storeTraits() {
  // The arrays passed in have static storage duration and outlive every use of the traits while
  // the program runs. The returned reference refers to this one object, so callers may keep it and
  // need not copy it.
  static const PropertySetTraits traits(storeRows, storeObjects, true);
  return traits;
}
const PropertySetTraits& folderTraits() {
  // Rows and object tags must belong to the same kind of object. All row tables have one type and
  // all tag lists another, so the compiler would accept a mixed pair without complaint.
  static const PropertySetTraits traits(folderRows, folderObjects, true);
  return traits;
}
const PropertySetTraits& messageTraits() {
  static const PropertySetTraits traits(messageRows, messageObjects, true);
  return traits;
}
const PropertySetTraits& embeddedMessageTraits() {
  // Pairs the embedded rows with the tags of ordinary messages, since attachments and recipients
  // are opened the same way in both.
  static const PropertySetTraits traits(embeddedMessageRows, messageObjects, true);
  return traits;
}
const PropertySetTraits& attachTraits() {
  // The tag list holds a single entry, yet it is still passed as a terminated array like the
  // longer ones.
  static const PropertySetTraits traits(attachRows, attachObjects, true);
  return traits;
}
const PropertySetTraits& recipientTraits() {
  // Recipients have no object properties, so a null pointer takes the place of the list, and the
  // last argument is false where the other kinds pass true. Code that reads the tag list has to
  // allow for null before it looks for the end marker.
  static const PropertySetTraits traits(recipientRows, nullptr, false);
  return traits;
}

}  // namespace PropertyDescriptorTables
