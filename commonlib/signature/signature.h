// The signing string of an HTTP request: by default its method, path, raw query and body;
// when the request carries X-Z7-Sign-Headers, the fields that header lists.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/base/error.h"

namespace z7::commonlib::signature {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Names the fields to sign; reserved by this utility.
inline constexpr std::string_view kSignHeadersHeader = "X-Z7-Sign-Headers";

// Resolves a parenthesised pseudo-field such as "(method)" for a request.
using FieldResolver = std::function<base::Result<std::string>(std::string_view field, const Request& request)>;

// "(method)", "(path)" (path and query), "(host)", "(body)"; anything else is "Bad field".
base::Result<std::string> GetSignFieldValueDefault(std::string_view field, const Request& request);

base::Result<std::string> GetSignString(const Request& request, const FieldResolver& resolver);

}  // namespace z7::commonlib::signature
