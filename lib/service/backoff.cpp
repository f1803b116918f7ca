#include "lib/service/backoff.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace z7::service {
namespace {

constexpr int kMaxBackoffUnits = 10;

std::chrono::milliseconds Scaled(std::chrono::milliseconds period, double factor) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(period.count()) * factor));
}

}  // namespace

int BackoffUnits(int fail_count) {
  if (fail_count >= 4) return kMaxBackoffUnits;  // 2^4 - 1 is past the cap already
  // A negative count is taken as 0, which keeps the shift defined and gives no wait.
  return std::min((1 << std::max(fail_count, 0)) - 1, kMaxBackoffUnits);
}

UnitDraws RandomDraws() {
  // The engine travels inside the function, so each copy of a back-off draws on its own.
  return [engine = std::mt19937_64(std::random_device{}()),
          unit = std::uniform_real_distribution<double>(0, 1)]() mutable { return unit(engine); };
}

std::string FormatWait(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string fraction = fmt::format("{:03}", ms % 1000);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

void Backoff::PeerAskedToWait(std::chrono::seconds wait) {
  asked_ = std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), kLongestAskedWait);
}

std::chrono::milliseconds Backoff::Around(std::chrono::milliseconds centre) {
  return Scaled(centre, 1 - spread_.around + 2 * spread_.around * draws_());
}

std::chrono::milliseconds Backoff::NextWait() {
  std::chrono::milliseconds scheduled{0};
  if (failures_ > 0) {
    scheduled = Around(std::chrono::seconds(BackoffUnits(failures_)));
  } else if (afterLive_) {
    scheduled = Scaled(spread_.afterLive, draws_());
  }
  if (!asked_) return scheduled;
  // Never earlier than asked; spread above it only, and never beyond the bound.
  const auto asked =
      std::min<std::chrono::milliseconds>(Scaled(*asked_, 1 + spread_.around * draws_()), kLongestAskedWait);
  asked_.reset();
  return std::max(scheduled, asked);
}

}  // namespace z7::service
