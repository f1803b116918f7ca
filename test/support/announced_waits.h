// The back-off waits an agent's log announces ("sleep 1.234s"), and whether each lies where
// the fleet's spread puts it.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "lib/service/backoff.h"

namespace z7::testing {

// In seconds, in the order of the log.
inline std::vector<double> AnnouncedWaits(const std::string& log) {
  static const std::regex kSleep(R"(msg="sleep ([0-9]+(\.[0-9]+)?)s")");
  std::vector<double> waits;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kSleep); it != std::sregex_iterator(); ++it) {
    waits.push_back(std::stod((*it)[1].str()));
  }
  return waits;
}

// Whether a wait after `failures` failures in a row lies within the fleet's spread around its
// centre (a millisecond of rounding either side).
inline bool WithinFleetSpread(double wait_s, int failures) {
  const double centre = service::BackoffUnits(failures);
  const double around = service::kFleetSpread.around * centre;
  return wait_s >= centre - around - 0.001 && wait_s <= centre + around + 0.001;
}

}  // namespace z7::testing
