#pragma once
// SqlTableJoiner: the FROM clause of one table query. Whoever needs a property value in
// the query asks for a join and gets the alias under which the value is read: the main
// row itself, a row of "property", the "sid" row, a child table, the parent object's row
// or the one "store" row. The joins bind their own parameters, before those of the WHERE
// condition. The optimizer merges, moves and suppresses joins through it; a suppressed
// join adds nothing to the text, its length or the parameters.
//
// Aliases come from a counter that the query owns and all its joiners share: "p" (a
// property or sid join) or "o" (an object join) followed by the counter in at least three
// lower-case hexadecimal digits; the full-text table is "t".
//
// PT_STRING8 tags are joined as PT_UNICODE (and PT_MV_STRING8 as PT_MV_UNICODE): the store
// keeps all text as UTF-16 text.
//
// Joiners are made only by their creators and held by shared pointer; one joiner belongs
// to one query being built on one thread and has no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbserver/query/SqlAstTypes.h"
#include "platform/wintypes.h"
#include "sqlclient/IStatement.h"

class SqlTableJoiner {
 public:
  // Object kinds of the rows (table kinds) the joiner knows apart.
  static constexpr std::int32_t kAttachmentKind = 5;
  static constexpr std::int32_t kRecipientKind = 6;
  // The tag of joins that read no property.
  static constexpr ULONG kNoTag = 0xFFFFFFFF;

  // One joined table.
  struct JoinedTable {
    std::string fromAlias;      // the alias the join hangs on
    bool propertyJoin = false;  // a row of "property"
    bool suppressed = false;
    std::string alias;
    std::string tableName;
    ConditionPtr condition;
    std::set<std::uint16_t> propIds;  // the property ids the join covers
    ULONG tag = kNoTag;               // without MV_INSTANCE
    LONG mvIndex = -1;                // -1: all values
    std::int32_t joinKind = 0;        // 0 LEFT, else INNER
  };

  // Kind 6 (recipients) makes a recipient joiner, any other kind a plain one. The counter
  // must outlive every joiner of the query.
  static JoinerPtr create(std::int32_t tableKind, const std::string& tableName, const std::string& alias,
                          const std::string& versionColumn, const std::string& fromText, std::uint32_t* counter);

  virtual ~SqlTableJoiner() = default;
  SqlTableJoiner(const SqlTableJoiner&) = delete;
  SqlTableJoiner& operator=(const SqlTableJoiner&) = delete;

  // Joins the table as "t" on the object version (INNER); returns the name.
  virtual std::string addJoinByTable(const std::string& tableName);
  // The alias under which the tag's value is read; mvIndex -1 for all values.
  virtual std::string addJoinByProperty(ULONG tag, LONG mvIndex);
  // The joiner of the child rows (5 attachments, 6 recipients); empty for other kinds.
  virtual JoinerPtr addJoinByChildTable(std::int32_t childKind);
  // The parent object's id, its row joined once per joiner unless the main row's
  // "parent_id" column is used.
  virtual ColumnRef getParentObjectIdAttr();

  void setUseParentIdColumn(bool use) { useParentIdColumn_ = use; }
  // The alias of the one "store" row, joined on first request.
  std::string getStoreAlias();
  const std::string& getTableName() const noexcept { return tableName_; }
  const std::string& getAlias() const noexcept { return alias_; }
  const std::string& getVersionColumn() const noexcept { return versionColumn_; }
  // A joiner of the same kind over the same table for a nested select: a new object alias
  // (a recipient joiner keeps its alias), no FROM text, the same counter.
  JoinerPtr createSubJoiner();

  std::uint32_t getJoinsTextLength() const;
  // The FROM text, the explicit joins and, last, the store row.
  void appendJoinsSql(std::string& out) const;
  // Binds the joins' parameters in the order of their text; returns the next free index.
  int bindJoinParams(SqlClient::IStatement& statement, int index) const;

  // Optimizer support. Each later join of the property joins that equals an earlier one,
  // mapped to the earlier alias.
  AliasMap getMergeableJoins() const;
  // The join of `into` takes over the ids of `from`, whose join is suppressed.
  bool mergeJoins(const std::string& into, const std::string& from);
  // Hands the join over to `target`, hung on the target's alias.
  void moveJoin(const std::string& alias, const JoinerPtr& target);
  bool suppressJoin(const std::string& alias);
  bool areJoinsMergeable(const std::string& alias, const std::string& other) const;
  bool areJoinsEqual(const std::string& alias, const std::string& other) const;
  bool isSingleValuedAlias(const std::string& alias) const;
  bool hasActiveJoin(const std::string& alias) const;

  // Whether the tag's value lives in "property" rather than the object row or "sid".
  static bool isPropertyTableTag(ULONG tag);

  // The joins, for inspection.
  const JoinedTable* findPropertyJoin(const std::string& alias) const;
  const JoinedTable* findChildJoin(const std::string& alias) const;
  const std::vector<JoinerPtr>& getChildJoiners() const noexcept { return childJoiners_; }

 protected:
  friend class SqlTableJoinerCreator;

  SqlTableJoiner(std::int32_t tableKind, std::string tableName, std::string alias, std::string versionColumn,
                 std::string fromText, std::uint32_t* counter);

  std::string newPropertyAlias();
  std::string newObjectAlias();

 private:
  // Joins unique and ordered by alias, also kept in (tag, mv index) order with equal keys
  // in the order they came, for the search of equal joins.
  class JoinSet {
   public:
    void insert(JoinedTable join);
    void erase(const std::string& alias);
    JoinedTable* find(const std::string& alias);
    const JoinedTable* find(const std::string& alias) const;
    // Re-files a join whose tag changed.
    void retag(const std::string& alias, ULONG tag);
    const std::map<std::string, JoinedTable>& byAlias() const noexcept { return byAlias_; }
    std::vector<const JoinedTable*> byTag() const;

   private:
    std::map<std::string, JoinedTable> byAlias_;
    std::multimap<std::pair<ULONG, LONG>, std::string> byTag_;
  };

  void rebuildPropertyCondition(JoinedTable& join) const;
  void appendExplicitJoins(std::string& out) const;
  void collectStoreAliases(std::vector<std::string>& aliases) const;
  std::uint64_t explicitJoinsLength() const;

  std::string tableName_;
  std::string alias_;
  std::string versionColumn_;
  JoinSet propertyJoins_;
  JoinSet childJoins_;
  AliasMap parentMap_;
  std::string fromText_;
  std::vector<JoinerPtr> childJoiners_;
  std::uint32_t* counter_;  // the query's; shared by all its joiners
  std::int32_t useParentIdColumn_ = 0;
  std::int32_t tableKind_;
  std::string storeAlias_;
};

class SqlTableJoinerCreator {
 public:
  static JoinerPtr create(std::int32_t tableKind, const std::string& tableName, const std::string& alias,
                          const std::string& versionColumn, const std::string& fromText, std::uint32_t* counter);
};
