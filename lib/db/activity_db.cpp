/*
 * Keeps activity events in one SQLite table until they are deleted by id. Two columns need a text
 * form: inserting writes the log time through FormatLogTime and the arguments through
 * MarshalDisplayArgs, and listing reads them back through the counterparts. The caller opens the
 * store first, then lists a batch and deletes it by the ids it got. The store's operations hold
 * mutex_ throughout; it is not recursive, so one must not call another while holding it.
 */
#include "lib/db/activity_db.h"

#include <array>
#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace z7::db {
namespace {

// AUTOINCREMENT keeps ids from being reused after a delete, so an id listed earlier cannot come to
// mean a newer row. IF NOT EXISTS lets a reopened file keep its rows.
const std::array<std::string, 1> kActivitySchema = {
    "CREATE TABLE IF NOT EXISTS activity_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, level INTEGER NOT NULL, "
    "log_time TIMESTAMP NOT NULL, actor TEXT NOT NULL, event TEXT NOT NULL, display_args JSON NOT NULL);"};

base::Error BadTime(std::string_view text) { return base::Error(fmt::format("cannot parse log time '{}'", text)); }

// The number must fill all `digits` places: "1:" read as two digits stops early and is refused.
bool ReadNumber(std::string_view text, size_t at, size_t digits, int& value) {
  if (at + digits > text.size()) return false;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + digits, value);
  return ec == std::errc() && end == text.data() + at + digits;
}

}  // namespace

std::string FormatLogTime(const ZonedTime& time) {
  using namespace std::chrono;
  // The date is taken after the shift: 03:04:05 UTC at -03:30 is 23:34:05 of the day before.
  // Rounding down to the day keeps the time of day positive before 1970 too.
  const auto local = time.utc + time.offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<nanoseconds>(local - day));
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = clock.subseconds().count(); nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 120000000 ns becomes ".12" and 1 ns becomes
    // ".000000001".
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  const auto offset = time.offset.count();
  const auto magnitude = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

base::Result<ZonedTime> ParseLogTime(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  // The order of these tests keeps substr from throwing, which it does for a start beyond the end:
  // once four digits are read from 0, substr(4, 1) is in range.
  if (!ReadNumber(text, 0, 4, y) || text.substr(4, 1) != "-" || !ReadNumber(text, 5, 2, mo) ||
      text.substr(7, 1) != "-" || !ReadNumber(text, 8, 2, d) || text.substr(10, 1) != " " ||
      !ReadNumber(text, 11, 2, h) || text.substr(13, 1) != ":" || !ReadNumber(text, 14, 2, mi) ||
      text.substr(16, 1) != ":" || !ReadNumber(text, 17, 2, s)) {
    return base::Unexpected(BadTime(text));
  }
  size_t at = 19;
  long long nanos = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    while (at + 1 + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1 + digits]))) ++digits;
    if (digits == 0 || digits > 9) return base::Unexpected(BadTime(text));
    int part = 0;
    for (size_t k = 0; k < digits; ++k) part = part * 10 + (text[at + 1 + k] - '0');
    nanos = part;
    // Scales the fraction to nanoseconds: ".12" gives 12 and seven steps of ten, so 120000000. The
    // limit of nine digits also keeps `part` within an int.
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
    at += 1 + digits;
  }
  // Rows of earlier agents have a blank before the offset.
  if (at < text.size() && text[at] == ' ') ++at;
  int oh, om;
  // Exactly six characters must remain, as in "+01:00"; testing the length first keeps text[at] in
  // range.
  if (text.size() != at + 6 || (text[at] != '+' && text[at] != '-') || !ReadNumber(text, at + 1, 2, oh) ||
      text[at + 3] != ':' || !ReadNumber(text, at + 4, 2, om)) {
    return base::Unexpected(BadTime(text));
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Second 60 passes and rolls over into the next minute in the sum below.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return base::Unexpected(BadTime(text));
  // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600 s, and
  // subtracting that from the local time moves it forward to UTC.
  const seconds offset((text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60));
  const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
  return ZonedTime{local - offset, offset};
}

std::string MarshalDisplayArgs(const std::vector<std::string>& args) {
  try {
    return nlohmann::json(args).dump();
  } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
    return "[]";
  }
}

std::vector<std::string> UnmarshalDisplayArgs(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

base::Result<void> activityDb::InitWithPath(const std::string& path) {
  std::lock_guard lock(mutex_);
  // An open store answers with success and ignores `path`, even a different one.
  if (db_.IsOpen()) return {};
  if (auto opened = db_.Open(path); !opened) return opened;
  auto created = db_.ExecSqls(kActivitySchema);
  // Closing lets a later call try again; otherwise IsOpen would report a store that has no table.
  if (!created) db_.Close();
  return created;
}

base::Result<void> activityDb::InsertActivityCache(std::span<const ActivityCtx> events) {
  std::lock_guard lock(mutex_);
  const std::string sql = "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)";
  // The event's ID is not bound: SQLite numbers the row.
  return db_.ExecSqlWithArgs<ActivityCtx>(events, sql, [](Statement& stmt, const ActivityCtx& e) {
    auto bound = stmt.Bind(e.Level, FormatLogTime(e.LogTime), e.Actor, e.Event, MarshalDisplayArgs(e.DisplayArgs));
    return bound ? stmt.Exec() : bound;
  });
}

base::Result<void> activityDb::DeleteActivityCache(std::span<const std::uint64_t> ids) {
  std::lock_guard lock(mutex_);
  return db_.ExecSqlWithArgs<std::uint64_t>(ids, "DELETE FROM activity_cache WHERE id=?;",
                                            [](Statement& stmt, const std::uint64_t& id) {
                                              auto bound = stmt.Bind(id);
                                              return bound ? stmt.Exec() : bound;
                                            });
}

std::pair<std::vector<ActivityCtx>, base::Result<void>> activityDb::ListActivityCache(size_t n) {
  std::lock_guard lock(mutex_);
  std::vector<ActivityCtx> events;
  const std::string sql =
      "SELECT id, level, log_time, actor, event, display_args FROM activity_cache ORDER BY id ASC LIMIT ?";
  // `stmt` lives inside the lambda, so it is back in the cache before the transaction ends, as Tx
  // requires. `events` lives outside and so keeps the rows read before an error.
  auto read = db_.TxExec([&](Tx& tx) -> base::Result<void> {
    auto stmt = tx.prepare(sql);
    if (!stmt) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, stmt.error()));
    if (auto bound = stmt->Bind(static_cast<std::int64_t>(n)); !bound) return bound;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return base::Unexpected(base::Errorf("row error, sql: '{}' ({})", sql, row.error()));
      if (!*row) return {};
      auto time = ParseLogTime(stmt->Text(2));
      // An unreadable time ends the listing here, while undecodable arguments only come back as an
      // empty list.
      if (!time) return base::Unexpected(time.error());
      events.push_back({static_cast<std::uint64_t>(stmt->Int(0)), static_cast<int>(stmt->Int(1)), *time, stmt->Text(3),
                        stmt->Text(4), UnmarshalDisplayArgs(stmt->Text(5))});
    }
  });
  return {std::move(events), std::move(read)};
}

}  // namespace z7::db
