// Linked into dbserver's test binary: installs the object makers before the first test,
// as the programs do at start.

#include <gtest/gtest.h>

#include "dbserver/objects/ObjectMakers.h"

namespace {

class ObjectMakersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ObjectMakers::installAll(); }
};

[[maybe_unused]] ::testing::Environment* const kObjectMakers =
    ::testing::AddGlobalTestEnvironment(new ObjectMakersEnvironment);

}  // namespace
