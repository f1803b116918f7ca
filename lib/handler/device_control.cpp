#include "lib/handler/device_control.h"

#include "lib/handler/log.h"
#include "lib/protocol/json_codec.h"

namespace z7::handler {
namespace {

// The cloud's words for an approved device, and for one an administrator removed.
constexpr std::string_view kUpdated = "updated";
constexpr std::string_view kNonUpdated = "non-updated";
constexpr std::string_view kConsoleRemoved = "console-removed";

enum ErrorCode : std::int64_t { kRemovedFromTenant = 3, kDuplicatedUuid = 4, kRestricted = 5 };

}  // namespace

void setDeviceStatusAndDoQuit(const DeviceControl& device, std::string_view status) {
  if (auto stored = device.status.Set(status); stored) {
    device.flags.set(true, {utils::kDeviceStatusReady});
  } else {
    Log().Error("SetDeviceStatus: {}", stored.error());
  }
  device.doQuit();
}

void Dummy::Handle(std::string_view) { Log().Debug("Handle Dummy"); }

void DeviceMetaKey::Handle(std::string_view body) {
  auto message = protocol::Parse<protocol::DeviceMetaKeyMessage>(body);
  if (!message) {
    Log().Error("Fail to parse device meta key: {}", message.error());
    return;
  }
  if (auto decrypted = device_.decryptMasterKey(message->Key); !decrypted) {
    Log().Error("DecryptMasterKey failed: {}", decrypted.error());
    return;
  }
  device_.flags.set(true, {utils::kMasterKeyReady});
  Log().Info("master key ready");
}

void DeviceStatus::Handle(std::string_view body) {
  auto message = protocol::Parse<protocol::DeviceStatusMessage>(body);
  if (!message) {
    Log().Error("Fail to parse device status: {}", message.error());
    return;
  }
  const std::string current = device_.status.Get();
  std::string next = message->Status;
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

void Error::Handle(std::string_view body) {
  auto message = protocol::Parse<protocol::ErrorMessage>(body);
  if (!message) {
    Log().Error("Fail to parse error: {}", message.error());
    return;
  }
  switch (message->Code) {
    case kRemovedFromTenant:
    case kDuplicatedUuid:
      device_.recordHandBack();
      setDeviceStatusAndDoQuit(device_, message->Code == kRemovedFromTenant ? utils::status::kRemoved
                                                                            : utils::status::kDeviceUuidDuplicated);
      device_.ignoreEverything();
      device_.cleanUpStores();
      device_.closeConnection();
      break;
    case kRestricted:
      setDeviceStatusAndDoQuit(device_, utils::status::kRestricted);
      break;
    default:
      Log().Warn("Unknown error code: {}", message->Code);
  }
}

void NotifyDevice::Handle(std::string_view body) {
  auto message = protocol::Parse<protocol::NotifyDeviceMessage>(body);
  if (!message) {
    Log().Error("Fail to parse notify device: {}", message.error());
    return;
  }
  const std::string& action = message->Action;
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

void GroupChange::Handle(std::string_view body) {
  if (auto message = protocol::Parse<protocol::GroupChangeMessage>(body); !message) {
    Log().Error("Fail to parse group change: {}", message.error());
    return;
  }
  if (auto synced = SyncService.SyncUser(false); !synced) Log().Error("Fail to do Sync, {}", synced.error());
}

void DeviceUpgrade::Handle(std::string_view body) {
  auto message = protocol::Parse<protocol::DeviceUpgrade>(body);
  if (!message) {
    Log().Error("Fail to parse device upgrade: {}", message.error());
    return;
  }
  const std::string build = message->BuildNumber;
  const bool queued =
      work_.Post(websocket::Lane::kUpgrade, [this, upgrade = std::move(*message)](const base::Signal& session_end) {
        if (auto updated = update_(upgrade, session_end); !updated)
          Log().Error("Failed to update, {}", updated.error());
      });
  if (!queued) Log().Warn("device upgrade to build {} dropped: the session ended", build);
}

void Command::Handle(std::string_view body) {
  if (auto message = protocol::Parse<protocol::CommandMessage>(body); !message) {
    Log().Error("Fail to parse command: {}", message.error());
  }
}

}  // namespace z7::handler
