#include "lib/handler/device_control.h"

#include "lib/handler/log.h"
#include "lib/protocol/json_codec.h"

namespace z7::handler {
namespace {

// The cloud's words for an approved device, and for one an administrator removed.
constexpr std::string_view kUpdated = "updated";
// Treated like "updated": both words lead to the approved status.
constexpr std::string_view kNonUpdated = "non-updated";
constexpr std::string_view kConsoleRemoved = "console-removed";

enum ErrorCode : std::int64_t { kRemovedFromTenant = 3, kDuplicatedUuid = 4, kRestricted = 5 };

}  // namespace

// The hand-back runs even when the status could not be stored; in that case the ready flag is not
// set by this call.
void setDeviceStatusAndDoQuit(const DeviceControl& device, std::string_view status) {
  if (auto stored = device.status.Set(status); stored) {
    device.flags.set(true, {utils::kDeviceStatusReady});
  } else {
    Log().Error("SetDeviceStatus: {}", stored.error());
  }
  device.doQuit();
}

void Dummy::Handle(const protocol::Body&) { Log().Debug("Handle Dummy"); }

void DeviceMetaKey::Handle(const protocol::Body& body) {
  const auto read = protocol::Read<protocol::DeviceMetaKeyMessage>(body);
  if (!read) {
    Log().Error("Fail to parse device meta key: {}", read.error());
    return;
  }
  const protocol::DeviceMetaKeyMessage& message = **read;
  if (auto decrypted = device_.decryptMasterKey(message.Key); !decrypted) {
    Log().Error("DecryptMasterKey failed: {}", decrypted.error());
    return;
  }
  device_.flags.set(true, {utils::kMasterKeyReady});
  Log().Info("master key ready");
}

void DeviceStatus::Handle(const protocol::Body& body) {
  const auto read = protocol::Read<protocol::DeviceStatusMessage>(body);
  if (!read) {
    Log().Error("Fail to parse device status: {}", read.error());
    return;
  }
  const protocol::DeviceStatusMessage& message = **read;
  const std::string current = device_.status.Get();
  std::string next = message.Status;
  if (next == kUpdated || next == kNonUpdated) {
    if (current != utils::status::kApproved) device_.activities.AddAgentApproved();
    if (auto tracked = device_.track(); !tracked) Log().Error("quit_manager.Track failed {}", tracked.error());
    next = utils::status::kApproved;
  } else if (next == kConsoleRemoved) {
    device_.recordHandBack();
    device_.doQuit();
    device_.cleanUpStores();
    next = utils::status::kRemoved;
  }
  if (auto stored = device_.status.Set(next); !stored) {
    Log().Error("Fail to SetDeviceStatus: {}", stored.error());
    return;
  }
  if (utils::HandsBack(next)) device_.ignoreEverything();
  device_.flags.set(true, {utils::kDeviceStatusReady});
}

void Error::Handle(const protocol::Body& body) {
  const auto read = protocol::Read<protocol::ErrorMessage>(body);
  if (!read) {
    Log().Error("Fail to parse error: {}", read.error());
    return;
  }
  const protocol::ErrorMessage& message = **read;
  switch (message.Code) {
    case kRemovedFromTenant:
    case kDuplicatedUuid:
      device_.recordHandBack();
      setDeviceStatusAndDoQuit(
          device_, message.Code == kRemovedFromTenant ? utils::status::kRemoved : utils::status::kDeviceUuidDuplicated);
      device_.ignoreEverything();
      device_.cleanUpStores();
      device_.closeConnection();
      break;
    case kRestricted:
      setDeviceStatusAndDoQuit(device_, utils::status::kRestricted);
      break;
    default:
      Log().Warn("Unknown error code: {}", message.Code);
  }
}

void NotifyDevice::Handle(const protocol::Body& body) {
  const auto read = protocol::Read<protocol::NotifyDeviceMessage>(body);
  if (!read) {
    Log().Error("Fail to parse notify device: {}", read.error());
    return;
  }
  const protocol::NotifyDeviceMessage& message = **read;
  const std::string& action = message.Action;
  if (action == "remove" || action == "approve" || action == "restrict" || action == "unrestrict") {
    device_.closeConnection();
  } else if (action == "fullsync") {
    if (device_.flags.Get(utils::kVerifierStoreReady) && SyncService != nullptr) {
      if (auto synced = SyncService->SyncUser(false); !synced) Log().Error("Fail to do Sync3, {}", synced.error());
    } else {
      Log().Warn("verifier DB not ready, no fullsync");
    }
  } else {
    Log().Warn("Unknown notify action: {}", action);
  }
}

void GroupChange::Handle(const protocol::Body& body) {
  if (const auto read = protocol::Read<protocol::GroupChangeMessage>(body); !read) {
    Log().Error("Fail to parse group change: {}", read.error());
    return;
  }
  if (auto synced = SyncService.SyncUser(false); !synced) Log().Error("Fail to do Sync, {}", synced.error());
}

void DeviceUpgrade::Handle(const protocol::Body& body) {
  const auto read = protocol::Read<protocol::DeviceUpgrade>(body);
  if (!read) {
    Log().Error("Fail to parse device upgrade: {}", read.error());
    return;
  }
  const protocol::DeviceUpgrade& message = **read;
  const std::string build = message.BuildNumber;
  const bool queued = work_.Post(websocket::Lane::kUpgrade, [this, upgrade = message](const base::Signal& session_end) {
    if (auto updated = update_(upgrade, session_end); !updated) Log().Error("Failed to update, {}", updated.error());
  });
  if (!queued) Log().Warn("device upgrade to build {} dropped: the session ended", build);
}

void Command::Handle(const protocol::Body& body) {
  if (const auto read = protocol::Read<protocol::CommandMessage>(body); !read) {
    Log().Error("Fail to parse command: {}", read.error());
  }
}

}  // namespace z7::handler
