#pragma once
// The light-weight COM object template: a class lists the interfaces it answers as
// the entries of IUnknownImpl and gets QueryInterface, AddRef, Release, the reference
// count and the aggregation of inner objects.
//
// Entries:
//   I           the object derives from I;
//   Virtual<I>  the object derives from I as a virtual base, so that a separately
//               written implementation class that also derives virtually from I
//               supplies the methods;
//   QI<I>       no base: I is answered with the object converted to I, which it
//               reaches through another entry (ISequentialStream through IStream);
//   Aggreg<I>   no base: I is supplied by an aggregated inner object that the
//               constructor enters in the aggregate map (the entry only documents it).
//
// QueryInterface: a null out pointer gives E_POINTER; an interface in the aggregate map
// is asked of its inner object, whose success is returned (a failure goes on); then the
// own entries in list order; then IID_IUnknown, answered by the first entry, which is
// the object's identity; otherwise E_NOINTERFACE with a null out pointer. The count
// starts at 1, the creator's reference; the last Release deletes the object through
// its virtual destructor. The map is written only while the object is constructed and
// holds no references: the class keeps each inner IUnknown in a field of its own and
// releases it in its destructor.

#include <atomic>
#include <cstring>
#include <map>
#include <type_traits>

#include "common/ErrorLocation.h"
#include "comsupport/ExternalConnection.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Marshal.h"
#include "platform/hresults.h"

namespace iui_ {

template <class I>
struct Virtual;
template <class I>
struct QI;
template <class I>
struct Aggreg;

// The interface an entry answers, and whether the object answers it itself.
template <class E>
struct EntryTraits {
  using Interface = E;
  static constexpr bool own = true;
};
template <class I>
struct EntryTraits<Virtual<I>> {
  using Interface = I;
  static constexpr bool own = true;
};
template <class I>
struct EntryTraits<QI<I>> {
  using Interface = I;
  static constexpr bool own = true;
};
template <class I>
struct EntryTraits<Aggreg<I>> {
  using Interface = I;
  static constexpr bool own = false;
};

// What an own entry makes the object derive from.
template <class E>
struct InheritsFrom : E {};
template <class I>
struct InheritsFrom<Virtual<I>> : virtual I {};
template <class I>
struct InheritsFrom<QI<I>> {};

// The chain of own entries, one step each; the terminal step is polymorphic only for
// its destructor, through which Release deletes the object.
template <class... Entries>
class PredecessorImpl;
template <>
class PredecessorImpl<> {
 public:
  virtual ~PredecessorImpl() = default;
};
template <class E, class... Rest>
class PredecessorImpl<E, Rest...> : public InheritsFrom<E>, public PredecessorImpl<Rest...> {};
template <class I, class... Rest>
class PredecessorImpl<Aggreg<I>, Rest...> : public PredecessorImpl<Rest...> {};

template <bool>
class AggregationSupport;

// The aggregate map: interface identifier (ordered bytewise) to inner IUnknown.
template <>
class AggregationSupport<true> {
 protected:
  void enterAggregate(REFIID iid, IUnknown* inner) { aggregates_[iid] = inner; }

  // The inner object's answer for an interface in the map, E_NOINTERFACE otherwise.
  HRESULT queryAggregate(REFIID iid, void** out) const {
    const auto entry = aggregates_.find(iid);
    if (entry == aggregates_.end() || entry->second == nullptr) return E_NOINTERFACE;
    return entry->second->QueryInterface(iid, out);
  }

 private:
  struct BytewiseLess {
    bool operator()(const IID& a, const IID& b) const noexcept { return std::memcmp(&a, &b, sizeof(IID)) < 0; }
  };
  std::map<IID, IUnknown*, BytewiseLess> aggregates_;
};

template <class... Entries>
class IUnknownImplBase : public PredecessorImpl<Entries...>, protected AggregationSupport<true> {
  template <class First, class...>
  struct FirstOf {
    using type = First;
  };
  using FirstEntry = typename FirstOf<Entries...>::type;
  using Identity = typename EntryTraits<FirstEntry>::Interface;
  static_assert(EntryTraits<FirstEntry>::own && !std::is_same_v<FirstEntry, QI<Identity>>,
                "the first entry must be an interface the object derives from");

 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (SUCCEEDED(queryAggregate(iid, out))) return S_OK;
    if ((answerOwn<Entries>(iid, out) || ...)) {
      AddRef();
      return S_OK;
    }
    if (iid == IID_IUnknown) {
      *out = static_cast<Identity*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override {
    const ULONG count = --count_;
    if (count == 0) delete this;
    return count;
  }

 protected:
  IUnknownImplBase() = default;

  // Makes the free-threaded marshaler on the object's controlling IUnknown, keeps its
  // inner IUnknown in `holder` and enters it for IID_IMarshal. Failures are raised at
  // `where`, the constructing class's location.
  void aggregateFreeThreadedMarshaler(ComPtr<IUnknown>& holder, const ErrorLocation& where) {
    const ComPtr<IUnknown> controlling = controllingUnknown(where);
    const HRESULT hr = CoCreateFreeThreadedMarshaler(controlling.get(), holder.put());
    if (FAILED(hr)) where.raise(hr);
    enterAggregate(IID_IMarshal, holder.get());
  }

  // Makes an external-connection object of the kind (true: data objects, false:
  // server objects) on the object's controlling IUnknown, keeps its inner IUnknown in
  // `holder` and enters it for IID_IExternalConnection. Failures are raised at `where`.
  void aggregateExternalConnection(bool dataObjects, ComPtr<IUnknown>& holder, const ErrorLocation& where) {
    const ComPtr<IUnknown> controlling = controllingUnknown(where);
    const HRESULT hr = dataObjects ? CExternalConnection<true>::create(controlling.get(), holder.put())
                                   : CExternalConnection<false>::create(controlling.get(), holder.put());
    if (FAILED(hr)) where.raise(hr);
    enterAggregate(IID_IExternalConnection, holder.get());
  }

  // The object's own IUnknown with a reference, as the outer object of its aggregates.
  ComPtr<IUnknown> controllingUnknown(const ErrorLocation& where) {
    ComPtr<IUnknown> controlling;
    const HRESULT hr = QueryInterface(IID_IUnknown, controlling.putVoid());
    if (FAILED(hr)) where.raise(hr);
    return controlling;
  }

 private:
  template <class E>
  bool answerOwn(REFIID iid, void** out) {
    if constexpr (EntryTraits<E>::own) {
      using I = typename EntryTraits<E>::Interface;
      if (iid == iidOf<I>()) {
        *out = static_cast<I*>(this);
        return true;
      }
    }
    return false;
  }

  std::atomic<ULONG> count_{1};
};

}  // namespace iui_

template <class... Entries>
class IUnknownImpl : public iui_::IUnknownImplBase<Entries...> {
  static_assert(sizeof...(Entries) >= 1 && sizeof...(Entries) <= 8, "one to eight entries");

 protected:
  IUnknownImpl() = default;
};
