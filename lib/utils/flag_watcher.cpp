#include "lib/utils/flag_watcher.h"

namespace z7::utils {

void FlagWatcher::set(bool value, std::initializer_list<Flag> flags) {
  for (Flag flag : flags) flags_[flag].Set(value);
}

bool FlagWatcher::Get(Flag flag) const { return flags_[flag].Get(); }

bool FlagWatcher::Wait(Flag flag, bool wanted, const base::Signal* cancel, std::chrono::milliseconds timeout,
                       const base::Clock& clock) const {
  return flags_[flag].WaitFor(wanted, cancel, timeout, clock);
}

}  // namespace z7::utils
