// The agent flags: booleans by number through which the worker threads wait for one another.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <shared_mutex>

#include "lib/base/clock.h"
#include "lib/base/signal.h"

namespace z7::utils {

enum Flag : int {
  kVerifierStoreReady = 0,
  kMasterKeyReady = 1,
  kDeviceStatusReady = 2,
  kConnected = 3,
  kDisconnectedMock = 4,
};

class FlagWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};

  // Sets every listed flag to the value.
  void set(bool value, std::initializer_list<Flag> flags);
  // False when never set.
  bool Get(Flag flag) const;
  // Polls the flag every 100 ms of `clock` until it equals `wanted` (true), the time-out has
  // used up its polls or `cancel` fires (false). A negative time-out never runs out.
  bool Wait(Flag flag, bool wanted, const base::Signal* cancel, std::chrono::milliseconds timeout,
            const base::Clock& clock = base::Clock()) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<int, bool> flags_;
};

}  // namespace z7::utils
