// The signing string of a request whose method, target, headers (the list of fields to sign
// among them) and body are arbitrary.
#include <fuzzer/FuzzedDataProvider.h>

#include <exception>

#include "commonlib/signature/signature.h"
#include "fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  z7::commonlib::signature::Request request;
  try {
    request.method_string(input.ConsumeRandomLengthString(16));
    request.target(input.ConsumeRandomLengthString(128));
    const std::string_view sign_headers = z7::commonlib::signature::kSignHeadersHeader;
    request.set(boost::beast::string_view(sign_headers.data(), sign_headers.size()),
                input.ConsumeRandomLengthString(128));
    for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i) {
      const std::string name = input.ConsumeRandomLengthString(24);
      if (!name.empty()) request.insert(name, input.ConsumeRandomLengthString(64));
    }
    request.body() = input.ConsumeRemainingBytesAsString();
  } catch (const std::exception&) {
    return 0;  // the HTTP library refused to build such a request; nothing to sign
  }
  (void)z7::commonlib::signature::GetSignString(request, z7::commonlib::signature::GetSignFieldValueDefault);
  return 0;
}
