// The random-key record: the cloud's answer to an enrolment. The device random key (which
// keys the verifier store) is sealed under the device's master key, which only the cloud and,
// once connected, the agent hold; so the cloud makes both keys and hands the device the sealed
// random key, which the set-up tool stores in random.db before the agent first connects.
//
//   {"version":1,"device_id":"4c4c4544-...","random_key":"<Base64>"}
//
//   device_id   the device the record is for (as in its enrolment record).
//   random_key  standard padded Base64 of the random key sealed under the master key
//               (AES-GCM, nonce in front, tag behind): at least 12 + 16 + 16 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::tools {

struct RandomKeyRecord {
  std::string device_id;
  std::vector<std::uint8_t> sealed_random_key;

  bool operator==(const RandomKeyRecord&) const = default;
};

// Compact JSON in the order above, followed by a line feed.
std::string EncodeRandomKeyRecord(const RandomKeyRecord& record);

// Reads and checks a record; the error names the first key that is wrong.
base::Result<RandomKeyRecord> DecodeRandomKeyRecord(std::string_view json_text);

}  // namespace z7::tools
