#pragma once
// The names of the indexes of the row sets' and the table notifications' containers.

namespace rowSetIndex {
struct InOrder {};     // the order shown: the sort order, or the groups' display order
struct ByKey {};       // by instance key
struct ByCategory {};  // an aggregation group by its category value
struct ByObject {};    // the rows of one object
}  // namespace rowSetIndex
