#pragma once
// Small interfaces and objects for the COM tests.

#include <array>
#include <atomic>

#include "platform/com/ComObject.h"
#include "platform/com/Marshal.h"

namespace vesk::testing {

VESK_DEFINE_IID(IID_IAlpha, 0x686fa17f, 0x9d08, 0x4530, 0x8f, 0x6f, 0x50, 0x99, 0x34, 0x4a, 0x9a, 0x57);
VESK_DEFINE_IID(IID_IBeta, 0x20ec8c86, 0x853f, 0x4b3e, 0xb5, 0xb6, 0x6e, 0x5f, 0x07, 0x22, 0xe3, 0xcd);
VESK_DEFINE_IID(IID_IGamma, 0xe2873297, 0x1724, 0x4bdf, 0xae, 0xc6, 0xef, 0x12, 0x18, 0x18, 0x42, 0x44);
VESK_DEFINE_IID(IID_CThing, 0x0d3ee2d7, 0xec6d, 0x45f0, 0x85, 0x7b, 0x6d, 0x6f, 0x7f, 0xa8, 0x73, 0xc2);
VESK_DEFINE_IID(CLSID_Thing, 0xaa01488e, 0xbf54, 0x44d7, 0x88, 0xfd, 0xf0, 0xbb, 0xa5, 0x21, 0x93, 0x16);

struct IAlpha : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IAlpha; }
  virtual HRESULT alpha(int* out) = 0;

 protected:
  ~IAlpha() = default;
};

struct IBeta : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IBeta; }
  virtual HRESULT beta(int* out) = 0;

 protected:
  ~IBeta() = default;
};

// Never implemented: a QueryInterface for it must fail.
struct IGamma : IUnknown {
  static constexpr const IID& iid() noexcept { return IID_IGamma; }

 protected:
  ~IGamma() = default;
};

// Counts how often objects of a test were destroyed.
inline std::atomic<int> destroyedThings{0};

// Answers IAlpha and IBeta itself, its class identity, and IMarshal through an
// aggregated free-threaded marshaler.
class CThing : public ComObjectRoot, public IAlpha, public IBeta {
 public:
  static constexpr auto interfaceMap() {
    return std::array{comInterface<CThing, IAlpha>(), comInterface<CThing, IBeta>(),
                      comClassIdentity<CThing, IAlpha>(IID_CThing),
                      comAggregate<CThing>(IID_IMarshal, &CThing::marshaler_)};
  }

  explicit CThing(int value = 7) : value_(value) {}
  ~CThing() { ++destroyedThings; }

  HRESULT FinalConstruct() { return CoCreateFreeThreadedMarshaler(controllingUnknown(), marshaler_.put()); }
  void FinalRelease() { marshaler_.reset(); }

  HRESULT alpha(int* out) override {
    *out = value_;
    return S_OK;
  }
  HRESULT beta(int* out) override {
    *out = -value_;
    return S_OK;
  }

  int value() const noexcept { return value_; }

 private:
  int value_;
  ComPtr<IUnknown> marshaler_;
};

}  // namespace vesk::testing
