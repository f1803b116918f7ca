/*
 * Turns configuration numbers into periods and download bounds, replacing values that are too
 * small with defaults, and writes durations as log text. The configuration is read anew on each
 * call, so nothing is cached here.
 */
#include "lib/service/periods.h"

#include <fmt/format.h>

namespace z7::service {
namespace {

constexpr std::int64_t kShortestPeriod = 5;

// A missing key reads as 0 and so takes the default, as do negative values: 4 gives `otherwise`, 5
// gives 5 s.
std::chrono::seconds PeriodOf(utils::ConfigManager& config, const std::string& key, std::chrono::seconds otherwise) {
  const std::int64_t seconds = config.GetIntConfig(key, 0);
  return seconds < kShortestPeriod ? otherwise : std::chrono::seconds(seconds);
}

}  // namespace

std::chrono::seconds StatusReportPeriod(utils::ConfigManager& config) {
  return PeriodOf(config, "report_status_period", std::chrono::hours(1));
}

std::chrono::seconds UserSyncPeriod(utils::ConfigManager& config) {
  return PeriodOf(config, "2way_sync_period", std::chrono::hours(12));
}

auto_update::DownloadOptions PackageDownloadOptions(utils::ConfigManager& config, const base::Signal* stop) {
  auto_update::DownloadOptions options{.stop = stop};
  // Tested while still signed, before the conversions below, so a negative setting leaves the
  // default in place.
  if (const std::int64_t seconds = config.GetIntConfig("download_stall_seconds", 0); seconds >= 1) {
    options.stall_timeout = std::chrono::seconds(seconds);
  }
  if (const std::int64_t rate = config.GetIntConfig("download_min_rate", 0); rate >= 1) {
    options.min_average_rate = static_cast<std::uint64_t>(rate);
  }
  return options;
}

std::string DurationText(std::chrono::milliseconds duration) {
  using namespace std::chrono;
  if (duration < seconds(1)) return fmt::format("{}ms", duration.count());
  const auto h = duration_cast<hours>(duration);
  const auto m = duration_cast<minutes>(duration - h);
  const auto s = duration - h - m;
  std::string secs = fmt::format("{}", s.count() / 1000);
  // For 1050 ms the remainder 50 is padded to "050" and trimmed to "05", giving "1.05s".
  if (s.count() % 1000 != 0) {
    std::string fraction = fmt::format("{:03}", s.count() % 1000);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    secs += "." + fraction;
  }
  secs += "s";
  // Minutes are written even when zero once there are hours: 3600000 ms is "1h0m0s".
  if (h.count() > 0) return fmt::format("{}h{}m{}", h.count(), m.count(), secs);
  if (m.count() > 0) return fmt::format("{}m{}", m.count(), secs);
  return secs;
}

}  // namespace z7::service
