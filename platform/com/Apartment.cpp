/*
 * Keeps each thread's apartment kind and a count of its successful initialisations; being
 * thread-local, the state needs no lock.
 */
#include "platform/com/Apartment.h"

#include "platform/hresults.h"

namespace {

struct ThreadApartment {
  ApartmentKind kind = ApartmentKind::None;
  unsigned count = 0;
};
thread_local ThreadApartment tApartment;

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept {
  if (reserved != nullptr) return E_INVALIDARG;
  const ApartmentKind wanted =
      (coInit & COINIT_APARTMENTTHREADED) != 0 ? ApartmentKind::SingleThreaded : ApartmentKind::MultiThreaded;
  if (tApartment.count == 0) {
    tApartment.kind = wanted;
    tApartment.count = 1;
    return S_OK;
  }
  // A refused call leaves the count alone, so it must not be balanced by CoUninitialize.
  if (tApartment.kind != wanted) return RPC_E_CHANGED_MODE;
  ++tApartment.count;
  return S_FALSE;
}

void CoUninitialize() noexcept {
  // A surplus call is ignored; decrementing would wrap the unsigned count.
  if (tApartment.count == 0) return;
  if (--tApartment.count == 0) tApartment.kind = ApartmentKind::None;
}

ApartmentKind currentApartment() noexcept { return tApartment.kind; }
