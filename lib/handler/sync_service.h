// The user synchronisation as the handlers and the worker threads call it.
#pragma once

#include "lib/base/error.h"

namespace z7::handler {

class ISyncService {
 public:
  virtual ~ISyncService() = default;
  // A full synchronisation: with the directory (sync_locally false) or from the stored
  // records only (true).
  virtual base::Result<void> SyncUser(bool sync_locally) = 0;
};

}  // namespace z7::handler
