#pragma once
// The process-wide full-text indexing service as every connection group holds it. The
// application server makes the one service and gives it to each group it creates;
// the group only keeps it and hands it out. The operations arrive with their callers.

class FTSIndexingService {
 public:
  virtual ~FTSIndexingService() = default;
};
