// The connection's mappings between the client's identifiers and the backend's (mailbox
// names, providers, source keys), the store flags, the cookies of the profile and the
// first-call flags of the group. The connection keeps no state of its own for them.

#include <boost/shared_ptr.hpp>
#include <string>

#include "common/ErrorLocation.h"
#include "common/HResultException.h"
#include "common/SafeFormat.h"
#include "config/Log/Logger.h"
#include "dbserver/db/ConnectionGroup.h"
#include "dbserver/db/ConnectionStoreMap.h"
#include "dbserver/db/DbTransaction.h"
#include "dbserver/db/SqlClientUtils.h"
#include "dbserver/server/CAppConnection.h"
#include "dbserver/server/GlobalObject.h"
#include "platform/com/Bstr.h"
#include "platform/hresults.h"
#include "platform/text/Utf.h"

namespace {

constexpr const char* kSource = "CAppConnection";
// A source key is the 16 bytes of an object GUID followed by 6 bytes of store number: 16 + 6 = 22.
constexpr ULONG kSourceKeySize = 22;

// Turns a missing process state into E_UNEXPECTED, so the cookie methods use the reference without
// a test of their own. The name passed in is that of the calling AS_ method.
GlobalObject& globalObject(const char* function) {
  GlobalObject* global = GlobalObject::instance();
  if (global == nullptr) VESK_HERE(function).raise(E_UNEXPECTED, L"No process state");
  return *global;
}

// Returns shared ownership, so the map stays alive for the whole expression when a caller uses the
// temporary directly, as in storeMap(...)->findStoreByBase(...).
boost::shared_ptr<ConnectionStoreMap> storeMap(ConnectionGroup& group, const char* function) {
  auto map = group.getConnectionStoreMap();
  if (!map) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED, L"No store map");
  return map;
}

}  // namespace

// Names the cookie space: putCookie and getCookie must build the same text to meet. The padding to
// eight digits keeps neighbours apart: profile "Work1" with service 2 gives "Work100000002" and
// "Work" with service 12 gives "Work00000012", where unpadded numbers would make both "Work12".
std::wstring CAppConnection::formatConnectionNumber() const {
  return profileName_ + safeFormat(L"%08u", serviceNumber_);
}

HRESULT CAppConnection::AS_getIdOfMailbox(const wchar_t* mailbox, GUID* storeId) {
  constexpr const char* function = "CAppConnection::AS_getIdOfMailbox";
  try {
    // A std::wstring must not be built from a null pointer, so null becomes the empty name and the
    // next line refuses both alike.
    const std::wstring name = mailbox != nullptr ? mailbox : L"";
    if (storeId == nullptr || name.empty()) VESK_HERE(function).raise(E_INVALIDARG);
    Guid found;
    // An unknown mailbox leaves *storeId as the caller had it.
    if (!storeMap(group(function), function)->findStoreByBase(name, found)) return MAPI_E_NOT_FOUND;
    *storeId = found;
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// On S_OK the caller owns the BSTR and frees it with SysFreeString. A store that is unknown or has
// an empty name gives null and MAPI_E_NOT_FOUND, so the output is defined in both cases.
HRESULT CAppConnection::AS_getNameOfMailbox(GUID storeId, BSTR* mailbox) {
  constexpr const char* function = "CAppConnection::AS_getNameOfMailbox";
  try {
    if (mailbox == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    std::wstring name;
    const bool found = storeMap(group(function), function)->getStoreBase(Guid(storeId), name);
    BSTR text = nullptr;
    if (!name.empty()) {
      // BSTR units are 16 bits wide whatever the size of wchar_t, hence the conversion. The length
      // passed on counts UTF-16 units, so a character outside the basic plane counts as two.
      const std::u16string units = utf::wideToUtf16(name);
      text = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
      if (text == nullptr) VESK_HERE(function).raise(E_OUTOFMEMORY);
    }
    *mailbox = text;
    return found && text != nullptr ? S_OK : MAPI_E_NOT_FOUND;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_getProviderIdOfStore(GUID storeId, GUID* providerId) {
  constexpr const char* function = "CAppConnection::AS_getProviderIdOfStore";
  try {
    if (providerId == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    Guid provider;
    const bool found = storeMap(group(function), function)->getProviderId(Guid(storeId), provider);
    *providerId = provider;
    // A store can be known and still have no provider. The default Guid stands for that, and the
    // caller gets it together with MAPI_E_NOT_FOUND.
    return found && provider != Guid() ? S_OK : MAPI_E_NOT_FOUND;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_getOnlyStoreWithProviderId(GUID providerId, GUID* storeId) {
  constexpr const char* function = "CAppConnection::AS_getOnlyStoreWithProviderId";
  try {
    const Guid provider(providerId);
    // The default Guid means "no provider" in AS_getProviderIdOfStore, so it is refused here
    // rather than searched for.
    if (storeId == nullptr || provider == Guid()) VESK_HERE(function).raise(E_INVALIDARG);
    Guid store;
    const bool only = storeMap(group(function), function)->getOnlyStoreWithProviderId(provider, store);
    *storeId = store;
    return only ? S_OK : MAPI_E_NOT_FOUND;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// Splits the key into object and store, finds the store's GUID by its number, then asks that
// store's database for the object's type. The three outputs are assigned together after the
// commit, so a failure or a MAPI_E_NOT_FOUND leaves them untouched.
HRESULT CAppConnection::AS_objectIdFromSourceKey(ULONG size, BYTE* sourceKey, GUID* storeId, GUID* objectId,
                                                 _ObjectType* type) {
  constexpr const char* function = "CAppConnection::AS_objectIdFromSourceKey";
  try {
    if (sourceKey == nullptr || storeId == nullptr || objectId == nullptr || type == nullptr ||
        size != kSourceKeySize) {
      VESK_HERE(function).raise(E_INVALIDARG);
    }
    std::uint64_t number = 0;
    // The number is stored most significant byte first: bytes 00 00 00 00 01 02 give (1 << 8) | 2
    // = 258.
    for (ULONG i = 16; i < kSourceKeySize; ++i) number = (number << 8) | sourceKey[i];
    Guid store;
    // Six bytes can hold more than a ULONG is used for here. Without this test the cast would drop
    // the upper bits, and 2^32 + 5 would be taken for store 5.
    if (number > 0xFFFFFFFFu ||
        !storeMap(group(function), function)->hasStoreNumber(static_cast<ULONG>(number), store)) {
      return MAPI_E_NOT_FOUND;
    }
    Guid object;
    object.setData(std::string(reinterpret_cast<const char*>(sourceKey), 16));
    // The database is chosen by the store just found, so the number has to be resolved first.
    DbTransaction transaction(getDbConnection(store, true), true, false);
    const SqlClient::IStatementPtr rows =
        transaction.prepare("select object_type from object_visible_view where id = ?");
    sqlClientUtils::bindAndExecute(rows, object);
    if (!rows->Fetch()) return MAPI_E_NOT_FOUND;
    _ObjectType found = otUnknown;
    sqlClientUtils::getNotNull(rows, "object_type", found, VESK_E_DATABASE);
    // The type comes from the first row; the rest are read to the end before the commit.
    while (rows->Fetch()) {
    }
    transaction.commit();
    *storeId = store;
    *objectId = object;
    *type = found;
    return S_OK;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// S_FALSE is no failure: it covers flags that already had this value as well as a store the group
// does not know.
HRESULT CAppConnection::AS_setStoreFlag(GUID storeId, _DbStoreFlags flags) {
  constexpr const char* function = "CAppConnection::AS_setStoreFlag";
  try {
    if (!group_) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED);
    return group_->setStoreFlags(Guid(storeId), static_cast<std::int32_t>(flags)) ? S_OK : S_FALSE;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// With overwrite 0 an existing cookie keeps its value and the call answers E_ACCESSDENIED; any
// other value replaces it.
HRESULT CAppConnection::AS_putCookie(const wchar_t* name, int value, int overwrite) {
  constexpr const char* function = "CAppConnection::AS_putCookie";
  try {
    if (name == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    if (!globalObject(function).putCookie(formatConnectionNumber().c_str(), name, value, overwrite != 0)) {
      VESK_HERE(function).raiseFormatted(E_ACCESSDENIED, "Cookie %s already exists", utf::wideToUtf8(name));
    }
    return S_OK;
  } catch (const HResultException& error) {
    // An existing cookie is an ordinary answer, so it is logged at debug level and returned
    // without handleException. Other codes, such as E_INVALIDARG from the null test, take the
    // usual way.
    if (error.getHResult() != E_ACCESSDENIED) return handleException(error, __LINE__, function);
    logLine(logSeverity::debug, __LINE__, function, utf::utf8ToWide(error.what()), E_ACCESSDENIED);
    return E_ACCESSDENIED;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

HRESULT CAppConnection::AS_getCookie(const wchar_t* name, int* value) {
  constexpr const char* function = "CAppConnection::AS_getCookie";
  try {
    if (name == nullptr || value == nullptr) VESK_HERE(function).raise(E_INVALIDARG);
    // The zero reaches *value before the missing cookie is raised, so a caller that gets
    // E_ACCESSDENIED reads 0 and not its old content.
    LONG stored = 0;
    const bool found = globalObject(function).getCookie(formatConnectionNumber().c_str(), name, &stored);
    *value = static_cast<int>(stored);
    if (!found) VESK_HERE(function).raiseFormatted(E_ACCESSDENIED, "Cookie %s does not exist", utf::wideToUtf8(name));
    return S_OK;
  } catch (const HResultException& error) {
    if (error.getHResult() != E_ACCESSDENIED) return handleException(error, __LINE__, function);
    logLine(logSeverity::debug, __LINE__, function, utf::utf8ToWide(error.what()), E_ACCESSDENIED);
    return E_ACCESSDENIED;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// Asking uses up the answer: the first question for a store gets S_OK and later ones S_FALSE, from
// whichever connection of the group they come, until AS_resetFirstCall.
HRESULT CAppConnection::AS_isFirstCall(GUID storeId) {
  constexpr const char* function = "CAppConnection::AS_isFirstCall";
  try {
    if (!group_) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED);
    return group_->isFirstCall(Guid(storeId)) ? S_OK : S_FALSE;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}

// S_OK when there was a first call to take back, S_FALSE when the store was already reset.
HRESULT CAppConnection::AS_resetFirstCall(GUID storeId) {
  constexpr const char* function = "CAppConnection::AS_resetFirstCall";
  try {
    if (!group_) VESK_HERE(function).raise(MAPI_E_NOT_INITIALIZED);
    return group_->resetFirstCall(Guid(storeId)) ? S_OK : S_FALSE;
  } catch (const std::exception& error) {
    return handleException(error, __LINE__, function);
  }
}
