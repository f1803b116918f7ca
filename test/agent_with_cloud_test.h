// The agent executable on an enrolled PC that talks to the test cloud, as a test fixture:
// each test case has its own system root and cloud.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/agent_process.h"
#include "test/support/enrolled_device.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"

namespace z7::testing {

// How long the service manager gives the agent to stop.
inline constexpr std::chrono::milliseconds kStopBound{5000};

class AgentWithCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The PC with the agent installed and enrolled with `status`, its service account in the
  // account files, pointing at `domain` ("host:port"; the test cloud when empty).
  void Install(std::string_view status, const std::string& domain = "");
  // Records the agent's own version as the installed one: its start adds no upgrade activity.
  void MarkOwnVersionInstalled() const;
  // A new cloud, on a port of its own, in place of the old one (whose connections end); the
  // data folder points at it.
  void ReplaceCloud();
  // The cloud answers both start-up questions, the status with `status`.
  void AnswerStartUp(std::string_view status);
  // Starts the agent; `timescale` shortens its waits (back-off, upload pace) by that factor.
  void Start(int timescale = 1);
  // SIGTERM; the exit status if the agent ended within the stop bound.
  std::optional<int> Stop();
  // SIGKILL, and waits until the process is gone.
  void Kill();

  std::string ServiceLog() const;
  bool LogSays(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // An envelope from the cloud to the device.
  bool Send(std::string_view channel, std::string_view body);
  // The body of the next frame the agent sent on `channel`, frames of other channels skipped.
  std::optional<nlohmann::json> Next(std::string_view channel,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

  static inline DeviceSecrets* secrets_;
  static inline TestPki* pki_;
  TempRoot root_;
  std::unique_ptr<TestCloud> cloud_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace z7::testing
