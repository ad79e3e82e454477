#include "comsupport/ThreadHop.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "comsupport/testing/ThreadHopProbe.h"

namespace {

using vesk::testing::EntryPoint;
using vesk::testing::HopAnswer;
using vesk::testing::ThreadHopProbe;

// An argument whose copy fails for want of memory, as binding it into a call would.
struct Unbindable {
  Unbindable() = default;
  Unbindable(const Unbindable&) { throw std::bad_alloc(); }
};

// A class written as the backend's COM classes are: public entry points that hop, and
// virtual AS_ implementations after them.
class Hopping {
 public:
  virtual ~Hopping() = default;

  HRESULT none() { return threadHop(this, &Hopping::AS_none); }
  HRESULT values(ULONG number, const wchar_t* text) { return threadHop(this, &Hopping::AS_values, number, text); }
  HRESULT out(ULONG* result) { return threadHop(this, &Hopping::AS_out, result); }
  HRESULT take(const Unbindable& argument) { return threadHop(this, &Hopping::AS_take, argument); }

 protected:
  virtual HRESULT AS_none() { return S_OK; }
  virtual HRESULT AS_values(ULONG, const wchar_t*) { return S_OK; }
  virtual HRESULT AS_out(ULONG* result) {
    *result = 42;
    return S_OK;
  }
  virtual HRESULT AS_take(Unbindable) { return S_OK; }
};

// The class under the probe: every implementation reports where it ran.
class ProbedHopping final : public Hopping {
 public:
  ThreadHopProbe probe;
  ULONG seenNumber = 0;
  std::wstring seenText;

 protected:
  HRESULT AS_none() override { return probe.ran("none"); }
  HRESULT AS_values(ULONG number, const wchar_t* text) override {
    seenNumber = number;
    seenText = text;
    return probe.ran("values");
  }
  HRESULT AS_out(ULONG* result) override {
    Hopping::AS_out(result);
    return probe.ran("out");
  }
  HRESULT AS_take(Unbindable) override { return probe.ran("take"); }
};

TEST(ThreadHop, EveryEntryPointRunsInlineOnProgramThreadsAndHopsFromOthers) {
  ProbedHopping object;
  ULONG result = 0;
  const std::vector<EntryPoint<Hopping>> table = {
      {"none", [](Hopping& o) { return o.none(); }},
      {"values", [](Hopping& o) { return o.values(7, L"seven"); }},
      {"out", [&result](Hopping& o) { return o.out(&result); }},
  };
  vesk::testing::expectEveryEntryPointHops<Hopping>(object, object.probe, table);
  // The arguments reached the implementation, and the out pointer the caller's memory.
  EXPECT_EQ(object.seenNumber, 7u);
  EXPECT_EQ(object.seenText, L"seven");
  EXPECT_EQ(result, 42u);
}

TEST(ThreadHop, MemoryShortageWhileBindingGivesOutOfMemoryWithoutRunningTheImplementation) {
  ProbedHopping object;
  const Unbindable argument;
  object.probe.script(HopAnswer{S_FALSE, false});
  EXPECT_EQ(object.take(argument), E_OUTOFMEMORY);
  vesk::testing::onProgramThread([&] { EXPECT_EQ(object.take(argument), E_OUTOFMEMORY); });
  EXPECT_TRUE(object.probe.runs().empty());
}

}  // namespace
