/*
 * Gives a fuzz process one temporary folder to act as its system root and writes input files below
 * it. The folder's path and the root object live in function-local statics, which UsePrivateRoot
 * must fill before the other functions are used. Setup and write failures abort the process.
 */
#include "fuzz/fuzz_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace z7::fuzz {

namespace {

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

std::optional<utils::SystemRoot>& System() {
  static std::optional<utils::SystemRoot> root;
  return root;
}

}  // namespace

void UsePrivateRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "z7-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path from here on.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp for the fuzz root");
    std::abort();
  }
  Root() = pattern;
  System() = utils::SystemRoot::At(pattern).value();
  setenv(utils::kSystemRootVariable, pattern.c_str(), 1);
}

// Dereferences an optional that is empty until UsePrivateRoot has run.
const utils::SystemRoot& PrivateRoot() { return *System(); }

void WriteRootFile(std::string_view relative, std::string_view bytes) {
  const std::filesystem::path path = Root() / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

}  // namespace z7::fuzz
