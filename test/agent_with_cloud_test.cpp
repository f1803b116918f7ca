/*
 * Gives the fixture's cases one shared set of secrets and PKI, and cleans up after each.
 */
#include "test/agent_with_cloud_test.h"

namespace z7::testing {

void AgentWithCloudTest::TearDown() {
  if (agent_ && agent_->Running()) {
    EXPECT_TRUE(Kill());
  }
}

// Never deleted, so the reference stays valid until the process exits.
const DeviceSecrets& AgentWithCloudTest::SuiteSecrets() {
  static const auto* secrets = new DeviceSecrets();
  return *secrets;
}

const TestPki& AgentWithCloudTest::SuitePki() {
  static const auto* pki = new TestPki(MakeTestPki({"localhost"}));
  return *pki;
}

}  // namespace z7::testing
