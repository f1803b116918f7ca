/*
 * Makes and checks time-based one-time codes, and reads and writes the keys they come from.
 * ParseOneTimeKey takes either an otpauth URI or a bare Base32 secret and yields a OneTimeKey;
 * EnrolmentUri goes the other way. For checking, StepAt turns a time into a step number,
 * CodeOfStep turns a step into digits, and AcceptedStep tries the steps around the present one.
 * Nothing is stored here: the caller keeps the last accepted step and passes it in, which is what
 * stops a code from being used twice.
 */
#include "lib/crypto/one_time_code.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

namespace z7::crypto {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kUriPrefix = "otpauth://totp/";

// Collects five bits per character and emits a byte whenever eight are there. "MY" gives 01100 and
// 11000: the first eight bits are 0x66 and the two left over are dropped. A lone character has too
// few bits for a byte, so it ends in the "empty" error.
base::Result<std::vector<std::uint8_t>> Base32Decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    // Spaces and dashes let a secret be typed in groups, and padding carries no data.
    if (c == ' ' || c == '=' || c == '-') continue;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    const size_t value = kBase32Alphabet.find(upper);
    if (value == std::string_view::npos) return base::Unexpected(base::Error("the key's secret is not Base32"));
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  if (bytes.empty()) return base::Unexpected(base::Error("the key's secret is empty"));
  return bytes;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // A plus means a space, as in form-encoded queries.
      out += text[i] == '+' ? ' ' : text[i];
      continue;
    }
    // Both digits must lie inside the text, so a "%4" at the end is an error and nothing is read
    // past it. "%41" gives 4 * 16 + 1 = 65, the letter A.
    const int high = i + 2 < text.size() ? FromHex(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? FromHex(text[i + 2]) : -1;
    if (high < 0 || low < 0) return base::Unexpected(base::Error("the key's URI has a bad percent escape"));
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  // Taken as unsigned so that UTF-8 bytes from 0x80 up format as two hex digits and not as
  // negative numbers.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<int> Whole(std::string_view name, std::string_view text, int least, int most) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached, which refuses "6x"; empty text, a leading space and a plus sign
  // already fail in from_chars.
  if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most) {
    return base::Unexpected(
        base::Errorf("the key's {} '{}' is not a whole number from {} to {}", name, text, least, most));
  }
  return value;
}

// Reads just the parameters; the label before the question mark is not looked at. Unknown
// parameters are ignored, and those left out keep the defaults of OneTimeKey.
base::Result<OneTimeKey> ParseUri(std::string_view uri) {
  const size_t query_at = uri.find('?');
  if (query_at == std::string_view::npos) return base::Unexpected(base::Error("the key's URI has no parameters"));
  std::map<std::string, std::string> parameters;
  std::string_view query = uri.substr(query_at + 1);
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const size_t equals = pair.find('=');
    // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of its value.
    // Without an equals sign the whole pair is the name and the value is empty.
    auto name = PercentDecode(pair.substr(0, equals));
    auto value = PercentDecode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!name) return base::Unexpected(name.error());
    if (!value) return base::Unexpected(value.error());
    for (char& c : *name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared in lower case, and a repeated one takes its last value.
    parameters[*name] = *value;
  }
  OneTimeKey key;
  const auto secret = parameters.find("secret");
  if (secret == parameters.end()) return base::Unexpected(base::Error("the key's URI has no secret"));
  auto bytes = Base32Decode(secret->second);
  if (!bytes) return base::Unexpected(bytes.error());
  key.secret = std::move(*bytes);
  if (const auto it = parameters.find("digits"); it != parameters.end()) {
    auto digits = Whole("digits", it->second, 6, 10);
    if (!digits) return base::Unexpected(digits.error());
    key.digits = *digits;
  }
  if (const auto it = parameters.find("period"); it != parameters.end()) {
    // The lower bound matters to StepAt, which divides by the period.
    auto period = Whole("period", it->second, 1, 3600);
    if (!period) return base::Unexpected(period.error());
    key.period = std::chrono::seconds(*period);
  }
  if (const auto it = parameters.find("algorithm"); it != parameters.end()) {
    std::string name = it->second;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "SHA1") {
      key.algorithm = CodeAlgorithm::kSha1;
    } else if (name == "SHA256") {
      key.algorithm = CodeAlgorithm::kSha256;
    } else if (name == "SHA512") {
      key.algorithm = CodeAlgorithm::kSha512;
    } else {
      return base::Unexpected(base::Errorf("the key's algorithm '{}' is not SHA1, SHA256 or SHA512", it->second));
    }
  }
  return key;
}

const EVP_MD* Digest(CodeAlgorithm algorithm) {
  switch (algorithm) {
    case CodeAlgorithm::kSha256:
      return EVP_sha256();
    case CodeAlgorithm::kSha512:
      return EVP_sha512();
    case CodeAlgorithm::kSha1:
      break;
  }
  return EVP_sha1();
}

std::string_view AlgorithmName(CodeAlgorithm algorithm) {
  switch (algorithm) {
    case CodeAlgorithm::kSha256:
      return "SHA256";
    case CodeAlgorithm::kSha512:
      return "SHA512";
    case CodeAlgorithm::kSha1:
      break;
  }
  return "SHA1";
}

}  // namespace

base::Result<OneTimeKey> ParseOneTimeKey(std::string_view text) {
  if (text.starts_with(kUriPrefix)) return ParseUri(text);
  if (text.find("://") != std::string_view::npos) {
    return base::Unexpected(base::Error("the key's URI is not an otpauth://totp/ one"));
  }
  auto secret = Base32Decode(text);
  if (!secret) return base::Unexpected(secret.error());
  OneTimeKey key;
  key.secret = std::move(*secret);
  return key;
}

std::int64_t StepAt(const OneTimeKey& key, std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  const auto period = key.period.count();
  // Division truncates toward zero, so times before 1970 need the correction to round down: with a
  // period of 30, second -1 gives -30 / 30 = -1, and second -31 gives -60 / 30 = -2. Second 59
  // gives 1.
  return seconds >= 0 ? seconds / period : (seconds - period + 1) / period;
}

std::string CodeOfStep(const OneTimeKey& key, std::int64_t step) {
  std::array<std::uint8_t, 8> counter{};
  // The counter is hashed as eight bytes with the highest first, so it is filled from the end:
  // step 1 becomes seven zero bytes and then 1.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<size_t>(i)] = static_cast<std::uint8_t>(step & 0xff);
    step >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(Digest(key.algorithm), key.secret.data(), static_cast<int>(key.secret.size()), counter.data(), counter.size(),
       mac.data(), &length);
  // Dynamic truncation (RFC 4226, 5.3).
  const unsigned offset = mac[length - 1] & 0x0f;
  // The offset is at most 15, so the last byte read is number 18, inside even SHA-1's 20 bytes.
  // Clearing the top bit leaves a 31-bit number, the same whatever the signedness.
  const std::uint64_t binary = (static_cast<std::uint64_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint64_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint64_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  OPENSSL_cleanse(mac.data(), mac.size());
  // Ten digits make the modulus 10,000,000,000, which does not fit in 32 bits.
  std::uint64_t modulus = 1;
  for (int i = 0; i < key.digits; ++i) modulus *= 10;
  // Padded with zeros to the full length: 1234000042 with six digits leaves 42 and gives "000042".
  return fmt::format("{:0{}}", binary % modulus, key.digits);
}

std::optional<std::int64_t> AcceptedStep(const OneTimeKey& key, std::string_view code,
                                         std::chrono::system_clock::time_point now,
                                         std::optional<std::int64_t> last_accepted) {
  const std::int64_t current = StepAt(key, now);
  std::optional<std::int64_t> accepted;
  // Every candidate is computed and compared, so the time taken says nothing of which matched.
  for (std::int64_t step = current - kDriftSteps; step <= current + kDriftSteps; ++step) {
    const std::string expected = CodeOfStep(key, step);
    // The length is compared first because CRYPTO_memcmp reads that many bytes from both sides.
    const bool same = code.size() == expected.size() && CRYPTO_memcmp(code.data(), expected.data(), code.size()) == 0;
    // Steps up to the last accepted one are refused: after step 100, the codes of 99 and 100 fail
    // and that of 101 can pass. When several steps match, the earliest is returned.
    if (same && (!last_accepted || step > *last_accepted) && !accepted) accepted = step;
  }
  return accepted;
}

std::string Base32Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 0x1f];
    }
  }
  // Leftover bits are filled with zeros on the right, and no padding signs are added. The byte
  // 0x66 gives 01100, "M", then 110 becomes 11000, "Y", so the text is "MY", which Base32Decode
  // turns back into 0x66.
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

std::string EnrolmentUri(const OneTimeKey& key, std::string_view issuer, std::string_view account) {
  // The issuer appears both in the label and as a parameter. Its own colons are escaped, so the
  // plain one still separates it from the account.
  std::string uri = fmt::format("{}{}:{}?secret={}&issuer={}", kUriPrefix, PercentEncode(issuer),
                                PercentEncode(account), Base32Encode(key.secret), PercentEncode(issuer));
  // The algorithm, digits and period are written just when they differ from SHA1, 6 and 30
  // seconds, the usual values for such URIs, which keeps the common one short.
  if (key.algorithm != CodeAlgorithm::kSha1) uri += fmt::format("&algorithm={}", AlgorithmName(key.algorithm));
  if (key.digits != 6) uri += fmt::format("&digits={}", key.digits);
  if (key.period != std::chrono::seconds(30)) uri += fmt::format("&period={}", key.period.count());
  return uri;
}

}  // namespace z7::crypto
