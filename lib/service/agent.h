// The agent's parts above the stores as the start-up sequence sees them: made once the stores
// are open, they run the start-up steps that need them and the bodies of the three worker
// threads. Each body returns once the process's abort signal has fired.
#pragma once

#include <functional>
#include <memory>

#include "lib/service/process_state.h"

namespace z7::service {

class Agent {
 public:
  virtual ~Agent() = default;

  // Records that the PC is to be handed back to its local administrators and its stores
  // wiped; before the status that calls for it is stored.
  virtual void RecordHandBack() = 0;
  // Runs what the record says is still due of a hand-back (re-enabling the local
  // administrators, destroying the verifier store, deleting every user from the random-key
  // store); true when nothing is left due.
  virtual bool FinishHandBack() = 0;
  // Records an agent-upgrade activity when the stored agent version differs.
  virtual void RecordAgentUpgrade() = 0;
  // Before the first session: the master key's copy at rest opens the verifier store, so that
  // sign-ins are served from it while the cloud is away.
  virtual void RestoreOfflineSignIn() = 0;

  // The sign-in socket.
  virtual void RunPipe() = 0;
  // The cloud session.
  virtual void RunCloud() = 0;
  // Periodic user synchronisation and log reports.
  virtual void RunSync() = 0;
};

using AgentFactory = std::function<std::unique_ptr<Agent>(ProcessState&)>;

// The agent of this platform.
std::unique_ptr<Agent> MakeAgent(ProcessState& process);

}  // namespace z7::service
