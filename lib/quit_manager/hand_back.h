// The hand-back of a device that left the tenant (re-enabling the local administrators, then
// wiping the local stores), recorded step by step in the data folder: a stop or a crash
// part-way is finished by the next start, and a step that completed is not run again.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::quit_manager {

// The record in the data folder: the steps still due, as JSON {"quit":bool,"wipe":bool}.
inline constexpr std::string_view kHandBackFile = "hand_back";

class HandBack {
 public:
  using Step = std::function<base::Result<void>()>;
  // `record_path` is the record's file; `quit` hands the PC back (DoQuit), `wipe` destroys the
  // verifier store and empties the random-key store.
  HandBack(std::string record_path, Step quit, Step wipe)
      : recordPath_(std::move(record_path)), quit_(std::move(quit)), wipe_(std::move(wipe)) {}

  // Records both steps as due. Called before the status that calls for them is stored, so
  // that a start in that status always finds what is left.
  base::Result<void> Begin();
  // Each runs its step. While a hand-back is recorded, a step that completes is recorded as
  // done, and the record goes once nothing is due; with nothing recorded the step simply runs
  // (a restriction hands back without a record).
  base::Result<void> Quit();
  base::Result<void> Wipe();
  // Runs the recorded steps still due, in order, and no other; true when nothing is left due.
  bool Finish();

 private:
  struct Due {
    bool quit = false;
    bool wipe = false;
    bool any() const { return quit || wipe; }
  };
  Due read() const;
  base::Result<void> write(const Due& due) const;
  base::Result<void> run(bool Due::*step, const Step& action);

  const std::string recordPath_;
  const Step quit_;
  const Step wipe_;
  std::mutex mu_;  // one step at a time, and the record read and written with it
};

}  // namespace z7::quit_manager
