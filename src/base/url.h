// URLs as messages, logs and shown configuration carry them.
#pragma once

#include <string>
#include <string_view>

namespace torvan::base {

// The URL with its user part masked ("user:xxxxx@" with a password,
// "xxxxx@" for a user alone, which may be a token) and the value of every
// query parameter that names a secret (token, access_token, key, secret,
// password, jwt; any case) replaced by "xxxxx". Text without "://" comes
// back unchanged.
std::string RedactURL(std::string_view url);

}  // namespace torvan::base
