// The configuration store: one file per key in the data folder, each read once and then
// served from memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/utils/data_folder.h"

namespace z7::utils {

class ConfigManager {
 public:
  // The configuration kept in `folder`.
  explicit ConfigManager(DataFolder folder) : folder_(std::move(folder)) {}

  // The cached value, or the whole content of the key's file (which is then cached).
  base::Result<std::string> GetConfig(const std::string& key);
  // The value as a whole decimal integer (sign allowed); the default when the key cannot be
  // read or is anything else ("3600\n" included).
  std::int64_t GetIntConfig(const std::string& key, std::int64_t default_value);
  // Writes the key's file (mode 0600); the cache takes the value only when the write worked.
  base::Result<void> SetConfig(const std::string& key, std::string_view value);

 private:
  const DataFolder folder_;
  std::mutex mu_;                             // held for the whole of each operation, file access included
  std::map<std::string, std::string> cache_;  // by key
};

}  // namespace z7::utils
