// The functions through which stored files are written whole and read into records.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/fd_io.h"

namespace z7::utils {

// The flags every caller of WriteFile passes: the file is written whole.
inline constexpr int kWriteWholeFile = O_WRONLY | O_CREAT | O_TRUNC;

// Whether WriteFile waits until the bytes are on stable storage.
enum class Flush { kToDisk, kLeftToTheSystem };

// Opens with the flags and mode, writes all bytes, flushes them to stable storage (unless told
// to leave that to the system, which writes them back within seconds) and closes.
base::Result<void> WriteFile(const std::string& path, std::string_view bytes, int flags, mode_t mode,
                             Flush flush = Flush::kToDisk);

// Writes the bytes whole to "<path>.new" (flushed) and moves that over `path`, so that a crash
// leaves the old file or the new one, never half of either.
base::Result<void> ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Decodes JSON text into a record that nlohmann::json can convert to.
template <typename T>
base::Result<void> ReadToStruct(std::string_view json_text, T& destination) {
  try {
    nlohmann::json::parse(json_text).get_to(destination);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error(e.what()));
  }
  return {};
}

template <typename T>
base::Result<void> ReadFileToStruct(const std::string& path, T& destination) {
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(content.error());
  return ReadToStruct(*content, destination);
}

}  // namespace z7::utils
