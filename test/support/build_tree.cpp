/*
 * Finds the build tree by walking up from the running program, and resolves relative paths against
 * it.
 */
#include "test/support/build_tree.h"

#include <stdexcept>

#include "test/support/test_platform.h"

namespace z7::testing {
namespace {

std::filesystem::path FindBuildTree() {
  const std::filesystem::path program = ProgramPath();
  for (std::filesystem::path dir = program.parent_path();; dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt")) return dir;
    // The root is its own parent, so without this check the walk would never end.
    if (dir == dir.root_path()) break;
  }
  throw std::runtime_error("no build tree (a folder with CMakeCache.txt) above " + program.string());
}

}  // namespace

const std::filesystem::path& BuildTree() {
  // The search runs once, on the first call; if it throws, the next call searches again.
  static const std::filesystem::path tree = FindBuildTree();
  return tree;
}

std::string InBuildTree(std::string_view relative) { return (BuildTree() / relative).lexically_normal().string(); }

}  // namespace z7::testing
