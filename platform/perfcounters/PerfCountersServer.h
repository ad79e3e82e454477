#pragma once
// The performance-counters server as its clients see it: its class, its interface and
// the record the interface takes. The server itself is outside the system; here a
// stand-in serves the class (PerfCountersStandIn.h), and only while it is registered.

#include "platform/com/Unknown.h"

VESK_DEFINE_IID(CLSID_VeskPerfCounters, 0x26C2668E, 0x85FC, 0x49A4, 0xA0, 0xED, 0x69, 0x78, 0xD9, 0x49, 0x05, 0xDA);
VESK_DEFINE_IID(IID_IVeskPerfCounters, 0x2BE2FAB5, 0xC7E5, 0x4FC5, 0x8B, 0xF8, 0xD1, 0x7A, 0x40, 0xFB, 0xDF, 0x57);

// The two running totals, passed by value.
struct PerformanceData {
  LONG newMessageSaves;
  LONG reportedValues;
};
static_assert(sizeof(PerformanceData) == 8);

struct IVeskPerfCounters : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IVeskPerfCounters; }

  // Takes the current totals; S_OK when accepted.
  virtual HRESULT pushPerformanceData(PerformanceData data) = 0;

 protected:
  ~IVeskPerfCounters() = default;
};
