/*
 * Maps a class ID to the function that gives its class object, comparing against each class the
 * platform serves in-process.
 */
#include "platform/com/InprocServers.h"

#include "platform/com/GlobalInterfaceTable.h"
#include "platform/hresults.h"
#include "platform/mlang/MultiLanguage.h"

HRESULT getInprocServerClassObject(REFCLSID clsid, REFIID iid, void** out) noexcept {
  if (clsid == CLSID_CMultiLanguage) return getMultiLanguageClassObject(iid, out);
  if (clsid == CLSID_StdGlobalInterfaceTable) return getGlobalInterfaceTableClassObject(iid, out);
  return REGDB_E_CLASSNOTREG;
}
