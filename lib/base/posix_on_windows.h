// The few POSIX names the shared code uses, as the Windows C library spells them.
// The Windows build includes this file ahead of every C++ source (cmake/windows.cmake).
#pragma once

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// A descriptor that child processes do not inherit. Every open of the shared code asks for
// it, so it also asks for binary mode: the text mode's line-end translation would turn the
// log's CR LF into CR CR LF.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

// Flags for the special files of POSIX (FIFOs, terminals), which Windows' files never are.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

inline int fsync(int fd) { return _commit(fd); }

// Windows folders have no POSIX mode: their access is their ACL.
inline int mkdir(const char* path, mode_t) { return _mkdir(path); }

// The environment as POSIX changes it; the Windows C library has _putenv_s alone, for which an
// empty value removes the variable.
#include <stdlib.h>
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
