#pragma once
// The sync-events user interface of the maker's StatusUi library, as the backend uses
// it: an object made for a profile's notification engine and log (createSyncEventsUI,
// provided by the application server), set up once with the profile's mailbox.

#include "platform/com/Unknown.h"

namespace StatusUi {

VESK_DEFINE_IID(IID_ISyncEventsUI, 0x3B0C29D4, 0x6E1A, 0x4F57, 0x9A, 0x42, 0x1D, 0x7E, 0x58, 0xC3, 0x20, 0x6B);

struct ISyncEventsUI : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_ISyncEventsUI; }

  // The mailbox's e-mail address (empty when unknown), the mail server's host and
  // whether the profile's update decision is the second kind (0x67290003 is 2).
  virtual HRESULT setUp(const WCHAR* emailAddress, const WCHAR* serverHost, BOOL secondKind) = 0;

 protected:
  ~ISyncEventsUI() = default;
};

}  // namespace StatusUi
