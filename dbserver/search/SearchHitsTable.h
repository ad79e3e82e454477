#pragma once
// Table search_hits of a store database: what the mail server answered for the text
// conditions of the running searches in online mode, one row per named message and
// condition number (cond >= 0), and the rows that say how the answers may be used:
//   -1 (zero id)  the lists come from exact matching
//   -2 (zero id)  the lists answer for every message of every searched folder
//   -3 (message)  the message takes the store's own answer for every text condition
//   -4 (zero id)  the server gave no answer
//   -5 (folder)   the lists answer for the messages of this mail folder
// Rows are keyed by the search folder's id.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/Guid.h"

class DbAccessor;
class DbTransaction;

namespace searchHits {

inline constexpr std::int16_t kExactMarker = -1;
inline constexpr std::int16_t kAllFoldersMarker = -2;
inline constexpr std::int16_t kOwnAnswer = -3;
inline constexpr std::int16_t kNoAnswerMarker = -4;
inline constexpr std::int16_t kMailFolder = -5;
// The most body text the server's exact search reads.
inline constexpr std::int64_t kLongBodyLimit = 393216;
// The identifier (as stored) and type of the property that marks a message kept as
// headers while its flag 0x2 is clear.
inline constexpr std::int32_t kHeadersOnlyPropId = -20721;
inline constexpr std::int32_t kHeadersOnlyPropType = 3;
// Text ids per insert statement.
inline constexpr std::size_t kHitsPerStatement = 50;

// (condition number, server text id), sorted by number then text id.
using Hit = std::pair<std::int32_t, std::string>;

bool tableExists(DbAccessor& accessor);
// Makes the table and its index when missing; a creation lost to another search is no
// failure.
void createTable(DbAccessor& accessor);
bool hasRow(DbAccessor& accessor, const Guid& searchFolder, std::int32_t cond);
// The zero-id row of the kind unless the search has one.
void insertMarker(DbTransaction& transaction, const Guid& searchFolder, std::int32_t cond);
// The hits in statements of at most 50 text ids of one condition; text ids that name no
// visible message add nothing; guarded skips rows the search has. Answers the statements
// run.
std::size_t insertBySid(DbTransaction& transaction, const Guid& searchFolder, const std::vector<Hit>& hits,
                        bool guarded);
void insertMailFolderRows(DbTransaction& transaction, const Guid& searchFolder, const std::vector<Guid>& folders);
// The -3 rows of the messages held completely in the exact folders whose body is longer
// than the server's exact search reads; through the property index (byIndex) or folder
// by folder. Answers the rows added.
std::int64_t markLongBodyOwnAnswers(DbTransaction& transaction, const Guid& searchFolder,
                                    const std::vector<Guid>& exactFolders, bool byIndex);
void deleteKind(DbTransaction& transaction, const Guid& searchFolder, std::int32_t cond);

// Inserts the store's id and answers whether it was new to the process.
bool isFirstFillOfStore(const Guid& storeId);

}  // namespace searchHits
