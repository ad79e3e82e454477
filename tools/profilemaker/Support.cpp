/*
 * Looks up a message service by name in a MAPI table and copies out its UID. The search narrows
 * the columns, moves the table's cursor to the match, reads that one row and checks its shape;
 * freeRows then gives the row set back, also when the check fails.
 */
#include "tools/profilemaker/Support.h"

#include <cstring>

#include "common/ErrorLocation.h"

namespace profileMaker::Support {

void freeRows(LPSRowSet rows, IMapiAllocator& allocator) noexcept {
  if (rows == nullptr) return;
  // Values go first, since their pointers are read out of the set itself.
  for (ULONG i = 0; i < rows->cRows; ++i) allocator.free(rows->aRow[i].lpProps);
  allocator.free(rows);
}

void findServiceInTable(IMAPITable& table, const std::string& name, MAPIUID& uid, bool& found,
                        IMapiAllocator& allocator) {
  const auto where = VESK_HERE("Support::findServiceInTable");
  found = false;
  struct {
    ULONG cValues = 2;
    // The UID is the first column so that it arrives in lpProps[0], which the checks below read.
    ULONG aulPropTag[2] = {PR_SERVICE_UID, PR_SERVICE_NAME_A};
  } columns;
  if (const HRESULT hr = table.SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0); FAILED(hr)) where.raise(hr);

  std::string text = name;
  SPropValue value{};
  value.ulPropTag = PR_SERVICE_NAME_A;
  value.Value.lpszA = text.data();
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty.relop = RELOP_EQ;
  restriction.res.resProperty.ulPropTag = PR_SERVICE_NAME_A;
  restriction.res.resProperty.lpProp = &value;
  const HRESULT findResult = table.FindRow(&restriction, BOOKMARK_BEGINNING, 0);
  // Tested ahead of FAILED, which would also catch this code; uid stays untouched.
  if (findResult == MAPI_E_NOT_FOUND) return;
  if (FAILED(findResult)) where.raise(findResult);

  LPSRowSet rows = nullptr;
  // FindRow left the cursor on the match, so the next row read is that service.
  if (const HRESULT hr = table.QueryRows(1, 0, &rows); FAILED(hr)) where.raise(hr);
  const auto release = [&] { freeRows(rows, allocator); };
  if (rows == nullptr || rows->cRows == 0 || rows->aRow[0].cValues == 0 || rows->aRow[0].lpProps == nullptr ||
      rows->aRow[0].lpProps[0].ulPropTag != PR_SERVICE_UID || rows->aRow[0].lpProps[0].Value.bin.lpb == nullptr ||
      rows->aRow[0].lpProps[0].Value.bin.cb != sizeof uid.ab) {
    release();
    where.raise(E_FAIL);
  }
  // Copied before the release, because lpb points into the row's memory.
  std::memcpy(uid.ab, rows->aRow[0].lpProps[0].Value.bin.lpb, sizeof uid.ab);
  release();
  found = true;
}

}  // namespace profileMaker::Support
