// The enrolment record: what a cloud needs to accept a freshly set-up device. The set-up tool
// writes it; the development cloud reads it. It is a small JSON object, keys in this order:
//
//   {"version":1,"tenant":"acme","device_id":"4c4c4544-...","hostname":"pc-17",
//    "public_key":"-----BEGIN PUBLIC KEY-----\n...","key2":"<Base64>"}
//
//   version     integer, 1: the layout of this record.
//   tenant      the tenant the device was set up for (the "tenant" setting).
//   device_id   the bios_uuid of the device signature: the identifier the device presents
//               when it connects, lower-case 8-4-4-4-12.
//   hostname    the host name at set-up, for people; nothing depends on it.
//   public_key  the device key's public half, PEM SubjectPublicKeyInfo; the connection's
//               signature header verifies under it.
//   key2        standard padded Base64 of key2 (16, 24 or 32 bytes): the cloud seals the
//               master key for this device with it (AES-GCM, nonce in front, tag behind).
//
// key2 is a secret: a file holding the record is written with mode 0600.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::tools {

inline constexpr int kEnrolmentVersion = 1;

struct EnrolmentRecord {
  std::string tenant;
  std::string device_id;
  std::string hostname;
  std::string public_key_pem;
  std::vector<std::uint8_t> key2;

  bool operator==(const EnrolmentRecord&) const = default;
};

// Compact JSON in the order above, followed by a line feed.
std::string EncodeEnrolment(const EnrolmentRecord& record);

// Reads and checks a record: every key present with its type, the version known, the device
// identifier a UUID, the public key an RSA key, key2 of an AES key length. The error names
// the first key that is wrong.
base::Result<EnrolmentRecord> DecodeEnrolment(std::string_view json_text);

// True for a UUID in lower-case 8-4-4-4-12 form, as device identifiers are written.
bool IsLowerCaseUuid(std::string_view text);

}  // namespace z7::tools
