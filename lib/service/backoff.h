// The back-off between attempts that keep failing: the cloud connection's and the hand-back's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/signal.h"

namespace z7::service {

// The wait before an attempt after `fail_count` failures in a row, in whole back-off units of a
// second: 0, 1, 3, 7, then 10 for every further failure. The centre of each wait.
int BackoffUnits(int fail_count);

// How the waits of a back-off spread around their centres, so that a fleet of agents that lost
// their cloud in the same second do not all come back in one second.
struct BackoffSpread {
  // The first attempt after a session that was live waits a random time up to this.
  std::chrono::milliseconds afterLive{0};
  // Every later wait falls this share of its centre either side of it (0.4: 60% to 140%).
  double around = 0;
};
// The waits exactly at their centres.
inline constexpr BackoffSpread kNoSpread{};
// The cloud connection's: a fleet that loses its cloud comes back over ten seconds and more.
inline constexpr BackoffSpread kFleetSpread{std::chrono::seconds(10), 0.4};
// The longest wait that a cloud asking to be left alone (Retry-After) is granted.
inline constexpr std::chrono::minutes kLongestAskedWait{10};

// Random numbers in [0, 1); each back-off draws from its own.
using UnitDraws = std::function<double()>;
// Draws seeded from the system's random source.
UnitDraws RandomDraws();

// A wait as the log shows it: "0s", "1.5s", "612.25s".
std::string FormatWait(std::chrono::milliseconds wait);

// The back-off of one kind of attempt: it keeps its own count of failures in a row, which the
// attempts' outcomes move, and what the peer last asked for.
class Backoff {
 public:
  // Waits at their centres.
  explicit Backoff(base::Clock clock = {}) : Backoff(clock, kNoSpread, [] { return 0.5; }) {}
  Backoff(base::Clock clock, BackoffSpread spread, UnitDraws draws)
      : clock_(clock), spread_(spread), draws_(std::move(draws)) {}

  void Failed() {
    ++failures_;
    afterLive_ = false;
  }
  // The attempt led to a live session: the next attempt follows its end.
  void Succeeded() {
    failures_ = 0;
    afterLive_ = true;
  }
  // The peer asked not to be tried again before `wait` (bounded by kLongestAskedWait); the
  // failed attempt is counted by Failed as any other.
  void PeerAskedToWait(std::chrono::seconds wait);
  int failures() const { return failures_; }

  // The wait before the next attempt, drawn afresh on each call.
  std::chrono::milliseconds NextWait();
  // Waits `wait` on the clock; true when `stop` fired first.
  bool WaitOut(const base::Signal& stop, std::chrono::milliseconds wait) const { return clock_.WaitFor(stop, wait); }
  bool WaitOut(const base::Signal& stop) { return WaitOut(stop, NextWait()); }

 private:
  std::chrono::milliseconds Around(std::chrono::milliseconds centre);

  const base::Clock clock_;
  BackoffSpread spread_;
  UnitDraws draws_;
  int failures_ = 0;
  bool afterLive_ = false;
  std::optional<std::chrono::milliseconds> asked_;
};

}  // namespace z7::service
