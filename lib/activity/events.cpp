/*
 * Holds the English sentence of each event and turns stored activities into the message for the
 * cloud or a line of text for people. ToMessage looks up the template by event key, fills its
 * numbered placeholders from the stored arguments and adds level and time; DescribeActivity prints
 * the raw record without needing a template. A new event needs an entry in the table, and its
 * placeholders must match the argument order used when it is recorded.
 */
#include "lib/activity/events.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>

namespace z7::activity {
namespace {

// The map is built on first use and never destroyed, so lookups stay valid even while static
// objects are torn down at exit.
const std::map<std::string_view, std::string_view, std::less<>>& EventTable() {
  static const auto* table = new std::map<std::string_view, std::string_view, std::less<>>{
      {event::kUserEnabled, "[0] has been taken over by Z7 Identity successfully."},
      {event::kUserDisabled, "[0] has been disabled on [1] successfully."},
      {event::kUserRenamed, "[0] has been renamed to [1] on [2]."},
      {event::kUserPrivilegeChanged, "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {event::kUserSignedOut, "[0] has been forced to sign out on [1]."},
      {event::kAgentApproved, "[0] has been taken over by Z7 Identity successfully."},
      {event::kAgentUpgraded, "Agent on [0] has been upgraded to [1] successfully."},
      {event::kAgentUninstalled,
       "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled on the device."},
      {event::kUserLoginSucceeded, "[0] has signed in to [1] successfully."},
      {event::kUserLoginFailed, "[0] has failed to sign in to [1]."},
      {event::kUserCreated, "[0] has been created on [1] as a [2] successfully."},
      {event::kUserPasswordUpdated, "[0]'s password has been changed on [1]."},
      {event::kAgentUpgradeRefused, "Agent on [0] refused an upgrade: [1]."},
      {event::kUserCodeRefused, "[0] gave a wrong verification code signing in to [1]."},
      {event::kUserCodeReused, "[0] gave a verification code that was used already, signing in to [1]."},
  };
  return *table;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Escapes quotes and backslashes so that the end of the text stays recognisable: a"b becomes
// "a\"b".
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The returned view points into a string literal, so it may be kept for the life of the process.
std::optional<std::string_view> TemplateOf(std::string_view event_key) {
  const auto it = EventTable().find(event_key);
  if (it == EventTable().end()) return std::nullopt;
  return it->second;
}

std::string_view LevelWord(int level) {
  switch (level) {
    case kInfo:
      return "info";
    case kWarning:
      return "warning";
    case kError:
      return "error";
    default:
      return "";
  }
}

// Ignores ASCII case and then compares whole words, so "Administrator" gives "admin". Any other
// value, an empty one included, is shown as "general user".
std::string PrivilegeWord(std::string_view privilege) {
  std::string lower(privilege);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (lower == "administrator") return "admin";
  if (lower == "sudo") return "admin (password required sudo)";
  return "general user";
}

// Works in a single pass from left to right and never scans inserted text again: "[0] on [1]" with
// the arguments "[1]" and "pc" gives "[1] on pc".
base::Result<std::string> replaceWithArgs(std::string_view text, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('[', at);
    if (open == std::string_view::npos) break;
    size_t close = open + 1;
    while (close < text.size() && IsDigit(text[close])) ++close;
    // Covers "[]", "[x]" and an unclosed "[12", which all stay in the text as they are.
    if (close == open + 1 || close >= text.size() || text[close] != ']') {
      // Not a placeholder: keep the bracket and look again from the next character.
      out.append(text.substr(at, open + 1 - at));
      // Moves on by the bracket alone, so in "[[0]" the second bracket still starts a placeholder.
      at = open + 1;
      continue;
    }
    const std::string_view digits = text.substr(open + 1, close - open - 1);
    size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The text holds digits only, so this can fail only when the number does not fit in size_t.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return base::Unexpected(base::Errorf("placeholder [{}] is not a usable index", digits));
    }
    // With two arguments, [1] is the last usable index and [2] fails the whole text; nothing
    // partly filled is returned.
    if (index >= args.size()) return base::Unexpected(base::Error("index out of range"));
    out.append(text.substr(at, open - at));
    out.append(args[index]);
    at = close + 1;
  }
  // Copies what follows the last placeholder. After a placeholder at the very end, at equals the
  // size and the rest is empty.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// Gives nullopt both for an event key without a template and for a record with too few arguments;
// the caller cannot tell the two apart.
std::optional<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& activity) {
  const auto text = TemplateOf(activity.Event);
  if (!text) return std::nullopt;
  auto finished = replaceWithArgs(*text, activity.DisplayArgs);
  if (!finished) return std::nullopt;
  protocol::ActivityMessage message;
  message.Level = std::string(LevelWord(activity.Level));
  // Milliseconds since the Unix epoch, rounded down: 1.9996 s becomes 1999. The zone offset of the
  // record is not sent.
  message.Timestamp = std::chrono::floor<std::chrono::milliseconds>(activity.LogTime.utc).time_since_epoch().count();
  message.Actor = activity.Actor;
  message.Event = std::move(*finished);
  return message;
}

std::string DescribeActivity(const db::ActivityCtx& activity) {
  std::string args;
  for (const std::string& arg : activity.DisplayArgs) {
    // Testing args works as a "not the first" check because Quoted returns at least two quote
    // characters, even for an empty argument.
    if (!args.empty()) args += ", ";
    args += Quoted(arg);
  }
  // Doubled braces print as single ones, and the ID is in hexadecimal, so 26 appears as 0x1a.
  return fmt::format(
      "db.ActivityCtx{{ID:0x{:x}, Level:{}, LogTime:{}, Actor:{}, Event:{}, DisplayArgs:[]string{{{}}}}}", activity.ID,
      activity.Level, Quoted(db::FormatLogTime(activity.LogTime)), Quoted(activity.Actor), Quoted(activity.Event),
      args);
}

}  // namespace z7::activity
