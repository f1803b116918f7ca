// The agent: its parts above the stores wired together, the pipe thread serving the sign-in
// sockets, the cloud thread running the cloud session and the sync thread.
#pragma once

#include <memory>

#include "lib/service/agent.h"
#include "lib/service/wiring.h"
#include "lib/user/user_interface.h"
#include "lib/utils/system_lock.h"
#include "lib/utils/config_manager.h"

namespace z7::service {

class WiredAgent : public Agent {
 public:
  // Made once the start-up steps have opened the process's stores, with the account platform
  // over the system root's account files and its section in the data folder.
  explicit WiredAgent(ProcessState& process);

  void RecordHandBack() override;
  bool FinishHandBack() override;
  void RecordAgentUpgrade() override;
  void RestoreOfflineSignIn() override;

  void RunPipe() override;
  void RunCloud() override;
  void RunSync() override;

 protected:
  const base::Signal& abort() const { return wiring_.Abort(); }

 private:
  utils::ConfigManager& config_;
  std::unique_ptr<user::UserInterface> accounts_;
  utils::SystemLock accountSection_;  // orders the work on the local accounts across processes
  Wiring wiring_;
};

}  // namespace z7::service
