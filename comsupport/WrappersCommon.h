#pragma once
// Forwarding wrappers of the storages handed to clients, and of the streams and
// enumerators those storages hand out. Each wrapper forwards every call to the object it
// wraps and adds the free-threaded marshaler, so that any apartment of the server calls
// it directly, and an external connection of the data-object kind, so that it is
// disconnected with the other data objects when its clients die. What a wrapped storage
// hands out is wrapped in turn, and that wrapper holds a reference on the wrapper that
// made it. Other interface arguments (a CopyTo destination, say) pass through unchanged.
//
// The factories return HRESULTs and never raise, so the wrappers' own methods can hand
// their failures to the caller: E_POINTER without an out pointer, E_INVALIDARG for a
// null object to wrap, E_OUTOFMEMORY when memory runs out, the failing HRESULT when the
// marshaler or the external connection cannot be made. On failure the out pointer is
// null.
//
// The wrappers hold no lock: whether the wrapped object tolerates concurrent calls is its
// own matter.

#include "comsupport/ForwardingStream.h"
#include "comsupport/IUnknownImpl.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Storage.h"

// The forwarding part: the wrapped object and the parent the wrapper keeps alive, one
// reference each; the wrapped object is released before the parent.
template <class I, class Parent>
class WrapperBase {
 public:
  WrapperBase(const WrapperBase&) = delete;
  WrapperBase& operator=(const WrapperBase&) = delete;

  // Whether the wrapper may be handed out: E_OUTOFMEMORY without a wrapped object.
  virtual HRESULT check() const { return wrapped_ ? S_OK : E_OUTOFMEMORY; }

 protected:
  WrapperBase(I* wrapped, Parent* parent) : parent_(parent), wrapped_(wrapped) {}
  virtual ~WrapperBase() = default;

  ComPtr<Parent> parent_;
  ComPtr<I> wrapped_;
};

class StorageWrapper final : public IUnknownImpl<IStorage, iui_::Aggreg<IMarshal>, iui_::Aggreg<IExternalConnection>>,
                             public WrapperBase<IStorage, IUnknown> {
 public:
  // Wraps `storage`, holding `parent` (may be null) for the wrapper's lifetime.
  static HRESULT create(IStorage* storage, IUnknown* parent, IStorage** out) noexcept;

  // Made by create. Raises the failure of the marshaler or the external connection.
  StorageWrapper(IStorage* storage, IUnknown* parent);

  // A stream, storage or enumerator that the wrapped storage gives is wrapped, with this
  // wrapper as its parent; a failure of the forwarded call is returned as it came.
  HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                       IStream** ppstm) override;
  HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                     IStream** ppstm) override;
  HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                        IStorage** ppstg) override;
  HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                      IStorage** ppstg) override;
  HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) override;

  HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) override;
  HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                        DWORD grfFlags) override;
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override;
  HRESULT DestroyElement(const OLECHAR* pwcsName) override;
  HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override;
  HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                          const FILETIME* pmtime) override;
  HRESULT SetClass(REFCLSID clsid) override;
  HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;

 private:
  ~StorageWrapper() override = default;

  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;  // released first
};

class StreamWrapper final
    : public ForwardingStream<StreamWrapper, IUnknownImpl<IStream, iui_::QI<ISequentialStream>, iui_::Aggreg<IMarshal>,
                                                          iui_::Aggreg<IExternalConnection>>>,
      public WrapperBase<IStream, IUnknown> {
 public:
  // Wraps `stream`, holding `parent` (may be null). Unless `wrapAlways`, a stream that
  // answers IImplVersion is one of the server's own free-threaded streams and is refused
  // with VESK_E_EXISTS.
  static HRESULT create(IStream* stream, IUnknown* parent, IStream** out, bool wrapAlways) noexcept;

  // Made by create. Raises the failure of the marshaler or the external connection.
  StreamWrapper(IStream* stream, IUnknown* parent, bool wrapAlways);

  // Also VESK_E_EXISTS when the stream was recognised as one of the server's own.
  HRESULT check() const override;

  // The clone is wrapped whatever it answers, with the same parent.
  HRESULT Clone(IStream** ppstm) override;

  IStream* forwardedStream() const noexcept { return wrapped_.get(); }

 private:
  ~StreamWrapper() override = default;

  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};

// The class is spelled so in the system.
class EnumSTATSTGWraper final
    : public IUnknownImpl<IEnumSTATSTG, iui_::Aggreg<IMarshal>, iui_::Aggreg<IExternalConnection>>,
      public WrapperBase<IEnumSTATSTG, IStorage> {
 public:
  // Wraps `enumerator`, holding the storage wrapper that made it.
  static HRESULT create(IEnumSTATSTG* enumerator, IStorage* parent, IEnumSTATSTG** out) noexcept;

  // Made by create. Raises the failure of the marshaler or the external connection.
  EnumSTATSTGWraper(IEnumSTATSTG* enumerator, IStorage* parent);

  HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  // The clone is wrapped with the same parent.
  HRESULT Clone(IEnumSTATSTG** ppenum) override;

 private:
  ~EnumSTATSTGWraper() override = default;

  ComPtr<IUnknown> marshaler_;
  ComPtr<IUnknown> connection_;
};
