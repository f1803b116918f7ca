// The few POSIX descriptor names the shared code uses, as the Windows C library spells them.
// The Windows build includes this file ahead of every C++ source (cmake/windows.cmake).
#pragma once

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
