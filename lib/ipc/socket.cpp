// The errors every platform's socket fails with alike.
#include "lib/ipc/socket.h"

namespace z7::ipc {

const base::Error& ErrListenerClosed() {
  static const base::Error err("listener closed");
  return err;
}

const base::Error& ErrReadDeadline() {
  static const base::Error err("read deadline passed");
  return err;
}

}  // namespace z7::ipc
