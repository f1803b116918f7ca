// The agent executable on an enrolled PC that talks to the test cloud, as a gtest fixture:
// each test case has its own system root and cloud, installed by the case (Install).
#pragma once

#include <gtest/gtest.h>

#include "test/support/agent_on_test_cloud.h"
#include "test/support/enrolled_device.h"
#include "test/support/test_keys.h"

namespace z7::testing {

class AgentWithCloudTest : public ::testing::Test, public AgentOnTestCloud {
 protected:
  AgentWithCloudTest() : AgentOnTestCloud(SuiteSecrets(), SuitePki()) {}
  // An agent the case left running is killed.
  void TearDown() override;

 private:
  // Made once for the program: generating keys is slow.
  static const DeviceSecrets& SuiteSecrets();
  static const TestPki& SuitePki();
};

}  // namespace z7::testing
