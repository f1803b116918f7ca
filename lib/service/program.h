// The service object: Start runs the start-up sequence on a thread of its own, which then
// starts the worker threads; Stop fires the abort signal and waits a bounded time for them.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/base/wait_group.h"
#include "lib/service/service_host.h"

namespace z7::service {

inline constexpr std::chrono::seconds kStopTimeout{5};

// The bodies the worker threads run; each returns once the service abort signal has fired.
struct WorkerBodies {
  void (*pipe)();
  void (*cloud)();
  void (*sync)();
};
WorkerBodies DefaultWorkerBodies();

class Program : public Service {
 public:
  explicit Program(WorkerBodies bodies = DefaultWorkerBodies()) : bodies_(bodies) {}
  // A program whose threads were abandoned (JoinIfFinished false) must not be destroyed:
  // those threads still use it. The process ends instead.
  ~Program() override;

  // Starts the start-up sequence and returns at once.
  base::Result<void> Start() override;
  // Fires the abort signal, waits up to 5 seconds for the worker threads, writes the stop
  // banner and leaves reboot_needed as init. Always succeeds.
  base::Result<void> Stop() override;

  // After Stop: joins every thread when the start-up sequence and the workers have all ended
  // and returns true; returns false (joining nothing) when some are still running, in which
  // case the process must end without waiting for them.
  bool JoinIfFinished();

 private:
  void run();
  void StartWorker(const char* name, void (*body)());

  const WorkerBodies bodies_;
  base::WaitGroup workers_;  // the service wait group
  base::Signal run_finished_;
  std::thread run_thread_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace z7::service
