// Where tests find the project's programs and files. The build names them relative to the build
// tree (see z7_build_path in cmake/z7.cmake), so that the compile of a test is the same in every
// clone and one compiler cache serves them all; these functions make them absolute again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace z7::testing {

// The build tree the running program belongs to: the nearest folder above the program that holds
// a CMakeCache.txt. Throws std::runtime_error when there is none.
const std::filesystem::path& BuildTree();

// A path the build gave relative to the build tree, made absolute.
std::string InBuildTree(std::string_view relative);

}  // namespace z7::testing
