#include "tools/devcloud/status_page.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/crypto/one_time_code.h"

namespace z7::devcloud {
namespace {

using nlohmann::ordered_json;

constexpr size_t kShownActivities = 20;

// Takes seconds since 1970 and shows them in UTC, so 86400 gives "1970-01-02 00:00:00 UTC". Zero
// stands for a time that was never set.
std::string When(std::int64_t seconds) {
  if (seconds <= 0) return "never";
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

// A string is shown without its JSON quotes; other values appear as JSON, so a missing one reads
// null. Escaping comes last because dump can itself produce quotes and angle brackets.
std::string Text(const ordered_json& value) {
  return EscapeHtml(value.is_string() ? value.get<std::string>() : value.dump());
}

std::string Bytes(std::int64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double size = static_cast<double>(bytes);
  size_t unit = 0;
  while (size >= 1024 && unit + 1 < std::size(kUnits)) {
    size /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", size, kUnits[unit]);
}

// A two-column table of a reported body, or a note that nothing was reported.
std::string Facts(std::string_view title, const ordered_json& body) {
  std::string html = fmt::format("<h4>{}</h4>", title);
  if (!body.is_object()) return html + "<p class=\"none\">not reported yet</p>";
  html += "<table class=\"facts\">";
  for (const auto& [key, value] : body.items()) {
    html += fmt::format("<tr><th>{}</th><td>{}</td></tr>", EscapeHtml(key), EscapeHtml(ReadableValue(key, value)));
  }
  return html + "</table>";
}

std::string Activities(const Device& device) {
  std::string html = "<h4>Activities</h4>";
  if (device.activities.empty()) return html + "<p class=\"none\">none yet</p>";
  html += "<table class=\"activities\"><tr><th>time</th><th>level</th><th>actor</th><th>event</th></tr>";
  // With 25 activities first is 5 and the rows run from index 24 down to 5, which makes 20. The
  // comparison comes before the subtraction because size_t would wrap below zero.
  const size_t first = device.activities.size() > kShownActivities ? device.activities.size() - kShownActivities : 0;
  // The test compares i before lowering it, so the body sees size - 1 first and first last, and
  // the loop also ends correctly when first is 0.
  for (size_t i = device.activities.size(); i-- > first;) {
    const auto& activity = device.activities[i];
    // The stamp is in milliseconds and When takes seconds. An activity without one gets 0 and
    // shows as "never".
    const auto stamp = activity.value("timestamp", std::int64_t{0});
    html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", When(stamp / 1000),
                        Text(activity.value("level", ordered_json())), Text(activity.value("actor", ordered_json())),
                        Text(activity.value("event", ordered_json())));
  }
  return html + "</table>";
}

std::string LogExtracts(const Device& device) {
  std::string html = "<h4>Log extracts</h4>";
  if (device.log_extracts.empty()) return html + "<p class=\"none\">none sent</p>";
  for (const auto& [file, lines] : device.log_extracts) {
    html += fmt::format("<details><summary>{} ({} lines)</summary><pre>", EscapeHtml(file), lines.size());
    // Inside pre the line end is what breaks the line, so no br element is needed.
    for (const auto& line : lines) html += EscapeHtml(line) + "\n";
    html += "</pre></details>";
  }
  return html;
}

std::string DeviceSection(const DeviceView& view) {
  const Device& device = view.device;
  std::string html = fmt::format(
      "<section class=\"device\" id=\"{0}\"><h3>{1} <small>{0}</small></h3>"
      "<p>Status <b class=\"status\">{2}</b> &middot; {3} &middot; enrolled {4} &middot; last connected {5}</p>",
      EscapeHtml(device.enrolment.device_id), EscapeHtml(device.enrolment.hostname), StateName(device.state),
      view.connected ? "<span class=\"online\">connected</span>" : "<span class=\"offline\">not connected</span>",
      When(device.enrolled_at), When(device.last_seen));
  html += Facts("System information", device.system_info);
  html += Facts("System status", device.system_status);
  html += Activities(device);
  html += LogExtracts(device);
  return html + "</section>";
}

// What an authenticator app takes to show the user's verification codes; a dash without a key.
std::string EnrolmentOf(std::string_view tenant, const ordered_json& user) {
  auto key = crypto::ParseOneTimeKey(user.value("totpKey", ""));
  if (!key) return "<span class=\"none\">&mdash;</span>";
  return EscapeHtml(crypto::EnrolmentUri(*key, "Z7 " + std::string(tenant), user.value("username", "")));
}

std::string UserTable(std::string_view tenant, const std::vector<ordered_json>& users) {
  std::string html =
      "<table class=\"users\"><tr><th>user name</th><th>display name</th><th>status</th><th>privilege</th>"
      "<th>hash</th><th>version</th><th>verification codes (enrolment URI)</th></tr>";
  for (const auto& user : users) {
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td><code>{}</code></td></tr>",
        Text(user["username"]), Text(user["displayName"]), Text(user["userStatus"]), Text(user["privilege"]),
        Text(user["hashType"]), Text(user["version"]), EnrolmentOf(tenant, user));
  }
  return html + "</table>";
}

// Handed to fmt::format as an argument, not as part of the format string, where its braces would
// be read as placeholders.
constexpr std::string_view kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222}section.device{border:1px solid #ccc;border-radius:6px;"
    "padding:0 1em 1em;margin:1em 0}table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ddd;"
    "padding:2px 8px;text-align:left;vertical-align:top}th{background:#f4f4f4}.online{color:#080}.offline{color:#a00}"
    ".none{color:#777}pre{background:#f8f8f8;padding:.5em;overflow-x:auto}small{color:#666;font-weight:normal}";

}  // namespace

std::string ReadableValue(std::string_view key, const ordered_json& value) {
  const std::string raw = value.is_string() ? value.get<std::string>() : value.dump();
  if (!value.is_number_integer()) return raw;
  const auto number = value.get<std::int64_t>();
  if (key == "memory" || key == "storageTotal" || key == "storageUsage")
    return fmt::format("{} ({})", Bytes(number), raw);
  // The agent reports when the PC booted, in seconds since 1970.
  if (key == "uptime") return fmt::format("booted {} ({})", When(number), raw);
  return raw;
}

// Covers both kinds of quote, so the result also fits inside an attribute such as the id of a
// device section. Text must pass through once only: a second pass would turn "&lt;" into
// "&amp;lt;".
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RenderStatusPage(std::string_view tenant, const std::vector<DeviceView>& devices,
                             const std::vector<ordered_json>& users) {
  std::string html = fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\"><title>Development cloud: {0}</title><style>{1}</style></head>"
      "<body><h1>Development cloud <small>tenant {0}</small></h1><h2>Devices ({2})</h2>",
      EscapeHtml(tenant), kStyle, devices.size());
  if (devices.empty()) html += "<p class=\"none\">No device is enrolled.</p>";
  for (const auto& view : devices) html += DeviceSection(view);
  html += fmt::format("<h2>Directory users ({})</h2>", users.size()) + UserTable(tenant, users);
  return html + "</body></html>\n";
}

}  // namespace z7::devcloud
