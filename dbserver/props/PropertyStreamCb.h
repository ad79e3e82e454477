#pragma once
// PropertyStreamCb: the listener a property object registers on the storage of every
// property stream it hands out. Each commit that finds the content changed writes the
// whole content back through the object's setStreamProp; a failed write-back is the
// commit's answer, and the storage keeps the content changed for the next commit.
//
// It holds its property object by a shared reference, so the object lives as long as the
// storage does, even after its COM object went.
//
// The write-back takes the object's lock and the database's, and a thread holding those
// may be committing the same storage (a read of the property commits its kept streams):
// so it must run with the storage's lock left, which an explicit commit does
// (BaseStreamData::commitChanges). An auto-commit storage commits inside its write, under
// its lock (MemoryStreamData and TempFileStreamData call commitChanges within `locked`),
// and would bring the two lock orders back; no property stream is auto-commit
// (PropertyStreams.cpp makes them with createAdaptiveStream(false, ...)), and that is what
// keeps them apart. Two write-backs of one storage may run at once, each through a view
// of its own (see StreamCallbacksImpl for the view's listener).

#include <boost/shared_ptr.hpp>

#include "comsupport/IUnknownImpl.h"
#include "comsupport/StreamData.h"

class BasePropsObject;

class PropertyStreamCb : public IUnknownImpl<IStreamDataCallbacks> {
 public:
  // The listener for the tag, in out with the only reference. E_INVALIDARG raised for no
  // owner or a tag that is not PT_STRING8, PT_UNICODE or PT_BINARY.
  static void create(ULONG tag, boost::shared_ptr<BasePropsObject> owner, IStreamDataCallbacks** out);

  // The storage's content, through a fresh view, into the owner's property.
  HRESULT onCommit(IStreamData* data) override;
  void onSizeChanged(IStreamData*) override {}

 private:
  PropertyStreamCb(boost::shared_ptr<BasePropsObject> owner, ULONG tag);
  ~PropertyStreamCb() override = default;

  const boost::shared_ptr<BasePropsObject> owner_;
  const ULONG tag_;
};
