// What the test support needs of the operating system, in one place per platform.
#pragma once

#include <filesystem>
#include <string>

namespace z7::testing {

// Whether files carry POSIX permission bits; Windows keeps access in ACLs instead, and its C
// library reports every writable file as 0666.
#ifdef _WIN32
inline constexpr bool kPosixFileModes = false;
#else
inline constexpr bool kPosixFileModes = true;
#endif

// Sets or removes a variable of this process's environment.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The path of the running test program.
std::filesystem::path ProgramPath();

// The access of the memory page that holds the address, as /proc/self/maps writes it: "r--"
// read-only, "rw-" read-write (then "p" or "s" on Linux); "unmapped" when nothing is there.
std::string PagePermissions(const void* address);

// A new, empty folder in the system's temporary folder, its name starting with `prefix`.
std::filesystem::path MakeTempFolder(const std::string& prefix);

}  // namespace z7::testing
