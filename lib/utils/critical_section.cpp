/*
 * The constructor tries to enter and records either held_ or error_, so a failure reaches the
 * caller through the object, not as an exception. Leave acts only while held_ is set, which lets
 * an early call and the destructor's call coexist.
 */
#include "lib/utils/critical_section.h"

#include <fmt/format.h>

#include "lib/utils/service_abort.h"

namespace z7::utils {

CriticalSection::CriticalSection(ISystemLock& section, std::string_view name, logger::Logger& log,
                                 std::source_location where)
    : section_(section), name_(name), log_(log), where_(where) {
  auto entered = EnterCritical(section_, kCriticalTimeout);
  if (entered) {
    held_ = true;
    return;
  }
  error_ = entered.error();
  // A service stop gets fixed text, as in "lock db.DBCritical, service aborted"; other failures
  // print the error itself.
  const std::string message = entered.error().Is(ErrServiceAborted())
                                  ? fmt::format("lock {}, service aborted", name_)
                                  : fmt::format("lock {}, {}", name_, entered.error());
  log_.Log(logger::Level::kError, where_, message);
}

void CriticalSection::Leave() {
  if (!held_) return;
  // Cleared before the attempt, so a failed unlock is logged once and not retried by the
  // destructor. error_ stays empty, so the object still tests true after leaving.
  held_ = false;
  if (auto left = LeaveCritical(section_); !left) {
    log_.Log(logger::Level::kError, where_, fmt::format("unlock {}, {}", name_, left.error()));
  }
}

}  // namespace z7::utils
