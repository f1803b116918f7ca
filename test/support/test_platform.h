// What the test support needs of the operating system, in one place per platform.
#pragma once

#include <filesystem>
#include <string>

namespace z7::testing {

// Sets or removes a variable of this process's environment.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The path of the running test program.
std::filesystem::path ProgramPath();

// A new, empty folder in the system's temporary folder, its name starting with `prefix`.
std::filesystem::path MakeTempFolder(const std::string& prefix);

}  // namespace z7::testing
