#pragma once
// The indexing status interface of the sync-events user interface: the full-text
// indexing service tells each profile's window how far the index has come.

#include "platform/com/Unknown.h"

namespace StatusUi {

// {D0F2B9B2-5866-44CF-B5A7-F486EB97BF97}
VESK_DEFINE_IID(IID_IIndexingStatus, 0xD0F2B9B2, 0x5866, 0x44CF, 0xB5, 0xA7, 0xF4, 0x86, 0xEB, 0x97, 0xBF, 0x97);

struct IIndexingStatus : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IIndexingStatus; }

  // status: 2 indexing (with percent), 3 complete (100), 4 the search daemon does not
  // answer, 5 online mode.
  virtual HRESULT setIndexingStatus(ULONG status, ULONG percent) = 0;

 protected:
  ~IIndexingStatus() = default;
};

}  // namespace StatusUi
