#pragma once
// The advise sink of a running search: every subscription of the search hands it to the
// notification engine, which calls it on the thread that committed the change. It only
// passes the notifications to its search, which queues them; once detached (the search
// stopped) it answers S_OK and does nothing.

#include <array>

#include "common/Lock.h"
#include "dbserver/db/IDbNotificationEngine.h"
#include "platform/com/ComObject.h"

class RunningSearch;

// The sink's own interface identifier, under which the search asks for it.
VESK_DEFINE_IID(IID_RunningSearchSink, 0xA7C35610, 0x9FDF, 0x41D4, 0x92, 0x30, 0xC4, 0x7A, 0xC0, 0xA9, 0x63, 0xC4);

class RunningSearchSink : public ComObjectRoot, public IDbAdviseSink {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<RunningSearchSink, IDbAdviseSink>(),
                      comInterface<RunningSearchSink, IDbAdviseSink>(IID_RunningSearchSink)};
  }

  void attach(RunningSearch* search) noexcept;
  void detach() noexcept;

  HRESULT OnNotify(_NOTIFICATION_ARRAY* notifications) override;

 private:
  CLock lock_;
  RunningSearch* search_ = nullptr;  // guarded by lock_; not owned
};
