// The messages exchanged with the cloud over the WebSocket connection: the envelope, every
// body, and the client-information record sent as a handshake header.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/user/context/user_ctx.h"

namespace z7::protocol {

// Every body lists its JSON keys once, in wire order, in a VisitFields overload; the JSON
// writer and the strict reader both walk that list.
template <typename S, typename T>
concept Of = std::same_as<std::remove_const_t<S>, T>;

// Bodies sent by the agent.

struct GetDeviceMetaKey {};
struct GetDeviceStatus {};
// One overload serves both empty bodies. It visits nothing, so they are written as {}, and reading
// one accepts any object and ignores its keys.
template <typename S, typename V>
requires Of<S, GetDeviceMetaKey> || Of<S, GetDeviceStatus>
void VisitFields(S&, V&) {}

// ID holds whatever the enclosing IDType says: a look-up of alice by name sends
// {"id":"alice","version":0} with idType "Username".
struct GetSingleUser {
  std::string ID;
  std::int64_t Version = 0;
};
// S is const when writing and non-const when reading, which is why the constraint strips const.
// The overload has to stay in the struct's namespace, because the codec finds it through its
// argument.
template <typename S, typename V>
requires Of<S, GetSingleUser>
void VisitFields(S& s, V& v) {
  v("id", s.ID);
  v("version", s.Version);
}

struct GetUsers {
  std::vector<GetSingleUser> Users;
  std::string IDType;  // "ID" or "Username"
};
template <typename S, typename V>
requires Of<S, GetUsers>
void VisitFields(S& s, V& v) {
  // Each element goes through the overload for GetSingleUser, so the nesting needs no code here.
  v("users", s.Users);
  v("idType", s.IDType);
}

struct SystemInfo {
  std::string Platform;
  std::string Hostname;
  std::string AgentVersion;
  std::string AgentApiVersion;
  std::string CpuBrand;
  // Reading checks the range of the field's type: 2147483648 fails the body instead of wrapping.
  std::int32_t CpuPhysicalCores = 0;
  std::int32_t CpuLogicalCores = 0;
  std::int64_t Memory = 0;
  std::string UUID;
  std::string SerialNumber;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
};
template <typename S, typename V>
requires Of<S, SystemInfo>
void VisitFields(S& s, V& v) {
  // The order of these calls is the order of the keys in the JSON, since the writer's object keeps
  // insertion order.
  v("platform", s.Platform);
  v("hostname", s.Hostname);
  v("agentVersion", s.AgentVersion);
  v("agentApiVersion", s.AgentApiVersion);
  v("cpuBrand", s.CpuBrand);
  v("cpuPhysicalCores", s.CpuPhysicalCores);
  v("cpuLogicalCores", s.CpuLogicalCores);
  v("memory", s.Memory);
  v("uuid", s.UUID);
  v("serialNumber", s.SerialNumber);
  v("os", s.OS);
  v("osVersion", s.OSVersion);
  v("arch", s.Arch);
}

struct SystemStatus {
  std::int64_t Uptime = 0;  // boot moment, seconds since the epoch
  std::int64_t StorageTotal = 0;
  std::int64_t StorageUsage = 0;
  bool DiskEncrypted = false;
  std::string PrimaryIP;
};
template <typename S, typename V>
requires Of<S, SystemStatus>
void VisitFields(S& s, V& v) {
  v("uptime", s.Uptime);
  v("storageTotal", s.StorageTotal);
  v("storageUsage", s.StorageUsage);
  // Reading takes only true, false or null; a number such as 1 fails the whole body.
  v("diskEncrypted", s.DiskEncrypted);
  v("primaryIp", s.PrimaryIP);
}

struct DeviceLogMessage {
  std::string File;
  std::vector<std::string> Logs;
};
template <typename S, typename V>
requires Of<S, DeviceLogMessage>
void VisitFields(S& s, V& v) {
  v("file", s.File);
  // An empty list is still written, as [], because the writer leaves no key out.
  v("logs", s.Logs);
}

// One element of the array sent on channel "log".
struct ActivityMessage {
  std::string Level;
  std::int64_t Timestamp = 0;  // milliseconds since the epoch
  std::string Actor;
  std::string Event;
};
template <typename S, typename V>
requires Of<S, ActivityMessage>
void VisitFields(S& s, V& v) {
  v("level", s.Level);
  v("timestamp", s.Timestamp);
  v("actor", s.Actor);
  v("event", s.Event);
}

// Bodies received by the agent.

struct DeviceMetaKeyMessage {
  std::string Key;  // Base64 of the sealed master key
};
// A missing or null key reads without error and leaves Key empty, so a successful parse does not
// prove that a key came.
template <typename S, typename V>
requires Of<S, DeviceMetaKeyMessage>
void VisitFields(S& s, V& v) { v("key", s.Key); }

// The text is taken as it comes; the reader checks that it is a string, not which status it names.
struct DeviceStatusMessage {
  std::string Status;
};
template <typename S, typename V>
requires Of<S, DeviceStatusMessage>
void VisitFields(S& s, V& v) { v("status", s.Status); }

struct NotifyDeviceMessage {
  std::string Action;
};
template <typename S, typename V>
requires Of<S, NotifyDeviceMessage>
void VisitFields(S& s, V& v) { v("action", s.Action); }

struct ErrorMessage {
  std::int64_t Code = 0;
  std::string Message;
  std::int64_t Timestamp = 0;
};
// The code must be written as an integer: 5 is read, 5.0 or "5" fails the body.
template <typename S, typename V>
requires Of<S, ErrorMessage>
void VisitFields(S& s, V& v) {
  v("code", s.Code);
  v("message", s.Message);
  v("timestamp", s.Timestamp);
}

// The version parts are strings, so a body with "major":3 is refused with "cannot read JSON number
// into string field major".
struct DeviceUpgrade {
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string URL;
  std::string Checksum;
};
template <typename S, typename V>
requires Of<S, DeviceUpgrade>
void VisitFields(S& s, V& v) {
  v("major", s.Major);
  v("minor", s.Minor);
  v("hotfix", s.Hotfix);
  // Unlike the other keys here, this one has an underscore. Keys are matched exactly, so
  // "buildNumber" would be ignored as unknown and the field left empty.
  v("build_number", s.BuildNumber);
  v("url", s.URL);
  v("checksum", s.Checksum);
}

struct UserInfo {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  // An integer too large for the signed field, such as 9223372036854775808, fails as out of range.
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  std::int64_t Version = 0;
};
template <typename S, typename V>
requires Of<S, UserInfo>
void VisitFields(S& s, V& v) {
  v("id", s.ID);
  v("username", s.Username);
  v("displayName", s.DisplayName);
  v("hashType", s.HashType);
  v("hashMeta", s.HashMeta);
  v("srpVerifier", s.SrpVerifier);
  v("srpSalt", s.SrpSalt);
  v("userStatus", s.UserStatus);
  v("uid", s.UID);
  v("gid", s.GID);
  v("totpKey", s.TOTPKey);
  v("privilege", s.Privilege);
  v("version", s.Version);
}
// The keys of a user record whose values never reach a log.
inline constexpr std::string_view kSensitiveUserFields[] = {"hashMeta", "hashType", "srpSalt", "srpVerifier",
                                                            "totpKey"};

// One wrong type in any one user makes the whole answer unreadable, including the users that were
// well formed.
struct UserInfos {
  std::vector<std::string> NotFound;
  std::vector<std::string> Forbidden;
  std::vector<UserInfo> Users;
  std::string IDType;
};
template <typename S, typename V>
requires Of<S, UserInfos>
void VisitFields(S& s, V& v) {
  v("notFound", s.NotFound);
  v("forbidden", s.Forbidden);
  // A null element is not skipped: it adds a UserInfo with empty strings and zeros.
  v("users", s.Users);
  v("idType", s.IDType);
}

struct UserChangeMessage {
  std::string ID;
  std::string Username;
  std::string Event;
  std::string Meta;
  std::int64_t Version = 0;
};
template <typename S, typename V>
requires Of<S, UserChangeMessage>
void VisitFields(S& s, V& v) {
  v("id", s.ID);
  v("username", s.Username);
  v("event", s.Event);
  v("meta", s.Meta);
  v("version", s.Version);
}

struct GroupChangeMessage {
  std::string Event;
  std::string Meta;
  std::int64_t Version = 0;
};
template <typename S, typename V>
requires Of<S, GroupChangeMessage>
void VisitFields(S& s, V& v) {
  v("event", s.Event);
  v("meta", s.Meta);
  v("version", s.Version);
}

struct CommandMessage {
  std::string UUID;
  std::string Script;
  std::string Action;
  std::int64_t Timestamp = 0;
};
// These calls only move the fields to and from JSON; an empty script or an unfamiliar action
// passes, and judging it is left to the caller.
template <typename S, typename V>
requires Of<S, CommandMessage>
void VisitFields(S& s, V& v) {
  v("uuid", s.UUID);
  v("script", s.Script);
  v("action", s.Action);
  v("timestamp", s.Timestamp);
}

// Sent once per connection as a handshake header, never inside an envelope.
struct WebsocketClientInfo {
  std::string Tenant;
  std::string Role;  // always "device"
  std::string UUID;  // the device's bios_uuid
};
template <typename S, typename V>
requires Of<S, WebsocketClientInfo>
void VisitFields(S& s, V& v) {
  v("tenant", s.Tenant);
  v("role", s.Role);
  v("uuid", s.UUID);
}

// Every type the codec reads and writes, each once here: a new body is added to this list.
// clang-format off
#define Z7_PROTOCOL_BODIES(X) \
  X(GetDeviceMetaKey) \
  X(GetDeviceStatus) \
  X(GetSingleUser) \
  X(GetUsers) \
  X(SystemInfo) \
  X(SystemStatus) \
  X(DeviceLogMessage) \
  X(std::vector<DeviceLogMessage>) \
  X(ActivityMessage) \
  X(std::vector<ActivityMessage>) \
  X(DeviceMetaKeyMessage) \
  X(DeviceStatusMessage) \
  X(NotifyDeviceMessage) \
  X(ErrorMessage) \
  X(DeviceUpgrade) \
  X(UserInfo) \
  X(UserInfos) \
  X(UserChangeMessage) \
  X(GroupChangeMessage) \
  X(CommandMessage) \
  X(WebsocketClientInfo)
// clang-format on

// The agent's user record made from a received one, field by field.
user::UserCtx ToUserCtx(const UserInfo& info);

}  // namespace z7::protocol
