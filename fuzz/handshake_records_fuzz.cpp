// The client's record of each sign-in handshake step: the first byte picks the step, the rest
// is the record. A byte string that reads must read back the same once written as Base64.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "fuzz/fuzz_root.h"
#include "lib/base/encoding.h"
#include "lib/ipc/handler/handshake_records.h"

namespace {

namespace handler = z7::ipc::handler;

template <typename Record>
void ReadBytesRecord(std::string_view text, std::string_view key, z7::srp::Bytes Record::*member) {
  auto record = Record::Parse(text);
  if (!record) return;
  const z7::srp::Bytes& bytes = (*record).*member;
  const std::string written = fmt::format(R"({{"{}":"{}"}})", key, z7::base::Base64Encode(bytes));
  auto again = Record::Parse(written);
  if (!again || (*again).*member != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = z7::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)handler::authRequest::Parse(text);
      break;
    case 1:
      ReadBytesRecord(text, "A_base64", &handler::exchangePartialKeyRequest::A);
      break;
    case 2:
      ReadBytesRecord(text, "M_base64", &handler::challengeKeyRequest::M);
      break;
    default:
      (void)handler::doubleCheckRequest::Parse(text);
      break;
  }
  return 0;
}
