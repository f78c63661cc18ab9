// The stored portal login: ~/.norvane/credentials.json. Nothing here prints.
#pragma once

#include <optional>
#include <string>

#include "sys/error.h"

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

// ~/.norvane/credentials.json; fails only when the home folder is unknown.
sys::Result<std::string> credentialsPath();

// Writes the file: mode 0600, replaced atomically, folder created 0755.
sys::Status StoreCredentials(const Credentials& creds);

// Reads the file; "not logged in — run 'norvane login' first" when it is
// missing or its token is empty, "corrupted credentials file: …" when it does
// not decode.
sys::Result<Credentials> LoadCredentials();

// Deletes the file; a missing file is no error.
sys::Status ClearCredentials();

// Whether LoadCredentials succeeds.
bool IsAuthenticated();

// The login a command acts with: NORVANE_TOKEN (with NORVANE_PORTAL, or the
// default portal) when that is set, never written to disk; otherwise
// LoadCredentials().
sys::Result<Credentials> ActiveCredentials();

}  // namespace norvane::auth
