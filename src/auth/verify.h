// The portal's check of a token.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "auth/credentials.h"
#include "sys/error.h"

namespace norvane::auth {

// The longest a token check may take, connection included.
inline constexpr int kVerifySeconds = 30;

// Asks the portal who owns `token`: GET portal + "/api/auth/cli-verify" with
// "Authorization: Bearer <token>". Returns the answer's user, none when it
// names none. Errors: the HTTP client's own message (no connection, the time
// limit, "interrupted" once `cancelled` says so), "server returned 401: <the
// body without surrounding white space>" for any status but 200, or the
// decoding error of a 200 answer that is not the expected JSON.
sys::Result<std::optional<User>> VerifyToken(std::string_view portal, std::string_view token,
                                             const std::function<bool()>& cancelled = {});

}  // namespace norvane::auth
