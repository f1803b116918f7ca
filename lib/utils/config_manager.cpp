/*
 * Reads try the cache before the file, while writes reach the file before the cache, so a failed
 * write leaves the old cached value in use. Integer reads go through the text read and share its
 * cache.
 */
#include "lib/utils/config_manager.h"

#include "lib/logger/component_levels.h"
#include "lib/utils/files.h"

namespace z7::utils {

base::Result<std::string> ConfigManager::GetConfig(const std::string& key) {
  std::lock_guard lock(mu_);
  if (const auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
  auto value = base::ReadWholeFile(folder_.Path(key));
  // A failed read leaves no entry, so the next call tries the file again.
  if (value) cache_[key] = *value;
  return value;
}

std::int64_t ConfigManager::GetIntConfig(const std::string& key, std::int64_t default_value) {
  // mu_ must not be held here: GetConfig locks it, and std::mutex is not recursive.
  const auto value = GetConfig(key);
  long long number = 0;
  if (!value || !logger::ParseWholeInt(*value, number)) return default_value;
  return number;
}

base::Result<void> ConfigManager::SetConfig(const std::string& key, std::string_view value) {
  std::lock_guard lock(mu_);
  auto written = WriteFile(folder_.Path(key), value, kWriteWholeFile, 0600);
  if (written) cache_[key] = std::string(value);
  return written;
}

}  // namespace z7::utils
