#pragma once
// Copies elements of a compound file into any IStorage or IStream, through their COM
// interfaces. The source is a snapshot (Node::deepCopy) taken under the file's lock;
// its data are read in pieces under that lock, which is never held while the
// destination is called, so the destination may belong to the same file or to another.

#include <string>
#include <vector>

#include "platform/com/Storage.h"
#include "platform/storage/Document.h"

namespace compoundFile {

struct CopyFilter {
  bool streams = true;
  bool storages = true;
  std::vector<std::u16string> excluded;  // names of children left out
};

// The class and the children of `from` (as the filter lets them) into `to`: streams
// replace streams of the same name, storages are merged into existing ones.
void copyElements(Document& document, const Node& from, IStorage* to, const CopyFilter& filter);

// The bytes of `from` written to `to` from its current position.
void copyContent(Document& document, const Content& from, IStream* to);

}  // namespace compoundFile
