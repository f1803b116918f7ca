// The handlers of the cloud channels that steer the device as a whole: master key, device
// status, notifications, error conditions, upgrades, group changes, commands, and the
// handler that ignores a channel.
#pragma once

#include <functional>
#include <string_view>

#include "lib/activity/activity_log.h"
#include "lib/base/error.h"
#include "lib/handler/sync_service.h"
#include "lib/protocol/messages.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/message_handler.h"
#include "lib/websocket/outbound.h"

namespace z7::handler {

// What the device-control handlers act on; lib/service wires the process-wide pieces in.
struct DeviceControl {
  utils::FlagWatcher& flags;
  utils::DeviceStatusStore& status;
  activity::ActivityLog& activities;
  // Opens the sealed master key from the cloud and keeps it.
  std::function<base::Result<void>(std::string_view sealed_base64)> decryptMasterKey;
  // Records once which accounts a later hand-back restores.
  std::function<base::Result<void>()> track;
  // Hands the PC back to its local administrators; logs its own failures.
  std::function<void()> doQuit;
  // Destroys the verifier store and empties the random-key store; logs its own failures.
  std::function<void()> cleanUpStores;
  // Closes the live cloud connection, which ends the session; the cloud thread reconnects.
  std::function<void()> closeConnection;
  // Records that a hand-back with the wipe is due, before the status calling for it is
  // stored, so that a start finishes what a stop or a crash cut short.
  std::function<void()> recordHandBack;
  // Installs the table that ignores every channel: once the device is out of the tenant,
  // nothing the lingering session receives may act.
  std::function<void()> ignoreEverything;
};

// Installs an agent package that the cloud announced; waits for the download and the start
// of the installer, which `session_end` abandons.
using SelfUpdate = std::function<base::Result<void>(const protocol::DeviceUpgrade&, const base::Signal& session_end)>;

// Stores the status (setting device-status-ready when that worked), then hands the PC back.
void setDeviceStatusAndDoQuit(const DeviceControl& device, std::string_view status);

class Dummy : public websocket::MessageHandlerInterface {
 public:
  void Handle(const protocol::Body& body) override;
};

class DeviceMetaKey : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceMetaKey(const DeviceControl& device) : device_(device) {}
  void Handle(const protocol::Body& body) override;

 private:
  const DeviceControl& device_;
};

class DeviceStatus : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceStatus(const DeviceControl& device) : device_(device) {}
  void Handle(const protocol::Body& body) override;

 private:
  const DeviceControl& device_;
};

class Error : public websocket::MessageHandlerInterface {
 public:
  explicit Error(const DeviceControl& device) : device_(device) {}
  void Handle(const protocol::Body& body) override;

 private:
  const DeviceControl& device_;
};

class NotifyDevice : public websocket::MessageHandlerInterface {
 public:
  // Without a sync service (`sync` null) "fullsync" is refused.
  NotifyDevice(const DeviceControl& device, ISyncService* sync) : device_(device), SyncService(sync) {}
  void Handle(const protocol::Body& body) override;

 private:
  const DeviceControl& device_;
  ISyncService* SyncService;
};

class GroupChange : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(ISyncService& sync) : SyncService(sync) {}
  void Handle(const protocol::Body& body) override;

 private:
  ISyncService& SyncService;
};

// Runs the upgrade on the session's upgrade lane, so that the router goes on meanwhile.
class DeviceUpgrade : public websocket::MessageHandlerInterface {
 public:
  DeviceUpgrade(SelfUpdate update, websocket::SessionWork& work) : update_(std::move(update)), work_(work) {}
  void Handle(const protocol::Body& body) override;

 private:
  const SelfUpdate update_;
  websocket::SessionWork& work_;
};

class Command : public websocket::MessageHandlerInterface {
 public:
  void Handle(const protocol::Body& body) override;
};

}  // namespace z7::handler
