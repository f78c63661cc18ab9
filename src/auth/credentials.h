// The stored portal login: ~/.norvane/credentials.json. Nothing here prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane::auth {

// The portal's description of the signed-in user.
struct User {
  std::string ID;     // "id"
  std::string Name;   // "name"
  std::string Email;  // "email"
};

// One login: the bearer token, the portal that issued it, and its user.
struct Credentials {
  std::string Token;                // "token"
  std::string Portal;               // "portal", exactly as the login used it
  std::optional<auth::User> User;   // "user", omitted when absent
};

// Whether `token` can travel in an Authorization header: printable ASCII
// without spaces. A line break or a control character in it would write
// headers of its own into the request to the portal.
bool UsableToken(std::string_view token);

// The environment variable that, when set and not empty, holds a token that
// acts instead of the stored login (CI), and the one naming its portal.
inline constexpr const char* kTokenVariable = "NORVANE_TOKEN";
inline constexpr const char* kPortalVariable = "NORVANE_PORTAL";

// Each function takes the home folder the file lives under (a context's
// home; "" when unknown, which fails as "$HOME is not defined").

// .norvane/credentials.json under `home`.
base::Result<std::string> CredentialsPath(const std::string& home);

// Writes the file: mode 0600, replaced atomically, folder created 0755.
base::Status StoreCredentials(const Credentials& creds, const std::string& home);

// Reads the file; "not logged in — run 'norvane login' first" when it is
// missing or its token is empty, "corrupted credentials file: …" when it does
// not decode or its token is not a UsableToken.
base::Result<Credentials> LoadCredentials(const std::string& home);

// Deletes the file; a missing file is no error.
base::Status ClearCredentials(const std::string& home);

// Whether LoadCredentials succeeds.
bool IsAuthenticated(const std::string& home);

// The login a command acts with: the values of NORVANE_TOKEN and
// NORVANE_PORTAL given (nullptr when unset) when the token is set and not
// empty, never written to disk; otherwise LoadCredentials. A NORVANE_TOKEN
// that is not a UsableToken is an error that does not repeat it.
base::Result<Credentials> ActiveCredentials(const char* token, const char* portal, const std::string& home);

// The login that a NORVANE_TOKEN value gives (with the NORVANE_PORTAL value or
// the default portal, and no user), or none when it is unset or empty.
std::optional<Credentials> TokenFromEnvironment(const char* token, const char* portal);

// The file's bytes for `creds`: two-space indentation, members in declaration
// order, "<", ">" and "&" as \u003c, \u003e and \u0026, a final line feed.
std::string EncodeCredentials(const Credentials& creds);

// Decodes the file's bytes (keys exact, else ignoring case; unknown members
// ignored; a wrong type is an error). Errors carry the reader's description.
base::Result<Credentials> DecodeCredentials(std::string_view data);

// Decodes the portal's token-check answer, an object whose "user" member is a
// User; none when that member is missing or null. Same rules and errors.
base::Result<std::optional<User>> DecodeVerifyAnswer(std::string_view data);

}  // namespace norvane::auth
