// Signing strings. The request body is only read, never consumed, so the request can still
// be sent afterwards.
#include "commonlib/signature/signature.h"

#include <vector>

#include <fmt/format.h>

#include "commonlib/headers/headers.h"
#include "lib/base/strings.h"

namespace z7::commonlib::signature {
namespace {

namespace http = boost::beast::http;

std::string_view Target(const Request& request) {
  return std::string_view(request.target().data(), request.target().size());
}

std::string_view PathOf(const Request& request) {
  const std::string_view target = Target(request);
  // Without a '?' find gives npos, and substr(0, npos) is the whole target.
  return target.substr(0, target.find('?'));
}

std::string_view RawQueryOf(const Request& request) {
  const std::string_view target = Target(request);
  const size_t mark = target.find('?');
  // "/a?" and "/a" both give an empty query, so callers cannot tell them apart.
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::string HeaderValue(const Request& request, std::string_view name) {
  const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  // Beast compares header names without regard to case, so x-trace finds X-Trace. A missing header
  // and one with an empty value both come back as an empty string.
  return it == request.end() ? std::string() : std::string(it->value());
}

// Parentheses are added here for the pseudo-fields only. Any other character splits: "X_Trace"
// becomes the two fields "X" and "Trace".
bool IsFieldCharacter(char32_t c) { return headers::IsValid(c) || c == U'(' || c == U')'; }

// Splits at every character that cannot be part of a field; empty fields are dropped.
std::vector<std::string> SplitFields(std::string_view list) {
  std::vector<std::string> fields;
  std::string current;
  for (size_t i = 0; i < list.size();) {
    char32_t c = 0;
    size_t length = base::DecodeUtf8(list, i, c);
    if (length == 0) {  // a byte that is not UTF-8 separates like any other non-name character
      length = 1;
      c = U'\uFFFD';
    }
    // The original UTF-8 bytes are copied, not re-encoded. For an undecodable byte, the length of
    // 1 keeps the loop moving and U+FFFD, being neither letter nor number, ends the current field.
    if (IsFieldCharacter(c)) {
      current.append(list.substr(i, length));
    } else if (!current.empty()) {
      fields.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      current.clear();
    }
    i += length;
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

}  // namespace

base::Result<std::string> GetSignFieldValueDefault(std::string_view field, const Request& request) {
  if (field == "(method)") return std::string(request.method_string());
  if (field == "(path)") {
    const std::string_view query = RawQueryOf(request);
    return query.empty() ? std::string(PathOf(request)) : fmt::format("{}?{}", PathOf(request), query);
  }
  if (field == "(host)") return HeaderValue(request, "Host");
  if (field == "(body)") return request.body();
  return base::Unexpected(base::Errorf("Bad field {}", field));
}

base::Result<std::string> GetSignString(const Request& request, const FieldResolver& resolver) {
  const std::string list = HeaderValue(request, kSignHeadersHeader);
  if (list.empty()) {
    // All three blanks are written even when parts are empty, so "GET /a" without query or body
    // ends in two blanks.
    return fmt::format("{} {} {} {}", std::string_view(request.method_string()), PathOf(request), RawQueryOf(request),
                       request.body());
  }
  std::string out;
  for (const std::string& field : SplitFields(list)) {
    // front() needs a non-empty field, which SplitFields guarantees by dropping empty ones.
    if (field.front() == '(') {
      auto value = resolver(field, request);
      if (!value) return base::Unexpected(value.error());
      out += *value;
    } else {
      // An absent header adds nothing but still gets its blank below, so its place stays visible:
      // "X-Missing (method)" gives " GET".
      out += HeaderValue(request, field);
    }
    out += ' ';
  }
  // Each field adds at least its blank, so out is empty only when the list held separators alone.
  // This check also keeps pop_back off an empty string.
  if (out.empty()) return base::Unexpected(base::Errorf("No available field in {}: {}", kSignHeadersHeader, list));
  out.pop_back();
  return out;
}

}  // namespace z7::commonlib::signature
