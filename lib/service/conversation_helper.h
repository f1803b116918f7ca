// One connection attempt of the cloud thread at a time, with its back-off, and the closing
// of the connection from outside (the stopping service, the login broker).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/signal.h"
#include "lib/base/threads.h"
#include "lib/base/wait_group.h"
#include "lib/crypto/key2.h"
#include "lib/device_uuid/check.h"
#include "lib/service/backoff.h"
#include "lib/utils/config_manager.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"

namespace z7::service {

// Where the cloud thread gets its connections from.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual base::Result<websocket::ConnectionInfo> collectConnectionInfo() = 0;
  // May take as long as the handshake time-out; the caller may stop waiting for it.
  virtual base::Result<std::shared_ptr<websocket::ConnectionInterface>> GetConnection(
      const websocket::ConnectionInfo& info) = 0;
};

// The signed connection to the configured tenant, naming the device by the signature
// collected at start.
class SignedConnectionSource : public ConnectionSource {
 public:
  // The tenant and the domain are settings of `config`; `key2` opens the device private key;
  // `signature` is the one the start-up collected.
  SignedConnectionSource(utils::ConfigManager& config, const crypto::Key2Manager& key2,
                         const device_uuid::CurrentSignature& signature)
      : config_(config), key2_(key2), signature_(signature) {}

  base::Result<websocket::ConnectionInfo> collectConnectionInfo() override;
  base::Result<std::shared_ptr<websocket::ConnectionInterface>> GetConnection(
      const websocket::ConnectionInfo& info) override;

 private:
  utils::ConfigManager& config_;
  const crypto::Key2Manager& key2_;
  const device_uuid::CurrentSignature& signature_;
};

class ConversationHelper {
 public:
  // `abort` is the service's stop; `backoff` paces the attempts. A dial that the stop
  // abandons finishes on its own thread, counted in `detached` meanwhile.
  ConversationHelper(std::shared_ptr<ConnectionSource> source, websocket::Conversation& conversation,
                     const base::Signal& abort, Backoff backoff, base::WaitGroup& detached = base::DetachedThreads())
      : source_(std::move(source)),
        conversation_(conversation),
        abort_(abort),
        backoff_(std::move(backoff)),
        detached_(detached) {}

  // Waits out the back-off, dials, and arms the conversation with the new connection. Returns
  // without error, and without a connection, when the stop or `cancel` comes first. A cloud
  // that refuses the dial and asks to be left alone for a while has the next wait last as long.
  base::Result<void> ResetConnectionWithBackoff(const base::Signal& cancel);
  // Closes the connection of the current or last attempt; waits while an attempt dials.
  void Close();

  // The attempts' back-off, which the cloud thread tells of each outcome; touched by the
  // cloud thread only.
  Backoff& backoff() { return backoff_; }

 private:
  std::shared_ptr<ConnectionSource> source_;
  websocket::Conversation& conversation_;
  const base::Signal& abort_;
  Backoff backoff_;
  base::WaitGroup& detached_;
  std::mutex lock;  // held for a whole dial and for Close
  std::shared_ptr<websocket::ConnectionInterface> conn;
};

}  // namespace z7::service
