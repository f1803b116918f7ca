// The base of the test suites that run the agent executable on an approved PC against the
// test cloud: the device's secrets and the test PKI (an RSA key and a certificate chain each)
// are made once per suite and shared by its tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "test/support/agent_on_test_cloud.h"
#include "test/support/enrolled_device.h"
#include "test/support/test_keys.h"

namespace z7::testing {

class ApprovedPcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    secrets_ = new DeviceSecrets();
    pki_ = new TestPki(MakeTestPki({"localhost"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete secrets_;
    pki_ = nullptr;
    secrets_ = nullptr;
  }

  // An approved PC with these local accounts whose agent waits `login_timeout_s` for the
  // directory's answer to a sign-in.
  static std::unique_ptr<AgentOnTestCloud> MakePc(const LocalAccounts& accounts, int login_timeout_s = 5) {
    return std::make_unique<AgentOnTestCloud>(*secrets_, *pki_, accounts, login_timeout_s);
  }

  static inline DeviceSecrets* secrets_ = nullptr;
  static inline TestPki* pki_ = nullptr;
};

}  // namespace z7::testing
