#pragma once
// The suppliers of a table's base query. A folder class hands its strategy to
// CDbTable::create for its hierarchy, contents and associated-contents tables, a message
// for its attachment and recipient tables: the generic strategy reads
// "object_visible_view o" of one folder, the search strategy the results of a search
// folder, the sub-object strategy the attachments or recipients of one message version.
//
// The strategies themselves come with the table objects. Until they are built each
// factory answers through an installable maker; without one it raises E_NOTIMPL, so a
// table cannot be opened but nothing else is affected.

#include <boost/shared_ptr.hpp>
#include <functional>

#include "dbserver/props/ObjectReadInfo.h"

class CDbMessageParent;
struct IAppConnection;

// The table kinds.
namespace tableKind {
inline constexpr int hierarchy = 1;
inline constexpr int contents = 2;
inline constexpr int associatedContents = 3;
inline constexpr int attachments = 5;
inline constexpr int recipients = 6;
}  // namespace tableKind

class CDbTableStrategy {
 public:
  virtual ~CDbTableStrategy() = default;
  CDbTableStrategy(const CDbTableStrategy&) = delete;
  CDbTableStrategy& operator=(const CDbTableStrategy&) = delete;

 protected:
  CDbTableStrategy() = default;
};

using CDbTableStrategyPtr = boost::shared_ptr<CDbTableStrategy>;

// The strategy of one folder's hierarchy (kind 1), contents (2) or associated contents (3).
class CDbGenericTableStrategy : public CDbTableStrategy {
 public:
  using Maker = std::function<CDbTableStrategyPtr(IAppConnection* connection, const VersionedId& folder,
                                                  const VersionedId& store, int kind)>;
  static CDbTableStrategyPtr create(IAppConnection* connection, const VersionedId& folder, const VersionedId& store,
                                    int kind);
  // Answers the maker it replaces; an empty maker puts back E_NOTIMPL.
  static Maker installMaker(Maker maker);
};

// The strategy of a search folder's results.
class CDbSearchTableStrategy : public CDbTableStrategy {
 public:
  using Maker = std::function<CDbTableStrategyPtr(IAppConnection* connection, const VersionedId& folder,
                                                  const VersionedId& store)>;
  static CDbTableStrategyPtr create(IAppConnection* connection, const VersionedId& folder, const VersionedId& store);
  static Maker installMaker(Maker maker);
};

// The strategy of a message's attachments (kind 5) or recipients (6).
class CDbSubobjectTableStrategy : public CDbTableStrategy {
 public:
  using Maker = std::function<CDbTableStrategyPtr(CDbMessageParent& parent, int kind)>;
  static CDbTableStrategyPtr create(CDbMessageParent& parent, int kind);
  static Maker installMaker(Maker maker);
};
