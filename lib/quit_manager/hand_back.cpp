#include "lib/quit_manager/hand_back.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "lib/base/fd_io.h"
#include "lib/quit_manager/log.h"
#include "lib/utils/files.h"

namespace z7::quit_manager {

HandBack::Due HandBack::read() const {
  struct stat info {};
  if (::stat(recordPath_.c_str(), &info) != 0 && errno == ENOENT) return {};
  auto text = base::ReadWholeFile(recordPath_);
  const nlohmann::json record = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!record.is_object()) {
    // Unreadable, or a write cut short by a crash: nothing says which step completed.
    Log().Error("hand-back record '{}' unreadable, every step is due", recordPath_);
    return {true, true};
  }
  const auto due = [&](const char* step) {
    const auto it = record.find(step);
    return it == record.end() || !it->is_boolean() || it->get<bool>();
  };
  return {due("quit"), due("wipe")};
}

base::Result<void> HandBack::write(const Due& due) const {
  if (!due.any()) {
    if (::unlink(recordPath_.c_str()) != 0 && errno != ENOENT) {
      return base::Unexpected(base::Error::FromErrno(errno, fmt::format("remove {}", recordPath_)));
    }
    return {};
  }
  const std::string text = nlohmann::json{{"quit", due.quit}, {"wipe", due.wipe}}.dump();
  return utils::WriteFile(recordPath_, text, utils::kWriteWholeFile, 0600);
}

base::Result<void> HandBack::Begin() {
  std::lock_guard lock(mu_);
  auto written = write({true, true});
  if (!written) Log().Error("hand-back not recorded: {}", written.error());
  return written;
}

base::Result<void> HandBack::run(bool Due::*step, const Step& action) {
  std::lock_guard lock(mu_);
  Due due = read();
  const bool recorded = due.any();
  auto done = action();
  if (!done || !recorded) return done;
  due.*step = false;
  if (auto written = write(due); !written) {
    Log().Error("hand-back step done but not recorded: {}", written.error());
    return written;
  }
  return {};
}

base::Result<void> HandBack::Quit() { return run(&Due::quit, quit_); }
base::Result<void> HandBack::Wipe() { return run(&Due::wipe, wipe_); }

bool HandBack::Finish() {
  Due due;
  {
    std::lock_guard lock(mu_);
    due = read();
  }
  if (!due.any()) return true;
  Log().Info("finishing the hand-back: quit {}, wipe {}", due.quit ? "due" : "done", due.wipe ? "due" : "done");
  // As the handlers do: the wipe runs even when the hand-back could not. A step already done
  // is not asked for at all: once the record is gone a step would simply run again.
  const bool quit = !due.quit || Quit().has_value();
  const bool wipe = !due.wipe || Wipe().has_value();
  return quit && wipe;
}

}  // namespace z7::quit_manager
