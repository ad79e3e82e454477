#pragma once
// Helpers of the application server's tests: a COM apartment for the scope, and the
// product's settings in the test's own registry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "config/Registry/RegistrySchema.h"
#include "config/testing/RegistrySeed.h"
#include "platform/com/Apartment.h"

namespace vesk::testing {

// The calling thread in a multithreaded apartment for the scope.
class ComApartment {
 public:
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) { EXPECT_TRUE(SUCCEEDED(hr_)); }
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT hr_;
};

// An environment variable set (or, with no value, removed) for the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets a DWORD value under the product key of HKEY_CURRENT_USER.
inline void setProductDword(const std::wstring& name, DWORD value) {
  ASSERT_EQ(
      seed::value(HKEY_CURRENT_USER, RegistrySchema::instance().getProductKey(), name, REG_DWORD, seed::dword(value)),
      ERROR_SUCCESS);
}

}  // namespace vesk::testing
