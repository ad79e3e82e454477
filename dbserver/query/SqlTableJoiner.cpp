/*
 * Builds the FROM clause of a query over a main table: callers ask for a property or child table
 * and get back an alias or a child joiner, and the text and its parameters are produced at the
 * end. Joins are kept as records in two JoinSets, one for properties and one for child tables, so
 * the optimizer can still merge, move or suppress them before rendering. Child joiners form a tree
 * and share one alias counter with their parent. Rendering, length calculation and parameter
 * binding walk this tree in the same order and must stay in step.
 */
#include "dbserver/query/SqlTableJoiner.h"

#include <boost/format.hpp>

#include <algorithm>

#include "common/ErrorLocation.h"
#include "common/SizeCast.h"
#include "dbserver/props/ObjectColumnCatalog.h"
#include "dbserver/query/SqlAstFactory.h"
#include "dbserver/query/SqlAstNodes.h"
#include "dbserver/query/SqlTableJoinerRecipient.h"
#include "platform/hresults.h"
#include "platform/mapi/MapiConstants.h"

namespace {

// Joins for this property id go to the table sid instead of property, and they do not take part in
// merging.
constexpr std::uint16_t kSidPropertyId = 0xAF00;
const char kObjectVersion[] = "object_version";

bool isMultiValued(ULONG tag) { return (tag & MV_FLAG) != 0; }

// Drops the multi-value flag, so PT_MV_LONG and PT_LONG compare as the same type.
ULONG baseType(ULONG tag) { return PROP_TYPE(tag) & ~MV_FLAG; }

// Narrow text is stored as UTF-16 text, so its rows carry PT_UNICODE.
ULONG storedTag(ULONG tag) {
  // The instance flag does not concern storage and is cleared first. The multi-value flag survives
  // the change of type: PT_MV_STRING8 becomes PT_MV_UNICODE.
  tag &= ~MV_INSTANCE;
  return baseType(tag) == PT_STRING8 ? CHANGE_PROP_TYPE(tag, (PROP_TYPE(tag) & MV_FLAG) | PT_UNICODE) : tag;
}

QueryParam numberParam(std::int64_t value) {
  QueryParam param;
  param.setNumber(value);
  return param;
}

// True if the join reads one property and at most one value of it: either the type is
// single-valued or a value index is fixed. A join merged from two properties fails the test on the
// ids.
bool singleValued(const SqlTableJoiner::JoinedTable& join) {
  return join.propertyJoin && join.propIds.size() == 1 && (!isMultiValued(join.tag) || join.mvIndex >= 0);
}

// True if the join reads one property without picking out a single value of a multi-valued one.
bool wholeValue(const SqlTableJoiner::JoinedTable& join) {
  return join.propertyJoin && join.propIds.size() == 1 && (!isMultiValued(join.tag) || join.mvIndex == -1);
}

void appendJoin(const SqlTableJoiner::JoinedTable& join, std::string& out) {
  // A suppressed join keeps its record but leaves the text, and bindJoinParams has to skip its
  // parameters in the same way.
  if (join.suppressed) return;
  out += join.joinKind == 0 ? " LEFT JOIN " : " INNER JOIN ";
  out += join.tableName;
  out += ' ';
  out += join.alias;
  out += " ON ";
  join.condition->appendSql(out);
}

std::uint64_t joinLength(const SqlTableJoiner::JoinedTable& join) {
  if (join.suppressed) return 0;
  // The constant covers the fixed text of appendJoin: 11 characters for " LEFT JOIN " or 12 for "
  // INNER JOIN ", 1 for the space before the alias and 4 for " ON ". A change to that text needs a
  // change here.
  return join.alias.size() + join.tableName.size() + join.condition->getTextLength() + (join.joinKind == 0 ? 16 : 17);
}

}  // namespace

// ---- JoinSet ------------------------------------------------------------------------

void SqlTableJoiner::JoinSet::insert(JoinedTable join) {
  // Alias and key are copied before the record is moved away. If the alias is already taken, the
  // existing join stays and the tag index is left alone, so both indexes keep describing the same
  // joins.
  const std::string alias = join.alias;
  const auto key = std::make_pair(join.tag, join.mvIndex);
  if (byAlias_.emplace(alias, std::move(join)).second) byTag_.emplace(key, alias);
}

void SqlTableJoiner::JoinSet::erase(const std::string& alias) {
  const auto found = byAlias_.find(alias);
  if (found == byAlias_.end()) return;
  // Several joins can share a tag and index, so the range is searched for the entry with this
  // alias. The key is read from the record, which is why the record itself is erased last.
  const auto [first, last] = byTag_.equal_range(std::make_pair(found->second.tag, found->second.mvIndex));
  for (auto it = first; it != last; ++it) {
    if (it->second == alias) {
      byTag_.erase(it);
      break;
    }
  }
  byAlias_.erase(found);
}

SqlTableJoiner::JoinedTable* SqlTableJoiner::JoinSet::find(const std::string& alias) {
  const auto found = byAlias_.find(alias);
  return found == byAlias_.end() ? nullptr : &found->second;
}

const SqlTableJoiner::JoinedTable* SqlTableJoiner::JoinSet::find(const std::string& alias) const {
  const auto found = byAlias_.find(alias);
  return found == byAlias_.end() ? nullptr : &found->second;
}

void SqlTableJoiner::JoinSet::retag(const std::string& alias, ULONG tag) {
  JoinedTable* join = find(alias);
  if (join == nullptr) return;
  // The tag is part of the index key and cannot be changed in place. The join is taken out and
  // inserted again, so pointers to it from an earlier find no longer hold.
  JoinedTable copy = *join;
  erase(alias);
  copy.tag = tag;
  insert(std::move(copy));
}

// Lists the joins by tag and then value index, which puts joins of the same property next to each
// other; getMergeableJoins depends on that.
std::vector<const SqlTableJoiner::JoinedTable*> SqlTableJoiner::JoinSet::byTag() const {
  std::vector<const JoinedTable*> joins;
  joins.reserve(byTag_.size());
  for (const auto& [key, alias] : byTag_) joins.push_back(&byAlias_.at(alias));
  return joins;
}

// ---- SqlTableJoiner -----------------------------------------------------------------

JoinerPtr SqlTableJoiner::create(std::int32_t tableKind, const std::string& tableName, const std::string& alias,
                                 const std::string& versionColumn, const std::string& fromText,
                                 std::uint32_t* counter) {
  if (tableKind == kRecipientKind)
    return SqlTableJoinerRecipientCreator::create(tableName, alias, versionColumn, fromText, counter);
  return SqlTableJoinerCreator::create(tableKind, tableName, alias, versionColumn, fromText, counter);
}

JoinerPtr SqlTableJoinerCreator::create(std::int32_t tableKind, const std::string& tableName, const std::string& alias,
                                        const std::string& versionColumn, const std::string& fromText,
                                        std::uint32_t* counter) {
  return JoinerPtr(new SqlTableJoiner(tableKind, tableName, alias, versionColumn, fromText, counter));
}

SqlTableJoiner::SqlTableJoiner(std::int32_t tableKind, std::string tableName, std::string alias,
                               std::string versionColumn, std::string fromText, std::uint32_t* counter)
    : tableName_(std::move(tableName)),
      alias_(std::move(alias)),
      versionColumn_(std::move(versionColumn)),
      fromText_(std::move(fromText)),
      counter_(counter),
      tableKind_(tableKind) {}

// The number is hexadecimal and at least three digits wide: 10 gives p00a, 4096 gives p1000.
// Property and object aliases draw on the same counter, so p000 and p001 are followed by o002, and
// joiners sharing the counter do not repeat a number.
std::string SqlTableJoiner::newPropertyAlias() { return boost::str(boost::format("p%03x") % (*counter_)++); }

std::string SqlTableJoiner::newObjectAlias() { return boost::str(boost::format("o%03x") % (*counter_)++); }

std::string SqlTableJoiner::addJoinByTable(const std::string& tableName) {
  JoinedTable join;
  join.fromAlias = alias_;
  join.alias = "t";
  join.tableName = tableName;
  join.condition = SqlAstFactory::createColumnEqualsNode(SqlAstFactory::createColumnRef(alias_, kObjectVersion),
                                                         SqlAstFactory::createColumnRef("t", kObjectVersion), false);
  // Kind 1 renders as an INNER JOIN, so objects without a row in this table leave the result.
  join.joinKind = 1;
  propertyJoins_.insert(std::move(join));
  return tableName;
}

std::string SqlTableJoiner::addJoinByProperty(ULONG tag, LONG mvIndex) {
  tag = storedTag(tag);
  // The number is used up even if no join follows, so gaps in the aliases are normal.
  const std::string alias = newPropertyAlias();
  const ULONG id = PROP_ID(tag);
  // Text columns sit in the main table's own row. The caller gets the main alias and no join is
  // added.
  if (ObjectColumnCatalog::isTextColumn(id)) return alias_;

  JoinedTable join;
  join.fromAlias = alias_;
  join.alias = alias;
  join.propIds = {static_cast<std::uint16_t>(id)};
  join.tag = tag;
  if (id == kSidPropertyId) {
    // A join of the sid table has no value index to test, so a request for a certain value is
    // refused instead of being ignored.
    if (mvIndex != -1)
      VESK_HERE("SqlTableJoiner::addJoinByProperty")
          .raiseFormatted(E_INVALIDARG, "Attempt to join SID table with specific mv_index=%d", mvIndex);
    join.tableName = "sid";
    join.condition =
        SqlAstFactory::createColumnEqualsNode(SqlAstFactory::createColumnRef(alias_, kObjectVersion),
                                              SqlAstFactory::createColumnRef(alias, kObjectVersion), false);
  } else {
    // This mark admits the join to merging, where its condition is rebuilt from the fields. Joins
    // of other tables keep the condition they were given.
    join.propertyJoin = true;
    join.tableName = "property";
    join.mvIndex = mvIndex;
    rebuildPropertyCondition(join);
  }
  propertyJoins_.insert(std::move(join));
  return alias;
}

// Derives the ON condition from the ids, tag, index and aliases of the record. It has to run again
// after a change to the ids or the tag, as in mergeJoins, or the text would still describe the old
// join.
void SqlTableJoiner::rebuildPropertyCondition(JoinedTable& join) const {
  const std::string& alias = join.alias;
  ConditionPtr ids;
  if (join.propIds.empty()) {
    ids = SqlAstFactory::createFalseNode();
  } else if (join.propIds.size() == 1) {
    // Ids of 0x8000 and above are stored as negative 16-bit numbers.
    ids = SqlAstFactory::createEqualsNode(SqlAstFactory::createColumnRef(alias, "prop_id"),
                                          numberParam(static_cast<std::int16_t>(*join.propIds.begin())), false);
  } else {
    std::set<QueryParam> values;
    // The same signed form as for a single id: 0x8001 is looked up as -32767.
    for (const std::uint16_t id : join.propIds) values.insert(numberParam(static_cast<std::int16_t>(id)));
    ids = SqlAstFactory::createInNode(SqlAstFactory::createColumnRef(alias, "prop_id"), values);
  }
  // Leaves out property rows that have bit 2 set in their flags.
  const ConditionPtr visible = SqlAstFactory::createEqualsNode(
      SqlAstFactory::createColumnRef("", "bin_and(", alias, "flags, 2)"), numberParam(0), false);
  ConditionPtr type;
  // Text joins carry no type test. This lets one join read both single-valued and multi-valued
  // text after a merge, a mix that areJoinsMergeable permits for text alone.
  if (baseType(join.tag) != PT_UNICODE)
    type = SqlAstFactory::createEqualsNode(SqlAstFactory::createColumnRef(alias, "prop_type"),
                                           numberParam(static_cast<std::int16_t>(PROP_TYPE(join.tag))), false);
  ConditionPtr index;
  // Without this test a multi-valued property yields one row per value; with it, the row of the
  // chosen index.
  if (join.mvIndex >= 0)
    index = SqlAstFactory::createEqualsNode(SqlAstFactory::createColumnRef(alias, "mv_index"),
                                            numberParam(join.mvIndex), false);
  join.condition = SqlAstFactory::createAndNode(
      SqlAstFactory::createColumnEqualsNode(SqlAstFactory::createColumnRef(join.fromAlias, kObjectVersion),
                                            SqlAstFactory::createColumnRef(alias, kObjectVersion), false),
      ids, visible, type, index);
}

// Joins attachments or recipients and returns a joiner for the joins that hang on them. An
// attachment is an object whose parent version is the main row's version, while recipients carry
// the main row's version themselves. Any other kind returns a null joiner and adds no join.
JoinerPtr SqlTableJoiner::addJoinByChildTable(std::int32_t childKind) {
  const std::string alias = newObjectAlias();
  JoinedTable join;
  join.fromAlias = alias_;
  join.alias = alias;
  JoinerPtr child;
  const ColumnRef mainVersion = SqlAstFactory::createColumnRef(alias_, kObjectVersion);
  if (childKind == kAttachmentKind) {
    // The child gets an empty FROM text because its table is named by the join recorded here. It
    // uses the same alias, so its own joins attach to that table.
    child = create(kAttachmentKind, "object_visible_view", alias, kObjectVersion, "", counter_);
    join.tableName = "object_visible_view";
    join.condition = SqlAstFactory::createAndNode(
        SqlAstFactory::createColumnEqualsNode(mainVersion, SqlAstFactory::createColumnRef(alias, "parent_version"),
                                              false),
        SqlAstFactory::createColumnEqualsNode(SqlAstFactory::createColumnRef(alias, "object_type"),
                                              SqlAstFactory::createExpressionRef("'at'"), false));
  } else if (childKind == kRecipientKind) {
    child = create(kRecipientKind, "recipient", alias, kObjectVersion, "", counter_);
    join.tableName = "recipient";
    join.condition = SqlAstFactory::createColumnEqualsNode(
        mainVersion, SqlAstFactory::createColumnRef(alias, kObjectVersion), false);
  } else {
    return {};
  }
  childJoiners_.push_back(child);
  childJoins_.insert(std::move(join));
  // Recorded so that moveJoin can hand the link on together with the join.
  parentMap_[alias] = alias_;
  return child;
}

ColumnRef SqlTableJoiner::getParentObjectIdAttr() {
  if (useParentIdColumn_ != 0) return SqlAstFactory::createColumnRef(alias_, "parent_id");
  auto parent = parentMap_.find(alias_);
  // The parent's row is joined on the first request and its alias remembered, so later calls reuse
  // it. The join goes into the FROM text itself and is therefore rendered ahead of the recorded
  // joins. Being a left join, it keeps objects without a parent, with a NULL id.
  if (parent == parentMap_.end()) {
    const std::string alias = newObjectAlias();
    fromText_ +=
        " left join object_visible_view " + alias + " on " + alias + ".object_version = " + alias_ + ".parent_version";
    parent = parentMap_.emplace(alias_, alias).first;
  }
  return SqlAstFactory::createColumnRef(parent->second, "id");
}

std::string SqlTableJoiner::getStoreAlias() {
  // Asking for the alias is what adds the store table: an empty alias means that the FROM clause
  // has none.
  if (storeAlias_.empty()) storeAlias_ = newObjectAlias();
  return storeAlias_;
}

JoinerPtr SqlTableJoiner::createSubJoiner() {
  // A nested select gets a new object alias from the shared counter, as o002 after p000 and p001.
  // For recipients the present alias is kept.
  const std::string alias = tableKind_ == kRecipientKind ? alias_ : newObjectAlias();
  return create(tableKind_, tableName_, alias, versionColumn_, "", counter_);
}

// The store row is a cross join with a one-row table; it comes after every explicit join,
// whose ON conditions could not name the aliases before the comma otherwise.
void SqlTableJoiner::appendJoinsSql(std::string& out) const {
  appendExplicitJoins(out);
  std::vector<std::string> stores;
  collectStoreAliases(stores);
  for (const std::string& alias : stores) {
    out += ", store ";
    out += alias;
  }
}

void SqlTableJoiner::appendExplicitJoins(std::string& out) const {
  out += fromText_;
  // Child tables come before the joins of their joiners, whose ON conditions name the child's
  // alias.
  for (const auto& [alias, join] : childJoins_.byAlias()) appendJoin(join, out);
  for (const auto& [alias, join] : propertyJoins_.byAlias()) appendJoin(join, out);
  for (const JoinerPtr& child : childJoiners_) child->appendExplicitJoins(out);
}

void SqlTableJoiner::collectStoreAliases(std::vector<std::string>& aliases) const {
  if (!storeAlias_.empty()) aliases.push_back(storeAlias_);
  for (const JoinerPtr& child : childJoiners_) child->collectStoreAliases(aliases);
}

std::uint64_t SqlTableJoiner::explicitJoinsLength() const {
  std::uint64_t length = fromText_.size();
  for (const auto& [alias, join] : childJoins_.byAlias()) length += joinLength(join);
  for (const auto& [alias, join] : propertyJoins_.byAlias()) length += joinLength(join);
  for (const JoinerPtr& child : childJoiners_) length += child->explicitJoinsLength();
  return length;
}

std::uint32_t SqlTableJoiner::getJoinsTextLength() const {
  std::uint64_t length = explicitJoinsLength();
  std::vector<std::string> stores;
  collectStoreAliases(stores);
  // The 8 is the length of ", store " in appendJoinsSql.
  for (const std::string& alias : stores) length += alias.size() + 8;
  return size_cast<std::uint32_t>(length);
}

// Parameters are matched by position, so this follows the order of appendExplicitJoins: child
// joins, property joins, then each child joiner in turn. It returns the next free index, from
// which the WHERE clause goes on.
int SqlTableJoiner::bindJoinParams(SqlClient::IStatement& statement, int index) const {
  for (const auto& [alias, join] : childJoins_.byAlias())
    if (!join.suppressed) index = join.condition->bindParams(statement, index);
  for (const auto& [alias, join] : propertyJoins_.byAlias())
    if (!join.suppressed) index = join.condition->bindParams(statement, index);
  for (const JoinerPtr& child : childJoiners_) index = child->bindJoinParams(statement, index);
  return index;
}

// Maps each repeated join to the first equal one before it in tag order. Three equal joins p000,
// p001 and p002 give two entries that both point to p000, so there are no chains to follow. Equal
// multi-valued joins are listed too, although two conditions on them may need different rows;
// isSingleValuedAlias tells these apart.
AliasMap SqlTableJoiner::getMergeableJoins() const {
  AliasMap map;
  const std::vector<const JoinedTable*> joins = propertyJoins_.byTag();
  if (joins.empty()) return map;
  const JoinedTable* representative = joins.front();
  for (std::size_t i = 1; i < joins.size(); ++i) {
    const JoinedTable* next = joins[i];
    // A suppressed join is not rendered, so it cannot stand for others and the next one takes its
    // place.
    if (representative->suppressed || !areJoinsEqual(representative->alias, next->alias))
      representative = next;
    else
      map[next->alias] = representative->alias;
  }
  return map;
}

// Only joins of "property" merge: the ids of one join of another table mean nothing.
bool SqlTableJoiner::mergeJoins(const std::string& into, const std::string& from) {
  // Merging a join with itself would end in suppressing it.
  if (into == from) return false;
  JoinedTable* target = propertyJoins_.find(into);
  const JoinedTable* source = propertyJoins_.find(from);
  if (target == nullptr || source == nullptr || !target->propertyJoin || !source->propertyJoin) return false;
  // The target now accepts rows of either property: joins of 26384 and 26385 become one with an IN
  // list of both. Whether that keeps the meaning of the query is decided by areJoinsMergeable, not
  // checked here.
  target->propIds.insert(source->propIds.begin(), source->propIds.end());
  // A single-valued target takes over the multi-valued tag of the source. The retag replaces the
  // record, so the pointer has to be fetched again.
  if (!isMultiValued(target->tag) && isMultiValued(source->tag)) {
    propertyJoins_.retag(into, source->tag);
    target = propertyJoins_.find(into);
  }
  rebuildPropertyCondition(*target);
  // The source stays findable but is no longer rendered or bound. Conditions that still name its
  // alias must be renamed to the target's, or the SQL would refer to a table that is not in the
  // FROM clause.
  propertyJoins_.find(from)->suppressed = true;
  return true;
}

// Hands a property or child join to another joiner, as for a nested select, where it lands in the
// same kind of set. A null target, this joiner itself or an unknown alias changes nothing.
void SqlTableJoiner::moveJoin(const std::string& alias, const JoinerPtr& target) {
  if (!target || target.get() == this) return;
  JoinSet* source = &propertyJoins_;
  JoinSet* destination = &target->propertyJoins_;
  JoinedTable* found = source->find(alias);
  if (found == nullptr) {
    source = &childJoins_;
    destination = &target->childJoins_;
    found = source->find(alias);
  }
  if (found == nullptr) return;
  JoinedTable join = *found;
  const std::string oldFrom = join.fromAlias;
  join.fromAlias = target->alias_;
  // The ON condition names the old main table. It is renamed in place, so o.object_version becomes
  // o002.object_version while the join keeps its own alias.
  if (join.condition)
    join.condition->renameAliases({{oldFrom, join.fromAlias}});
  else
    rebuildPropertyCondition(join);
  destination->insert(std::move(join));
  source->erase(alias);
  // A child table's own joins go along with it.
  const auto child = std::find_if(childJoiners_.begin(), childJoiners_.end(),
                                  [&](const JoinerPtr& joiner) { return joiner->getAlias() == alias; });
  if (child != childJoiners_.end()) {
    target->childJoiners_.push_back(*child);
    target->parentMap_[alias] = target->alias_;
    childJoiners_.erase(child);
    parentMap_.erase(alias);
  }
}

// The result tells whether the alias is known, not whether the call changed anything: a join that
// is already suppressed gives true again.
bool SqlTableJoiner::suppressJoin(const std::string& alias) {
  JoinedTable* join = propertyJoins_.find(alias);
  if (join == nullptr) join = childJoins_.find(alias);
  if (join == nullptr) return false;
  join->suppressed = true;
  return true;
}

// Tells whether the second join may be folded into the first so that one join reads both
// properties. The check is not symmetric: the first may already hold several ids, the second must
// still read one.
bool SqlTableJoiner::areJoinsMergeable(const std::string& alias, const std::string& other) const {
  const JoinedTable* j = propertyJoins_.find(alias);
  const JoinedTable* k = propertyJoins_.find(other);
  if (j == nullptr || k == nullptr || !j->propertyJoin) return false;
  if (j->mvIndex != k->mvIndex || baseType(j->tag) != baseType(k->tag)) return false;
  // Single-valued and multi-valued joins mix only for text, because the condition of other types
  // tests for one exact type.
  if (isMultiValued(j->tag) != isMultiValued(k->tag)) return wholeValue(*k) && baseType(j->tag) == PT_UNICODE;
  // Without a fixed index the properties must differ; joins of the same property are the business
  // of areJoinsEqual. With an index, the second join must come down to one value.
  if (j->mvIndex < 0) return PROP_ID(j->tag) != PROP_ID(k->tag) && wholeValue(*k);
  return singleValued(*k);
}

// Tells whether two joins find the same rows. For property joins the fields behind the condition
// are compared and not its text, which contains the join's own alias and would differ between p000
// and p001.
bool SqlTableJoiner::areJoinsEqual(const std::string& alias, const std::string& other) const {
  const JoinedTable* j = propertyJoins_.find(alias);
  const JoinedTable* k = propertyJoins_.find(other);
  if (j == nullptr || k == nullptr) return false;
  if (j->propertyJoin != k->propertyJoin || j->tableName != k->tableName || j->fromAlias != k->fromAlias) return false;
  if (!j->propertyJoin) return j->condition == k->condition || j->condition->equals(*k->condition);
  return j->mvIndex == k->mvIndex && PROP_TYPE(j->tag) == PROP_TYPE(k->tag) && j->propIds == k->propIds;
}

// The main table counts as single-valued, having one row per object. Unknown aliases and child
// tables give false, as does a join merged from several properties.
bool SqlTableJoiner::isSingleValuedAlias(const std::string& alias) const {
  if (alias == alias_) return true;
  const JoinedTable* join = propertyJoins_.find(alias);
  return join != nullptr && singleValued(*join);
}

// Looks among property and child joins; the alias of the main table is not a join and gives false
// here.
bool SqlTableJoiner::hasActiveJoin(const std::string& alias) const {
  const JoinedTable* join = propertyJoins_.find(alias);
  if (join == nullptr) join = childJoins_.find(alias);
  return join != nullptr && !join->suppressed;
}

// Mirrors the branches of addJoinByProperty: true for ids that are neither a text column of the
// main row nor kept in the sid table. The two must change together.
bool SqlTableJoiner::isPropertyTableTag(ULONG tag) {
  const ULONG id = PROP_ID(tag);
  return !ObjectColumnCatalog::isTextColumn(id) && id != kSidPropertyId;
}

// Suppressed joins are returned as well, so callers have to look at the flag. The pointer leads
// into the set and ends with a retag or move of that join.
const SqlTableJoiner::JoinedTable* SqlTableJoiner::findPropertyJoin(const std::string& alias) const {
  return propertyJoins_.find(alias);
}

const SqlTableJoiner::JoinedTable* SqlTableJoiner::findChildJoin(const std::string& alias) const {
  return childJoins_.find(alias);
}
