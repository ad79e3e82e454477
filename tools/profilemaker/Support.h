#pragma once
// Looking up services in a profile's message-service table.

#include <string>

#include "platform/mapi/MapiProfileInterfaces.h"
#include "tools/common/IMapiAllocator.h"

namespace profileMaker::Support {

// The UID of the first service of that name (PR_SERVICE_NAME_A); found is false when
// there is none. Raises the table's failures, and E_FAIL for a row without a 16-byte
// PR_SERVICE_UID as its first value.
void findServiceInTable(IMAPITable& table, const std::string& name, MAPIUID& uid, bool& found,
                        IMapiAllocator& allocator);

// Frees a row set as MAPI hands it out: each row's values, then the set.
void freeRows(LPSRowSet rows, IMapiAllocator& allocator) noexcept;

}  // namespace profileMaker::Support
