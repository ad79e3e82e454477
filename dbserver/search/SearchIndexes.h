#pragma once
// The expression indexes that running searches make in a store database the first time
// they need one, once per store and process, and the property probe that one of them
// serves. A search whose index cannot be made runs its slower form.

#include <set>
#include <string>

#include "common/Guid.h"

class DbAccessor;
class DbTransaction;

namespace searchIndexes {

inline constexpr char kChangedObjectIndex[] = "object_changed_idx";
inline constexpr char kPropertyIndex[] = "property_prop_id_idx";
inline constexpr char kSubjectIndex[] = "object_subject_upper_idx";
inline constexpr char kSubjectExpression[] = "object computed by (upper(x0037001f) collate utf8)";
inline constexpr char kSubjectMadeText[] =
    "searches for a subject that starts with or is a text read only those subjects";
inline constexpr char kSubjectFailedText[] = "these searches read every subject of their folders";

// 1 for an object with a local change (new, moved, changed properties or changed
// sub-objects), else 0; prefix is the table's alias with its dot, or empty.
std::string changedObjectExpression(const std::string& prefix);
// Twice the property's signed id, plus 1 for a row holding a long string.
std::string propertyKeyExpression(const std::string& prefix);

// True when the index exists in the store database or was made now. The outcome is kept
// for the process: later calls for the store answer from it. Creation and failures are
// logged once.
bool ensureSearchIndex(DbAccessor& accessor, const Guid& storeId, const std::string& name,
                       const std::string& expression, const std::string& madeText, const std::string& failedText);
bool ensureChangedObjectIndex(DbAccessor& accessor, const Guid& storeId);
bool ensurePropertyIndex(DbAccessor& accessor, const Guid& storeId);
// Raises what the engine raises.
bool indexExists(DbAccessor& accessor, const std::string& name);

// The ids of `ids` (as stored: signed 16-bit) that no property row holds.
void findPropertiesHeldByNoObject(DbTransaction& transaction, const std::set<short>& ids, std::set<short>& out);

}  // namespace searchIndexes
