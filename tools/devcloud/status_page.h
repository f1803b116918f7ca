// The development cloud's read-only page: the tenant's devices with their standing, what
// they reported about themselves, their recent activities and log extracts, and the
// directory's users. Everything a device or the directory file supplied is escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devcloud/dev_cloud.h"

namespace z7::devcloud {

std::string EscapeHtml(std::string_view text);

// A reported value as people read it, for a key whose number means something (bytes of memory
// and storage, the boot time behind "uptime"), with the raw value beside it; any other value as
// it came. Not escaped yet.
std::string ReadableValue(std::string_view key, const nlohmann::ordered_json& value);

std::string RenderStatusPage(std::string_view tenant, const std::vector<DeviceView>& devices,
                             const std::vector<nlohmann::ordered_json>& users);

}  // namespace z7::devcloud
