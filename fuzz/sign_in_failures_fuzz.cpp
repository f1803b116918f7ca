// The file of failed sign-ins in a row, read from any text: every record kept is one the
// throttle can count on, and a text it wrote itself reads back the same.
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_root.h"
#include "lib/ipc/handler/sign_in_throttle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const z7::ipc::handler::FailureRecords read = z7::ipc::handler::ParseFailureRecords(z7::fuzz::AsText(data, size));
  nlohmann::json written = nlohmann::json::object();
  for (const auto& [user_id, record] : read.records) {
    if (record.failures < 0) std::abort();
    (void)z7::ipc::handler::DelayAfter(record.failures, {});
    written[user_id] = {{"failures", record.failures}, {"last_failure", record.last_failure}};
  }
  const auto again =
      z7::ipc::handler::ParseFailureRecords(written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (again.records.size() != read.records.size() || !again.dropped.empty()) std::abort();
  return 0;
}
