// The agent on Linux: its parts above the stores wired together, the pipe thread serving the
// sign-in sockets, the cloud thread running the cloud session and the sync thread.
#pragma once

#include "lib/service/agent.h"
#include "lib/service/wiring.h"
#include "lib/utils/config_manager.h"

namespace z7::service {

class WiredAgent : public Agent {
 public:
  // `accounts` is the account platform, guarded across processes by `account_section`.
  WiredAgent(ProcessState& process, user::UserInterface& accounts, utils::ISystemLock& account_section)
      : config_(process.parts.config), wiring_(process, accounts, account_section) {}

  void RecordHandBack() override;
  bool FinishHandBack() override;
  void RecordAgentUpgrade() override;

  void RunPipe() override;
  void RunCloud() override;
  void RunSync() override;

 protected:
  const base::Signal& abort() const { return wiring_.Abort(); }

 private:
  utils::ConfigManager& config_;
  Wiring wiring_;
};

}  // namespace z7::service
