// Storing, reading and comparing device signatures.
#include "lib/device_uuid/device_signature.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/fd_io.h"
#include "lib/device_uuid/log.h"
#include "lib/utils/files.h"

namespace z7::device_uuid {
namespace {

// The weights add up to 100. Since the limit itself counts as changed, the BIOS UUID alone (50) is
// not enough, nor are a MAC and a disk together (25 + 25): an unchanged device needs the same UUID
// and at least one shared entry.
constexpr int kBiosUuidScore = 50;
constexpr int kSharedMacScore = 25;
constexpr int kSharedDiskScore = 25;
constexpr int kChangedAtOrBelow = 50;

nlohmann::ordered_json ListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(list);
}

// One common entry is enough: {a, b} and {b, c} share b. An empty list shares nothing, not even
// with another empty one.
bool ShareAnEntry(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const std::string& v) { return std::find(b.begin(), b.end(), v) != b.end(); });
}

// An absent key or a null leaves the list as it is. For a value that is no list, or an element
// that is no string, get throws, and DecodeSignature turns that into its error.
void ReadList(const nlohmann::json& object, const char* key, std::vector<std::string>& list) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  list = it->get<std::vector<std::string>>();
}

}  // namespace

std::string EncodeSignature(const DeviceSignature& signature) {
  // ordered_json keeps the order of insertion; plain json would sort the keys and put bios_uuid
  // first.
  nlohmann::ordered_json json;
  json["version"] = signature.Version;
  json["bios_uuid"] = signature.BiosUuid;
  json["disk_uuids"] = ListOrNull(signature.DiskUuids);
  json["mac_addrs"] = ListOrNull(signature.MacAddrs);
  return json.dump();
}

base::Result<DeviceSignature> DecodeSignature(std::string_view text) {
  DeviceSignature signature;
  try {
    const auto json = nlohmann::json::parse(text);
    // On an array find just returns end(), so without this check "[]" would pass as an empty
    // signature.
    if (!json.is_object()) throw std::invalid_argument("the signature is not a JSON object");
    if (const auto it = json.find("version"); it != json.end()) {
      // Needed because get<int> would turn 1.5 into 1 without complaint.
      if (!it->is_number_integer()) throw std::invalid_argument("version is not an integer");
      signature.Version = it->get<int>();
    }
    // Unlike the lists, a null is an error here: get throws for it.
    if (const auto it = json.find("bios_uuid"); it != json.end()) signature.BiosUuid = it->get<std::string>();
    ReadList(json, "disk_uuids", signature.DiskUuids);
    ReadList(json, "mac_addrs", signature.MacAddrs);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error(e.what()));
  }
  return signature;
}

std::string FormatSignature(const DeviceSignature& s) {
  return fmt::format("{{{} {} [{}] [{}]}}", s.Version, s.BiosUuid, fmt::join(s.DiskUuids, " "),
                     fmt::join(s.MacAddrs, " "));
}

base::Result<DeviceSignature> LoadFromFile(const std::string& path) {
  auto content = base::ReadWholeFile(path);
  if (!content) return base::Unexpected(content.error());
  auto signature = DecodeSignature(*content);
  // The parser knows nothing of the file, so the path is added here.
  if (!signature) return base::Unexpected(base::Errorf("decode {} ({})", path, signature.error()));
  return signature;
}

base::Result<void> SaveToFile(const std::string& path, const DeviceSignature& signature) {
  return utils::WriteFile(path, EncodeSignature(signature), utils::kWriteWholeFile, 0600);
}

// Swapping the two records changes the log labels but not the result. With the MACs replaced and
// the rest equal the score is 50 + 0 + 25 = 75, so the device is unchanged.
bool CompareSignature(const DeviceSignature& old_signature, const DeviceSignature& new_signature) {
  Log().Info("Compare Signature:");
  Log().Info("old: {}", FormatSignature(old_signature));
  Log().Info("new: {}", FormatSignature(new_signature));
  int score = 0;
  if (old_signature.BiosUuid == new_signature.BiosUuid) score += kBiosUuidScore;
  if (ShareAnEntry(old_signature.MacAddrs, new_signature.MacAddrs)) score += kSharedMacScore;
  if (ShareAnEntry(old_signature.DiskUuids, new_signature.DiskUuids)) score += kSharedDiskScore;
  return score <= kChangedAtOrBelow;
}

}  // namespace z7::device_uuid
