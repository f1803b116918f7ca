// The stored device signature: a record that reads must write back to one that reads the same.
#include <cstdlib>

#include "fuzz/fuzz_root.h"
#include "lib/device_uuid/device_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto signature = z7::device_uuid::DecodeSignature(z7::fuzz::AsText(data, size));
  if (!signature) return 0;
  const std::string written = z7::device_uuid::EncodeSignature(*signature);
  auto again = z7::device_uuid::DecodeSignature(written);
  if (!again || z7::device_uuid::EncodeSignature(*again) != written) std::abort();
  (void)z7::device_uuid::FormatSignature(*signature);
  return 0;
}
