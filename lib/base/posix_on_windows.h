// The few POSIX descriptor names the shared code uses, as the Windows C library spells them.
// The Windows build includes this file ahead of every C++ source (cmake/windows.cmake).
#pragma once

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// A descriptor that child processes do not inherit.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

inline int fsync(int fd) { return _commit(fd); }

// Windows folders have no POSIX mode: their access is their ACL.
inline int mkdir(const char* path, mode_t) { return _mkdir(path); }
