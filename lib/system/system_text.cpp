// Parsers for the machine-description text files.
#include "lib/system/system_text.h"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace z7::system {
namespace {

// Calls `visit(line)` for each line until it returns true.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  // Text that ends in a newline yields no extra empty line: "a\nb\n" visits "a" and "b", and then
  // nothing is left.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // With no newline left, end is npos and substr takes the rest, so an unterminated last line is
    // still visited.
    if (visit(text.substr(0, end))) return;
    // This return has to come before remove_prefix: npos + 1 wraps to 0, so the loop would visit
    // the same text forever.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The value of the first "key<separator>value" line whose key, trimmed, equals `key`.
std::optional<std::string_view> FindValue(std::string_view text, std::string_view key, char separator) {
  std::optional<std::string_view> found;
  ForEachLine(text, [&](std::string_view line) {
    const size_t at = line.find(separator);
    // The line splits at its first separator, so a value may contain further ones. Returning false
    // moves on to the next line.
    if (at == std::string_view::npos || base::TrimSpace(line.substr(0, at)) != key) return false;
    found = base::TrimSpace(line.substr(at + 1));
    return true;
  });
  return found;
}

// Accepts text only if the whole of it is a number that fits T. Empty text, surrounding spaces, a
// leading plus, trailing characters and overflow give nullopt; "12x" parses 12 but stops before
// the end and is refused.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Error Malformed(std::string_view what, std::string_view path, std::string_view value) {
  return base::Error(fmt::format("malformed {} in '{}': '{}'", what, path, value));
}

}  // namespace

std::string CpuModelName(std::string_view cpuinfo) {
  return std::string(FindValue(cpuinfo, "model name", ':').value_or(""));
}

base::Result<uint64_t> MemTotalBytes(std::string_view meminfo, std::string_view path) {
  const auto value = FindValue(meminfo, "MemTotal", ':');
  if (!value) return base::Unexpected(base::Error(fmt::format("no MemTotal in '{}'", path)));
  std::string_view number = *value;
  // The unit is required, because the result is scaled by 1024; a bare "12" is malformed rather
  // than read as some other unit.
  if (!number.ends_with(" kB")) return base::Unexpected(Malformed("MemTotal", path, *value));
  number = base::TrimSpace(number.substr(0, number.size() - 3));
  const auto kib = ParseNumber<uint64_t>(number);
  // The bound is checked before multiplying, since unsigned overflow would wrap silently. The
  // largest accepted count is 18014398509481983.
  if (!kib || *kib > std::numeric_limits<uint64_t>::max() / 1024) {
    return base::Unexpected(Malformed("MemTotal", path, *value));
  }
  return *kib * 1024;
}

base::Result<int64_t> BootTime(std::string_view stat, std::string_view path) {
  const auto value = FindValue(stat, "btime", ' ');
  if (!value) return base::Unexpected(base::Error(fmt::format("no btime in '{}'", path)));
  const auto seconds = ParseNumber<int64_t>(*value);
  // The signed parse accepts "-5", so the sign needs its own check; zero passes.
  if (!seconds || *seconds < 0) return base::Unexpected(Malformed("btime", path, *value));
  return *seconds;
}

std::string OsPrettyName(std::string_view os_release) {
  const auto value = FindValue(os_release, "PRETTY_NAME", '=');
  if (!value || value->empty()) return {};
  const char quote = value->front();
  // A value without a matching pair of quotes is returned as it stands. The size check covers a
  // lone quote, which is its own front and back and would make size() - 2 wrap.
  if ((quote != '"' && quote != '\'') || value->size() < 2 || value->back() != quote) return std::string(*value);
  const std::string_view inner = value->substr(1, value->size() - 2);
  if (quote == '\'') return std::string(inner);
  // Double-quoted values use shell escapes for these four characters.
  std::string name;
  for (size_t i = 0; i < inner.size(); ++i) {
    // The backslash is dropped only before one of the four characters, so \$5 becomes $5 while \n
    // keeps both characters. A backslash at the very end is kept too.
    if (inner[i] == '\\' && i + 1 < inner.size() &&
        std::string_view("\\$\"`").find(inner[i + 1]) != std::string_view::npos) {
      ++i;
    }
    name.push_back(inner[i]);
  }
  return name;
}

std::string UdevRecordProperty(std::string_view record, std::string_view key) {
  // The "E:" prefix is part of the compared key. The formatted key is a temporary, but the view
  // found points into the record and is copied before the call ends.
  return std::string(FindValue(record, fmt::format("E:{}", key), '=').value_or(""));
}

// Numbers come out in the order of the text, without sorting or removing duplicates, and blank
// text gives an empty list. One bad item fails the whole call, and the error quotes the full text.
base::Result<std::vector<uint32_t>> CpuList(std::string_view text, std::string_view path) {
  constexpr uint32_t kMaxCpus = 1u << 16;  // far above any machine; bounds a hostile range
  std::vector<uint32_t> cpus;
  std::string_view rest = base::TrimSpace(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t dash = item.find('-');
    const auto first = ParseNumber<uint32_t>(item.substr(0, dash));
    // An item without a dash is a range of one: "6" gives first and last 6.
    const auto last = dash == std::string_view::npos ? first : ParseNumber<uint32_t>(item.substr(dash + 1));
    // This check must precede the loop: it keeps last below 65536, so cpu can pass last and end
    // the loop without wrapping.
    if (!first || !last || *first > *last || *last >= kMaxCpus)
      return base::Unexpected(Malformed("CPU list", path, text));
    for (uint32_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace z7::system
