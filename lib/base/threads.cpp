#include "lib/base/threads.h"

#include <pthread.h>

#include <system_error>

namespace z7::base {

Result<std::thread> StartThread(const char* name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  } catch (const std::system_error& e) {
    return Unexpected(Errorf("unable to start thread {}: {}", name, e.what()));
  }
}

WaitGroup& DetachedThreads() {
  static WaitGroup* detached = new WaitGroup();  // lives as long as the process
  return *detached;
}

}  // namespace z7::base
