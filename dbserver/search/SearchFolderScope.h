#pragma once
// The folders a running search covers: the criteria in force, the searched folders kept
// with them, the folder list of one search run, and the folder conditions of the search
// statement and of a full-text query.

#include <memory>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "comsupport/MapiHolders.h"
#include "dbserver/query/SqlAstTypes.h"
#include "platform/mapi/MapiStructs.h"

class DbAccessor;
struct SearchCriteria;

// The criteria in force for a running search.
class ActiveSearchCriteria {
 public:
  ActiveSearchCriteria();

  // The criteria folders without the search folder, in their order; with the
  // sub-folders (each folder once, the criteria folders included) when recursive. The
  // search folders below the criteria folders are left out of a recursive expansion:
  // they hold no messages of their own (their contents are their results), so making
  // or deleting one changes no other search's folders and runs no search again.
  std::vector<Guid> expandFolders(DbAccessor& accessor, const Guid& searchFolderId) const;

  MapiBufferHolder<SRestriction> restriction;  // a deep copy in one allocation; may be null
  std::vector<Guid> folders;                   // in stored order
  bool recursive = false;
};

// The criteria of a loaded record, the restriction copied.
std::shared_ptr<ActiveSearchCriteria> makeActiveSearchCriteria(const SearchCriteria& record);

namespace searchScope {

// The folders of one search run into out: the explicit folders when given, else for a
// recursive search the top folders with every folder below them as the folder tree
// stands now, else the searched folders. True when the list is empty.
bool buildSearchFolderList(DbAccessor& accessor, const ActiveSearchCriteria& criteria,
                           const std::vector<Guid>& searchedFolders, const std::vector<Guid>& topFolders,
                           const std::vector<Guid>* explicitFolders, std::vector<Guid>& out);

// FALSE for no folder, column = ? for one, IN over the distinct folders otherwise (an OR
// of IN lists of at most kMaxInValues each, which the engine takes for any count).
ConditionPtr makeInCondition(const ColumnRef& column, const std::vector<Guid>& folders);
inline constexpr std::size_t kMaxInValues = 1500;

// The Guid's 36-character lower-case text between apostrophes.
std::string quoteGuid(const Guid& id);
// The full-text query's folder filter: " AND parent_id in (...)" for folders, " AND false"
// for none unless the list was given explicitly.
void appendParentIdFilter(std::string& query, const std::vector<Guid>& folders, bool explicitList);

}  // namespace searchScope
