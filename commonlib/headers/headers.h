// Characters allowed in an HTTP header name, as the request-signing utilities read them.
#pragma once

namespace z7::commonlib::headers {

// A Unicode letter, a Unicode number, or "-".
bool IsValid(char32_t c);

}  // namespace z7::commonlib::headers
