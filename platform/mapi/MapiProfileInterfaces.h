/*
 * Declares the abstract interfaces through which profiles are administered. Control runs
 * downwards: IProfAdmin manages the profiles and its AdminServices yields an IMsgServiceAdmin for
 * one of them, which in turn opens profile sections as IProfSect and lists services as an
 * IMAPITable. A caller usually reads a service's PR_SERVICE_UID from that table and passes it back
 * to the methods taking a uid. Each method occupies a virtual table slot fixed by its position, so
 * adding, removing or reordering methods breaks callers built separately.
 */
#pragma once
// The MAPI interfaces of profile administration, with their identifiers, records and
// constants: property objects (profile sections), tables, the profile administration
// and the message-service administration of one profile. Slot order is MAPI's: a
// caller in one module and the library substitute in another meet through these
// virtual tables.

#include "platform/com/Unknown.h"
#include "platform/mapi/MapiConstants.h"
#include "platform/mapi/MapiStructs.h"
#include "platform/wintypes.h"

// Text arguments whose width the call's flags choose: MAPI_UNICODE makes them UTF-16
// (char16_t), else they are narrow text in the ANSI code page.
using LPTSTR = char*;

// A 16-byte MAPI unique identifier (sections, services, providers).
struct MAPIUID {
  // Plain bytes need no alignment, so a MAPIUID pointer may point straight into the data of a
  // binary property.
  BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;
// Uids are passed without a length, and MsgServiceTransportOrder takes an array of them, so both
// sides rely on this exact size.
static_assert(sizeof(MAPIUID) == 16);

// These identifiers differ only in their first field; the rest is the common COM ending.
VESK_DEFINE_IID(IID_IMAPITable, 0x00020301, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(IID_IMAPIProp, 0x00020303, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(IID_IProfSect, 0x00020304, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(IID_IProfAdmin, 0x0002031C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
VESK_DEFINE_IID(IID_IMsgServiceAdmin, 0x0002031D, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// ---- Flags --------------------------------------------------------------------------
// OpenProfileSection: open a section that belongs to a service or provider, for
// reading and writing.
inline constexpr ULONG MAPI_FORCE_ACCESS = 0x00080000;
// Lets an open call succeed before the object is known to be reachable, so the error may come from
// a later call on it. Other flags share the value 0x8, MAPI_NO_COINIT among them; flags have
// meaning only for the call they are passed to.
inline constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;

// ---- Bookmarks of tables ------------------------------------------------------------
using BOOKMARK = ULONG;
// Predefined positions, usable without CreateBookmark and not to be given to FreeBookmark.
inline constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
inline constexpr BOOKMARK BOOKMARK_CURRENT = 1;
inline constexpr BOOKMARK BOOKMARK_END = 2;

// FindRow searches backwards from the bookmark.
inline constexpr ULONG DIR_BACKWARD = 0x00000001;

// ---- Properties of profiles and services -------------------------------------------
inline constexpr ULONG PR_DISPLAY_NAME_A = PROP_TAG(PT_STRING8, 0x3001);
// Each _A and _W pair shares an id and differs in type, here 0x3001001E and 0x3001001F. The tag
// decides which string member of the value is valid, so the two are not interchangeable when
// reading.
inline constexpr ULONG PR_DISPLAY_NAME_W = PROP_TAG(PT_UNICODE, 0x3001);
inline constexpr ULONG PR_PROVIDER_DISPLAY_A = PROP_TAG(PT_STRING8, 0x3006);
inline constexpr ULONG PR_RESOURCE_TYPE = PROP_TAG(PT_LONG, 0x3E03);
inline constexpr ULONG PR_PROVIDER_UID = PROP_TAG(PT_BINARY, 0x300C);
inline constexpr ULONG PR_SERVICE_NAME_A = PROP_TAG(PT_STRING8, 0x3D09);
inline constexpr ULONG PR_SERVICE_NAME_W = PROP_TAG(PT_UNICODE, 0x3D09);
inline constexpr ULONG PR_SERVICE_UID = PROP_TAG(PT_BINARY, 0x3D0C);
// MAPIUIDs laid end to end in one binary value, so its length divided by 16 is their number: 48
// bytes hold three.
inline constexpr ULONG PR_STORE_PROVIDERS = PROP_TAG(PT_BINARY, 0x3D0D);
inline constexpr ULONG PR_AB_PROVIDERS = PROP_TAG(PT_BINARY, 0x3D01);
inline constexpr ULONG PR_SERVICES = PROP_TAG(PT_BINARY, 0x3D0E);
inline constexpr ULONG PR_PROFILE_NAME_A = PROP_TAG(PT_STRING8, 0x3D12);
inline constexpr ULONG PR_PROFILE_NAME_W = PROP_TAG(PT_UNICODE, 0x3D12);
inline constexpr ULONG PR_DEFAULT_PROFILE = PROP_TAG(PT_BOOLEAN, 0x3D04);

// Resource types (PR_RESOURCE_TYPE) of the providers a service holds.
inline constexpr ULONG MAPI_STORE_PROVIDER = 33;
inline constexpr ULONG MAPI_AB_PROVIDER = 34;

// ---- Interfaces -----------------------------------------------------------------------
struct IMAPIAdviseSink;
// Used here only through pointers, so a declaration is enough.
struct IMAPIProgress;
struct IMAPITable;

// After the three IUnknown slots come these methods, from GetLastError in slot 3 to
// GetIDsFromNames in slot 13.
struct IMAPIProp : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMAPIProp; }

  // Takes the HRESULT of the failed call on this same object and gives the details MAPI holds for
  // it. The interfaces below that do not derive from IMAPIProp declare it again in the same slot.
  virtual HRESULT GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) = 0;
  // On objects that work in transactions, changes made through SetProps or DeleteProps last only
  // once this has succeeded.
  virtual HRESULT SaveChanges(ULONG flags) = 0;
  // The values come in the order of the tags. One that cannot be read has type PT_ERROR in its
  // place while the call returns a warning, so success alone does not make each value usable. Null
  // tags ask for all properties.
  virtual HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) = 0;
  virtual HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) = 0;
  // For values too large for GetProps, or objects. The result is typed IUnknown but is the
  // interface named by iid, so the caller casts it to that one.
  virtual HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags, IUnknown** out) = 0;
  // Single properties can fail although the call succeeds; the problem array tells which.
  virtual HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) = 0;
  virtual HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) = 0;
  // Copies everything but what is excluded, where CopyProps copies only what is listed. The
  // destination is untyped and must really be the interface that iid names.
  virtual HRESULT CopyTo(ULONG excludeCount, const IID* excludeInterfaces, LPSPropTagArray excludeProps,
                         ULONG_PTR uiParam, IMAPIProgress* progress, const IID* iid, void* destination, ULONG flags,
                         LPSPropProblemArray* problems) = 0;
  virtual HRESULT CopyProps(LPSPropTagArray include, ULONG_PTR uiParam, IMAPIProgress* progress, const IID* iid,
                            void* destination, ULONG flags, LPSPropProblemArray* problems) = 0;
  virtual HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID propSet, ULONG flags, ULONG* count,
                                  LPMAPINAMEID** names) = 0;
  // The tags come back with type PT_UNSPECIFIED, so the caller adds the type: CHANGE_PROP_TYPE
  // turns 0x80050000 into 0x8005001F for PT_UNICODE.
  virtual HRESULT GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) = 0;

 protected:
  // Protected, so that deleting through an interface pointer does not compile and objects end by
  // Release. Not virtual, because a virtual destructor would add slots to the table.
  ~IMAPIProp() = default;
};

// A profile section is a property object with nothing of its own.
struct IProfSect : IMAPIProp {
  // The virtual table matches IMAPIProp's; only the identifier sets the two apart.
  static constexpr const IID& iid() noexcept { return IID_IProfSect; }

 protected:
  ~IProfSect() = default;
};
using LPPROFSECT = IProfSect*;

struct IMAPITable : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMAPITable; }

  virtual HRESULT GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) = 0;
  // The connection number must be kept, as Unadvise needs it to end the notifications.
  virtual HRESULT Advise(ULONG eventMask, IMAPIAdviseSink* sink, ULONG_PTR* connection) = 0;
  virtual HRESULT Unadvise(ULONG_PTR connection) = 0;
  virtual HRESULT GetStatus(ULONG* tableStatus, ULONG* tableType) = 0;
  // Also fixes the order of the values within each row that QueryRows returns.
  virtual HRESULT SetColumns(LPSPropTagArray columns, ULONG flags) = 0;
  virtual HRESULT QueryColumns(ULONG flags, LPSPropTagArray* columns) = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;
  // The count is signed: -1 from BOOKMARK_END lands on the last row.
  virtual HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) = 0;
  // The position is a fraction of the table: 1 over 2 is about the middle.
  virtual HRESULT SeekRowApprox(ULONG numerator, ULONG denominator) = 0;
  virtual HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) = 0;
  virtual HRESULT FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) = 0;
  // A null restriction lifts the current one. Restricting discards bookmarks and returns the
  // cursor to the beginning, so seek afterwards, not before.
  virtual HRESULT Restrict(LPSRestriction restriction, ULONG flags) = 0;
  virtual HRESULT CreateBookmark(BOOKMARK* position) = 0;
  virtual HRESULT FreeBookmark(BOOKMARK position) = 0;
  virtual HRESULT SortTable(LPSSortOrderSet sortCriteria, ULONG flags) = 0;
  virtual HRESULT QuerySortOrder(LPSSortOrderSet* sortCriteria) = 0;
  // Reads from the cursor and moves it on; a negative count reads backwards. Fewer rows than asked
  // do not mean the end, only an empty set does: 120 rows in steps of 50 may come as 50, 50, 20,
  // 0.
  virtual HRESULT QueryRows(LONG rowCount, ULONG flags, LPSRowSet* rows) = 0;
  virtual HRESULT Abort() = 0;
  // The row is named by its PR_INSTANCE_KEY bytes, not by its position, which shifts as categories
  // open and close.
  virtual HRESULT ExpandRow(ULONG instanceKeySize, LPBYTE instanceKey, ULONG rowCount, ULONG flags, LPSRowSet* rows,
                            ULONG* moreRows) = 0;
  virtual HRESULT CollapseRow(ULONG instanceKeySize, LPBYTE instanceKey, ULONG flags, ULONG* rowCount) = 0;
  virtual HRESULT WaitForCompletion(ULONG flags, ULONG timeout, ULONG* tableStatus) = 0;
  virtual HRESULT GetCollapseState(ULONG flags, ULONG instanceKeySize, LPBYTE instanceKey, ULONG* stateSize,
                                   LPBYTE* state) = 0;
  // Takes back the bytes GetCollapseState gave, and returns a bookmark for the row whose key was
  // passed there.
  virtual HRESULT SetCollapseState(ULONG flags, ULONG stateSize, LPBYTE state, BOOKMARK* location) = 0;

 protected:
  ~IMAPITable() = default;
};
using LPMAPITABLE = IMAPITable*;

struct IProviderAdmin;

// The services of one profile.
struct IMsgServiceAdmin : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IMsgServiceAdmin; }

  virtual HRESULT GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) = 0;
  virtual HRESULT GetMsgServiceTable(ULONG flags, LPMAPITABLE* table) = 0;
  // Returns no uid, so the caller has to look the new service up in GetMsgServiceTable before
  // configuring it.
  virtual HRESULT CreateMsgService(LPTSTR service, LPTSTR displayName, ULONG_PTR uiParam, ULONG flags) = 0;
  virtual HRESULT DeleteMsgService(LPMAPIUID uid) = 0;
  virtual HRESULT CopyMsgService(LPMAPIUID uid, LPTSTR displayName, const IID* interfaceToCopy,
                                 const IID* interfaceDestination, void* destinationService, ULONG_PTR uiParam,
                                 ULONG flags) = 0;
  virtual HRESULT RenameMsgService(LPMAPIUID uid, ULONG flags, LPTSTR displayName) = 0;
  virtual HRESULT ConfigureMsgService(LPMAPIUID uid, ULONG_PTR uiParam, ULONG flags, ULONG count,
                                      LPSPropValue values) = 0;
  virtual HRESULT OpenProfileSection(LPMAPIUID uid, const IID* iid, ULONG flags, LPPROFSECT* section) = 0;
  virtual HRESULT MsgServiceTransportOrder(ULONG count, LPMAPIUID uids, ULONG flags) = 0;
  virtual HRESULT AdminProviders(LPMAPIUID uid, ULONG flags, IProviderAdmin** providerAdmin) = 0;
  virtual HRESULT SetPrimaryIdentity(LPMAPIUID uid, ULONG flags) = 0;
  virtual HRESULT GetProviderTable(ULONG flags, LPMAPITABLE* table) = 0;

 protected:
  ~IMsgServiceAdmin() = default;
};
using LPSERVICEADMIN = IMsgServiceAdmin*;

// The profiles of the user.
struct IProfAdmin : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IProfAdmin; }

  virtual HRESULT GetLastError(HRESULT result, ULONG flags, LPMAPIERROR* error) = 0;
  virtual HRESULT GetProfileTable(ULONG flags, LPMAPITABLE* table) = 0;
  virtual HRESULT CreateProfile(LPTSTR profileName, LPTSTR password, ULONG_PTR uiParam, ULONG flags) = 0;
  virtual HRESULT DeleteProfile(LPTSTR profileName, ULONG flags) = 0;
  virtual HRESULT ChangeProfilePassword(LPTSTR profileName, LPTSTR oldPassword, LPTSTR newPassword, ULONG flags) = 0;
  // One flags argument sets the width of all the text arguments, so the names and the password
  // must be of the same kind.
  virtual HRESULT CopyProfile(LPTSTR oldProfileName, LPTSTR oldPassword, LPTSTR newProfileName, ULONG_PTR uiParam,
                              ULONG flags) = 0;
  virtual HRESULT RenameProfile(LPTSTR oldProfileName, LPTSTR oldPassword, LPTSTR newProfileName, ULONG_PTR uiParam,
                                ULONG flags) = 0;
  virtual HRESULT SetDefaultProfile(LPTSTR profileName, ULONG flags) = 0;
  // The step from a profile's name to its services; the object returned works on that profile
  // alone.
  virtual HRESULT AdminServices(LPTSTR profileName, LPTSTR password, ULONG_PTR uiParam, ULONG flags,
                                IMsgServiceAdmin** serviceAdmin) = 0;

 protected:
  ~IProfAdmin() = default;
};
using LPPROFADMIN = IProfAdmin*;

using LPMAPIADMINPROFILES = HRESULT (*)(ULONG flags, LPPROFADMIN* profAdmin);
