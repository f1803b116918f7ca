/*
 * Counts places per uid under one mutex, so TryTake's test and increment are a single step.
 */
#include "lib/ipc/peer_limit.h"

namespace z7::ipc {

std::optional<PerPeerLimit::Slot> PerPeerLimit::TryTake(std::uint32_t uid) {
  std::lock_guard guard(mu_);
  size_t& held = held_[uid];
  if (held >= limit_) return std::nullopt;
  ++held;
  return Slot(this, uid);
}

void PerPeerLimit::Release(std::uint32_t uid) {
  std::lock_guard guard(mu_);
  const auto found = held_.find(uid);
  // Dropping the entry at zero keeps departed peers out of the map.
  if (found != held_.end() && --found->second == 0) held_.erase(found);
}

}  // namespace z7::ipc
