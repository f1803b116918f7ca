// A udev database record: looking up the properties the inventory reads.
#include "fuzz/fuzz_root.h"
#include "lib/system/system_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record = z7::fuzz::AsText(data, size);
  (void)z7::system::UdevRecordProperty(record, "ID_SERIAL_SHORT");
  (void)z7::system::UdevRecordProperty(record, "");
  return 0;
}
