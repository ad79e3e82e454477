#pragma once
// StorageObject: IStorage on a storage element of a compound file (or on its root). A
// direct storage works on its node in the parent's tree; a transacted one works on a
// private copy that Commit copies back and Revert throws away (elements opened from the
// copy then answer STG_E_REVERTED). Commit of the root, or of any storage of a file
// whose root is direct, writes the file over its lock bytes.

#include <array>
#include <memory>

#include "platform/com/ComObject.h"
#include "platform/com/Storage.h"
#include "platform/storage/Document.h"
#include "platform/storage/StorageMode.h"

namespace compoundFile {

class StorageObject : public ComObjectRoot, public IStorage {
 public:
  static constexpr auto interfaceMap() { return std::array{comInterface<StorageObject, IStorage>()}; }

  // `base` is the storage's node in its parent's tree, or the document's root; `depth`
  // counts the storages above it.
  StorageObject(std::shared_ptr<Document> document, std::shared_ptr<Node> base, const StorageMode& mode, size_t depth,
                bool root);
  ~StorageObject();

  HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                       IStream** ppstm) override;
  HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                     IStream** ppstm) override;
  HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                        IStorage** ppstg) override;
  HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                      IStorage** ppstg) override;
  HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) override;
  HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                        DWORD grfFlags) override;
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override;
  HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) override;
  HRESULT DestroyElement(const OLECHAR* pwcsName) override;
  HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override;
  HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                          const FILETIME* pmtime) override;
  HRESULT SetClass(REFCLSID clsid) override;
  HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

 private:
  // The working node, or STG_E_REVERTED when this storage is gone.
  Node& usable() const;
  // The same, or STG_E_ACCESSDENIED for a storage opened without write access.
  Node& writable() const;
  // Enters a new child; an existing one of that name is replaced when `replace` is set
  // (STG_E_ACCESSDENIED while it is open) and refused with STG_E_FILEALREADYEXISTS
  // otherwise.
  void insertChild(Node& node, std::shared_ptr<Node> element, bool replace);
  void childrenChanged(Node& node);
  // True when `target` is a storage of this file at or below `node`.
  bool holdsStorage(const Node& node, IStorage* target) const;

  std::shared_ptr<Document> document_;
  std::unique_ptr<OpenMark> mark_;  // on the base node
  std::shared_ptr<Node> node_;      // the base node, or the transacted copy of it
  StorageMode mode_;
  size_t depth_;
  bool root_;
};

}  // namespace compoundFile
