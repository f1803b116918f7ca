// Starting threads as error values: a thread that cannot be created (the process or the
// system is out of threads or memory) fails the work that wanted it instead of ending the
// process; and the count of detached threads that the process must not exit under.
#pragma once

#include <functional>
#include <thread>

#include "lib/base/error.h"
#include "lib/base/wait_group.h"

namespace z7::base {

// Starts `body` on a new thread named `name` (at most 15 characters are kept).
using ThreadStarter = std::function<Result<std::thread>(const char* name, std::function<void()> body)>;

Result<std::thread> StartThread(const char* name, std::function<void()> body);

// Detached threads that have not finished yet. While one is outstanding the process must end
// with _exit: exit's clean-up (static destructors, OpenSSL's handlers) would run under it.
WaitGroup& DetachedThreads();

}  // namespace z7::base
