// The agent flags: the states through which the worker threads wait for one another. Each
// change wakes the threads waiting for its new value; nothing polls.
#pragma once

#include <array>
#include <chrono>
#include <initializer_list>

#include "lib/base/clock.h"
#include "lib/base/signal.h"
#include "lib/base/state_flag.h"

namespace z7::utils {

enum Flag : int {
  kVerifierStoreReady = 0,
  kMasterKeyReady = 1,
  kDeviceStatusReady = 2,
  kConnected = 3,
  // The sign-in component took the agent off the cloud ("set_connected" off): the cloud
  // thread does not dial until it puts it back on.
  kOfflineOnRequest = 4,
};

class FlagWatcher {
 public:
  // Sets every listed flag to the value.
  void set(bool value, std::initializer_list<Flag> flags);
  // False when never set.
  bool Get(Flag flag) const;
  // Waits until the flag equals `wanted` (true), or until the time-out has passed on `clock`
  // or `cancel` fires (false). A negative time-out never passes.
  bool Wait(Flag flag, bool wanted, const base::Signal* cancel, std::chrono::milliseconds timeout,
            const base::Clock& clock = base::Clock()) const;

 private:
  std::array<base::StateFlag, kOfflineOnRequest + 1> flags_;
};

}  // namespace z7::utils
