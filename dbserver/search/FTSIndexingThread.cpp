// The indexing thread of the service. The loop that pages the cache databases into the
// index and runs the queued tasks is not built yet: the service runs without a thread,
// and its statements are sent by their callers.

#include "dbserver/search/FTSIndexingServiceImpl.h"
#include "platform/threads/Thread.h"

boost::shared_ptr<Thread> makeIndexingThread(const boost::shared_ptr<FTSIndexingServiceImpl>&) { return {}; }
