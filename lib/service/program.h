// The service object: Start runs the start-up sequence on a thread of its own, which makes the
// agent once the stores are open and then starts the worker threads; Stop fires the process's
// abort signal and waits a bounded time for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/service/agent.h"
#include "lib/service/process_state.h"
#include "lib/service/service_host.h"

namespace z7::service {

inline constexpr std::chrono::seconds kStopTimeout{5};

class Program : public Service {
 public:
  // `process` outlives the program; `make_agent` builds the agent once the stores are open.
  explicit Program(ProcessState& process, AgentFactory make_agent = MakeAgent)
      : process_(process), make_agent_(std::move(make_agent)) {}
  // A program whose threads were abandoned (JoinIfFinished false) must not be destroyed:
  // those threads still use it. The process ends instead.
  ~Program() override;

  // Starts the start-up sequence and returns at once.
  base::Result<void> Start() override;
  // Fires the abort signal, waits up to 5 seconds for the worker threads, writes the stop
  // banner and leaves reboot_needed as init. Always succeeds.
  base::Result<void> Stop() override;
  // The agent asked for it (its first start, once the PC is reported).
  bool RestartWanted() const override { return process_.restart.Asked(); }

  // After Stop: joins every thread when the start-up sequence and the workers have all ended
  // and returns true; returns false (joining nothing) when some are still running, in which
  // case the process must end without waiting for them.
  bool JoinIfFinished();

 private:
  void run();
  void StartWorker(const char* name, void (Agent::*body)());

  ProcessState& process_;
  const AgentFactory make_agent_;
  std::unique_ptr<Agent> agent_;  // made and used by the start-up thread, then by the workers
  base::WaitGroup workers_;       // the service wait group
  base::Signal run_finished_;
  std::thread run_thread_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace z7::service
