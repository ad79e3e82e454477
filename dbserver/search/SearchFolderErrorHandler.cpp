/*
 * Raises the errors of search-folder code, each with its own location name; badMemory and
 * invalidData share one code, so only that name separates them.
 */
#include "common/ErrorLocation.h"
#include "dbserver/search/SearchCriteria.h"
#include "platform/hresults.h"

namespace SearchFolderErrorHandler {

void badMemory() { VESK_HERE("SearchFolderErrorHandler::badMemory").raise(MAPI_E_CORRUPT_DATA); }

void noMemory() { VESK_HERE("SearchFolderErrorHandler::noMemory").raise(E_OUTOFMEMORY); }

void invalidData() { VESK_HERE("SearchFolderErrorHandler::invalidData").raise(MAPI_E_CORRUPT_DATA); }

}  // namespace SearchFolderErrorHandler
