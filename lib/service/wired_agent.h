// The agent on Linux: its parts above the stores wired together, the pipe thread serving the
// sign-in sockets, the cloud thread running the cloud session and the sync thread.
#pragma once

#include "lib/service/agent.h"
#include "lib/service/wiring.h"

namespace z7::service {

class WiredAgent : public Agent {
 public:
  explicit WiredAgent(ProcessState& process) : wiring_(process) {}

  void RecordHandBack() override;
  bool FinishHandBack() override;
  void RecordAgentUpgrade() override;

  void RunPipe() override;
  void RunCloud() override;
  void RunSync() override;

 protected:
  const base::Signal& abort() const { return wiring_.Abort(); }

 private:
  Wiring wiring_;
};

}  // namespace z7::service
