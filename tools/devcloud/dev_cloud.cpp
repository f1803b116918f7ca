#include "tools/devcloud/dev_cloud.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/auto_update/md5.h"
#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/one_time_code.h"

namespace z7::devcloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One line of the cloud's own log on the standard error, stamped to the millisecond.
template <typename... Args>
void Say(fmt::format_string<Args...> format, Args&&... args) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  fmt::print(stderr, "{:%H:%M:%S}.{:03} {}\n", second, (now - second).count(),
             fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
}

// The word a device receives for its status: an approved device hears "updated", a removed
// one "console-removed", which makes it hand the PC back and wipe its stores.
std::string_view WireStatus(DeviceState state) {
  switch (state) {
    case DeviceState::kApproved:
      return "updated";
    case DeviceState::kRemoved:
      return "console-removed";
    case DeviceState::kStaged:
    case DeviceState::kRestricted:
      break;
  }
  // Staged and restricted have no word of their own on the wire and go out under the registry's
  // name for them. The switch has no default, so a compiler can warn when a state is added and not
  // handled here.
  return StateName(state);
}

// Wraps a body in the form both directions use. For an approved device the status answer is
// {"channel":"deviceStatus","data":{"status":"updated"}}; ordered_json keeps the keys in the order
// written.
std::string Envelope(std::string_view channel, const ordered_json& body) {
  return ordered_json{{"channel", channel}, {"data", body}}.dump();
}

// What an administrator's action leads to: the state to store and the word to send to the device.
struct ActionEffect {
  DeviceState state;
  std::string_view notice;  // the "notifyDevice" action that makes the device reconnect
};
// The result depends on the action alone, not on the state before. Approve and unrestrict both end
// in kApproved and differ only in the notice the device hears.
ActionEffect EffectOf(DeviceAction action) {
  switch (action) {
    case DeviceAction::kApprove:
      return {DeviceState::kApproved, "approve"};
    case DeviceAction::kRestrict:
      return {DeviceState::kRestricted, "restrict"};
    case DeviceAction::kUnrestrict:
      return {DeviceState::kApproved, "unrestrict"};
    case DeviceAction::kRemove:
      break;
  }
  // Removal is returned after the switch so that every path yields a value.
  return {DeviceState::kRemoved, "remove"};
}

}  // namespace

// Parses without exceptions: text that is not JSON gives a discarded value, which is no object and
// so ends as an empty identifier. {"uuid":"ab"} gives "ab", while {"uuid":42} and {} give "".
std::string DeviceIdOf(const std::string& client_info) {
  const json info = json::parse(client_info, nullptr, false);
  if (!info.is_object() || !info.contains("uuid") || !info.at("uuid").is_string()) return "";
  return info.at("uuid").get<std::string>();
}

// Leaves server_ null. Start sets it, and port() depends on that, so an object must not be handed
// out before the server exists.
DevCloud::DevCloud(Directory directory, DeviceRegistry registry)
    : directory_(std::move(directory)), registry_(std::move(registry)) {}

DevCloud::~DevCloud() { server_.reset(); }

base::Result<std::unique_ptr<DevCloud>> DevCloud::Start(Directory directory, const DevCloudOptions& options) {
  auto registry = DeviceRegistry::Open(options.state_folder, directory.tenant());
  if (!registry) return base::Unexpected(registry.error());
  std::unique_ptr<DevCloud> cloud(new DevCloud(std::move(directory), std::move(*registry)));
  DevCloud* self = cloud.get();
  cloud->maxHandshakesPerSecond_ = options.max_handshakes_per_second;
  cloud->busyRetryAfter_ = options.busy_retry_after;
  try {
    cloud->server_ = std::make_unique<cloud::DeviceServer>(
        options.tls, options.listen_address, options.port,
        cloud::DeviceServerCallbacks{
            .shed = [self] { return self->Shed(); },
            .admit = [self](const cloud::SignedUpgrade& upgrade) { return self->Admit(upgrade); },
            .refused = {},
            .opened = [self](std::shared_ptr<cloud::DeviceLink> link) { self->Opened(std::move(link)); },
            .frame = [self](const std::shared_ptr<cloud::DeviceLink>& link,
                            std::string frame) { return self->Frame(link, frame); },
            .closed = [self](const std::shared_ptr<cloud::DeviceLink>& link) { self->Closed(link); },
            .pong = {},
            .download = [self](std::string_view target) -> std::optional<std::string> {
              std::lock_guard guard(self->mu_);
              const auto it = self->packages_.find(target);
              if (it == self->packages_.end()) return std::nullopt;
              Say("served {}", target);
              return it->second;
            },
        },
        options.handshake_timeout);
  } catch (const std::exception& e) {
    return base::Unexpected(
        base::Errorf("cannot serve devices on {} port {} ({})", options.listen_address, options.port, e.what()));
  }
  return cloud;
}

// Needs no lock, since server_ is not replaced after Start. With port 0 in the options this is how
// a caller learns which port was chosen.
std::uint16_t DevCloud::port() const { return server_->port(); }

std::string DevCloud::tenant() const {
  std::lock_guard guard(mu_);
  return directory_.tenant();
}

std::optional<std::chrono::seconds> DevCloud::Shed() {
  if (maxHandshakesPerSecond_ <= 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(mu_);
  if (now - secondStart_ >= std::chrono::seconds(1)) {
    if (shed_ > 0)
      Say("turned away {} device(s) in the last second (over {} upgrades a second)", shed_, maxHandshakesPerSecond_);
    secondStart_ = now;
    handshakesThisSecond_ = 0;
    shed_ = 0;
  }
  if (++handshakesThisSecond_ <= maxHandshakesPerSecond_) return std::nullopt;
  ++shed_;
  return busyRetryAfter_;
}

// Decides whether a device may connect. The claimed identifier selects the enrolled record, and
// the public key in that record must then verify the signature, so a known identifier alone is not
// enough. The first check that fails gives the reason, which goes to the log only. The device's
// state is not looked at: a staged device must be able to connect to learn that it is staged.
bool DevCloud::Admit(const cloud::SignedUpgrade& upgrade) {
  const json info = json::parse(upgrade.client_info(), nullptr, false);
  const std::string id = DeviceIdOf(upgrade.client_info());
  std::lock_guard guard(mu_);
  const Device* device = registry_.Find(id);
  const char* refusal = nullptr;
  if (device == nullptr) {
    refusal = "is not enrolled";
  } else if (info.value("tenant", "") != directory_.tenant() || info.value("role", "") != "device") {
    refusal = "named another tenant or role";
  } else if (!upgrade.SignedBy(device->enrolment.public_key_pem)) {
    refusal = "did not sign with its enrolled key";
  }
  if (refusal != nullptr) Say("refused device '{}': it {}", id, refusal);
  return refusal == nullptr;
}

void DevCloud::Opened(std::shared_ptr<cloud::DeviceLink> link) {
  const std::string id = DeviceIdOf(link->client_info());
  std::shared_ptr<cloud::DeviceLink> previous;
  {
    std::lock_guard guard(mu_);
    if (Device* device = registry_.Find(id)) {
      device->last_seen = UnixSeconds();
      Say("device {} ({}) connected, status {}", id, device->enrolment.hostname, StateName(device->state));
    }
    // The newest connection of a device wins. For a first connection the map creates an empty
    // entry, so previous is null and nothing is closed.
    previous = std::exchange(connected_[id], link);
  }
  // Closed takes mu_ too, and the mutex is not recursive, so the old link is closed only after the
  // block above has released it.
  if (previous) previous->Close();
}

void DevCloud::Closed(const std::shared_ptr<cloud::DeviceLink>& link) {
  const std::string id = DeviceIdOf(link->client_info());
  std::lock_guard guard(mu_);
  // The link is compared as well as the identifier. When link B has replaced link A, the late
  // close of A finds B in the map and must leave it there, or the device would count as
  // disconnected while B is open.
  if (auto it = connected_.find(id); it != connected_.end() && it->second == link) {
    connected_.erase(it);
    Say("device {} disconnected", id);
  }
}

bool DevCloud::Frame(const std::shared_ptr<cloud::DeviceLink>& link, const std::string& frame) {
  const std::string id = DeviceIdOf(link->client_info());
  const json message = json::parse(frame, nullptr, false);
  if (!message.is_object() || !message.contains("channel") || !message.at("channel").is_string()) {
    Say("device {} sent a frame that is no message; ignored", id);
    return true;
  }
  std::string answer;
  {
    std::lock_guard guard(mu_);
    Device* device = registry_.Find(id);
    if (device == nullptr) return false;  // enrolled again under another key meanwhile
    // A message without "data" is handled with a null value. The answer is only built under the
    // lock; it is sent after the lock is released.
    answer = Handle(*device, message.at("channel").get<std::string>(), message.value("data", json()));
  }
  if (!answer.empty()) link->Send(std::move(answer), true);
  return true;
}

// Requests (deviceMetaKey, deviceStatus, user) return their answer at once and change nothing in
// the registry. Reports (systemInfo, systemStatus, log, deviceLog) are stored in the device and
// run on to the shared save at the end, with no answer. A log or deviceLog message of the wrong
// shape lands in the last branch and is not saved.
std::string DevCloud::Handle(Device& device, const std::string& channel, const json& data) {
  const std::string& id = device.enrolment.device_id;
  if (channel == "deviceMetaKey") {
    // The master key leaves the cloud only encrypted under the device's key2, which came with its
    // enrolment; Base64 then makes the bytes fit into JSON.
    auto sealed = crypto::Encrypt(device.master_key, device.enrolment.key2);
    if (!sealed) {
      Say("cannot seal the master key for {} ({})", id, sealed.error().message());
      return "";
    }
    Say("device {} asked for its master key: sent, sealed with its key2", id);
    return Envelope(channel, {{"key", base::Base64Encode(*sealed)}});
  }
  if (channel == "deviceStatus") {
    Say("device {} asked for its status: {}", id, StateName(device.state));
    return Envelope(channel, {{"status", WireStatus(device.state)}});
  }
  if (channel == "user") {
    auto reply = directory_.Answer(data, device.state == DeviceState::kApproved);
    if (!reply) {
      Say("device {} sent a user request the directory cannot read ({})", id, reply.error().message());
      return "";
    }
    std::vector<std::string> found;
    for (const auto& user : (*reply)["users"]) found.push_back(user["username"].get<std::string>());
    Say("device {} looked up {} user(s) by {}: found [{}], not found [{}], forbidden [{}]", id, data["users"].size(),
        (*reply)["idType"].get<std::string>(), fmt::join(found, ", "), fmt::join((*reply)["notFound"], ", "),
        fmt::join((*reply)["forbidden"], ", "));
    return Envelope(channel, *reply);
  }
  if (channel == "systemInfo") {
    device.system_info = data;
    Say("device {} reported its system information ({}, {})", id, data.value("hostname", "?"), data.value("os", "?"));
  } else if (channel == "systemStatus") {
    device.system_status = data;
  } else if (channel == "log" && data.is_array()) {
    for (const auto& activity : data) {
      Say("device {} activity: {}", id, activity.value("event", activity.dump()));
      device.activities.push_back(activity);
      // Activities are added one at a time, so dropping one from the front is enough to keep the
      // newest kKeptActivities.
      if (device.activities.size() > kKeptActivities) device.activities.pop_front();
    }
  } else if (channel == "deviceLog" && data.is_object() && data.value("file", json()).is_string() &&
             data.value("logs", json()).is_array()) {
    std::vector<std::string> lines;
    // A line that is not a string is kept as its JSON text, so 42 becomes "42". The finished list
    // replaces an earlier extract of the same file.
    for (const auto& line : data.at("logs")) lines.push_back(line.is_string() ? line.get<std::string>() : line.dump());
    device.log_extracts[data.at("file").get<std::string>()] = std::move(lines);
    Say("device {} sent an extract of {}", id, data.at("file").get<std::string>());
  } else {
    Say("device {} sent a message on unknown channel '{}'; ignored", id, channel);
    return "";
  }
  // A failed save is logged and the report stays in memory; the device is not told.
  if (auto saved = registry_.Save(); !saved) Say("cannot keep the report of {} ({})", id, saved.error().message());
  return "";
}

base::Result<tools::RandomKeyRecord> DevCloud::Enrol(const tools::EnrolmentRecord& record, bool replace) {
  std::shared_ptr<cloud::DeviceLink> stale;  // a connection under the identity replaced
  base::Result<tools::RandomKeyRecord> answer;
  {
    std::lock_guard guard(mu_);
    const Device* before = registry_.Find(record.device_id);
    // Copied before the call below, because the registry may overwrite the record that the pointer
    // refers to.
    const std::string old_key = before != nullptr ? before->enrolment.public_key_pem : "";
    auto enrolled = registry_.Enrol(record, replace);
    if (!enrolled) return base::Unexpected(enrolled.error());
    Say("device {} ({}) enrolled, status {}", record.device_id, record.hostname, StateName((*enrolled)->state));
    // Enrolling again with the same key leaves a live connection alone. With a new key the open
    // link was admitted under the old one and has to go.
    if (!old_key.empty() && old_key != record.public_key_pem) {
      if (auto it = connected_.find(record.device_id); it != connected_.end()) stale = it->second;
    }
    answer = registry_.RandomKeyFor(record.device_id);
  }
  if (stale) stale->Close();
  return answer;
}

base::Result<void> DevCloud::Apply(const std::string& device_id, DeviceAction action) {
  const ActionEffect effect = EffectOf(action);
  std::shared_ptr<cloud::DeviceLink> link;
  {
    std::lock_guard guard(mu_);
    Device* device = registry_.Find(device_id);
    if (device == nullptr) return base::Unexpected(base::Errorf("no device {} is enrolled", device_id));
    const DeviceState before = device->state;
    device->state = effect.state;
    // The new state counts only once it is on disk. If the save fails the old state is put back,
    // so memory and file agree and the device is not notified.
    if (auto saved = registry_.Save(); !saved) {
      device->state = before;
      return base::Unexpected(saved.error());
    }
    Say("device {}: {} -> {}", device_id, StateName(before), StateName(effect.state));
    if (auto it = connected_.find(device_id); it != connected_.end()) link = it->second;
  }
  // A device that is not connected is no error here: it gets the new state when it next connects
  // and asks for its status.
  if (link) link->Send(Envelope("notifyDevice", {{"action", effect.notice}}), true);
  return {};
}

base::Result<void> DevCloud::Push(const std::string& device_id, const std::string& channel, const ordered_json& body) {
  std::shared_ptr<cloud::DeviceLink> link;
  {
    std::lock_guard guard(mu_);
    if (registry_.Find(device_id) == nullptr)
      return base::Unexpected(base::Errorf("no device {} is enrolled", device_id));
    if (auto it = connected_.find(device_id); it != connected_.end()) link = it->second;
  }
  if (!link) return base::Unexpected(base::Errorf("device {} is not connected", device_id));
  // The callback shares ownership of the promise, so it lives as long as the callback may still
  // set it.
  auto done = std::make_shared<std::promise<bool>>();
  auto written = done->get_future();
  link->Send(Envelope(channel, body), true, [done](bool ok) { done->set_value(ok); });
  // Blocks until the link reports the outcome of the write. The lock is already released, since
  // Frame and Closed need it in the meantime.
  if (!written.get())
    return base::Unexpected(base::Errorf("device {} went away before the message was sent", device_id));
  Say("sent {} to device {}: {}", channel, device_id, body.dump());
  return {};
}

base::Result<PackageOffer> DevCloud::OfferPackage(const std::string& device_id, const std::string& build_number,
                                                  const std::string& package_path, const std::string& host) {
  auto bytes = base::ReadWholeFile(package_path);
  if (!bytes) return base::Unexpected(base::Errorf("cannot read the package ({})", bytes.error()));
  auto checksum = auto_update::getMd5(package_path);
  if (!checksum) return base::Unexpected(checksum.error());
  // Only the file name enters the path: /srv/builds/agent.deb is served as /packages/agent.deb. A
  // second package with the same file name takes the place of the first.
  const std::string target = "/packages/" + std::filesystem::path(package_path).filename().string();
  {
    std::lock_guard guard(mu_);
    // Stored before the device is told, so that it can download at once. The lock ends with this
    // block because Push takes it again. If the push fails, the package stays available.
    packages_[target] = std::move(*bytes);
  }
  PackageOffer offer{fmt::format("https://{}:{}{}", host, port(), target), *checksum};
  auto pushed = Push(device_id, "deviceUpgrade",
                     ordered_json{{"build_number", build_number}, {"url", offer.url}, {"checksum", offer.checksum}});
  if (!pushed) return base::Unexpected(pushed.error());
  return offer;
}

base::Result<int> DevCloud::ChangeUser(const std::string& username, const json& fields) {
  std::vector<std::shared_ptr<cloud::DeviceLink>> told;
  ordered_json event;
  {
    std::lock_guard guard(mu_);
    auto changed = directory_.Change(username, fields);
    if (!changed) return base::Unexpected(changed.error());
    event = {{"id", (*changed)["id"]},
             {"username", (*changed)["username"]},
             {"event", "updated"},
             {"meta", ""},
             {"version", (*changed)["version"]}};
    // The links are collected under the lock and used after it. Staged and restricted devices are
    // passed over, and the number returned counts the links written to, not confirmed deliveries.
    for (const auto& [id, link] : connected_) {
      const Device* device = registry_.Find(id);
      if (device != nullptr && device->state == DeviceState::kApproved) told.push_back(link);
    }
    Say("user {} changed (version {}); telling {} device(s)", username, (*changed)["version"].get<std::int64_t>(),
        told.size());
  }
  for (const auto& link : told) link->Send(Envelope("userChangedEvent", event), true);
  return static_cast<int>(told.size());
}

std::vector<DeviceView> DevCloud::Devices() const {
  std::lock_guard guard(mu_);
  std::vector<DeviceView> views;
  for (const auto& [id, device] : registry_.devices()) {
    DeviceView view{device, connected_.contains(id)};
    // The view is a copy, so clearing the secrets leaves the registry untouched. A new secret
    // field in Device has to be cleared here too.
    view.device.master_key.clear();
    view.device.random_key.clear();
    view.device.enrolment.key2.clear();
    views.push_back(std::move(view));
  }
  return views;
}

base::Result<nlohmann::ordered_json> DevCloud::CurrentCode(const std::string& username) const {
  std::lock_guard guard(mu_);
  for (const ordered_json& user : directory_.records()) {
    if (user.value("username", "") != username) continue;
    auto key = crypto::ParseOneTimeKey(user.value("totpKey", ""));
    if (!key) return base::Unexpected(base::Errorf("user {} has no usable one-time key ({})", username, key.error()));
    const auto now = std::chrono::system_clock::now();
    const std::int64_t step = crypto::StepAt(*key, now);
    const auto step_ends = std::chrono::system_clock::time_point(key->period * (step + 1));
    return ordered_json{{"username", username},
                        {"code", crypto::CodeOfStep(*key, step)},
                        {"seconds_left", std::chrono::ceil<std::chrono::seconds>(step_ends - now).count()}};
  }
  return base::Unexpected(base::Errorf("no directory user {}", username));
}

std::vector<nlohmann::ordered_json> DevCloud::Users() const {
  std::lock_guard guard(mu_);
  return directory_.records();
}

}  // namespace z7::devcloud
