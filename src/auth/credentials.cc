#include "auth/credentials.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "json/fields.h"
#include "json/reader.h"
#include "json/writer.h"
#include "settings/settings.h"
#include "sys/fs.h"
#include "sys/remove.h"

namespace norvane::auth {

// The field tables of the credentials file and the portal's answer, found by
// the JSON record reader through the record's type.
auto FieldsOf(const User*) {
  using json::F;
  return std::tuple{F("id", &User::ID), F("name", &User::Name), F("email", &User::Email)};
}
auto FieldsOf(const Credentials*) {
  using json::F;
  return std::tuple{F("token", &Credentials::Token), F("portal", &Credentials::Portal), F("user", &Credentials::User)};
}

namespace {

// The portal's answer to a token check: only "user" is read.
struct VerifyAnswer {
  std::optional<auth::User> User;
};
auto FieldsOf(const VerifyAnswer*) { return std::tuple{json::F("user", &VerifyAnswer::User)}; }

constexpr std::string_view kNotLoggedIn = "not logged in — run 'norvane login' first";

// A credentials file is a few hundred bytes; anything this large is not one,
// and reading it whole must not exhaust the tool.
constexpr size_t kFileLimit = size_t{1} << 20;

void Member(std::string& out, int level, std::string_view key, std::string_view value) {
  json::AppendNewline(out, level);
  json::AppendString(out, key);
  out += ": ";
  json::AppendString(out, value);
}

// Reads the file at `path`, which must be a regular file (a FIFO swapped in
// must not block the tool). `missing` tells that nothing is there.
base::Result<std::string> ReadSmallFile(const std::string& path, bool& missing) {
  auto fd = sys::OpenRegular(path, &missing);
  if (!fd) return base::Unexpected(fd.error());
  return sys::ReadRest(*fd, path, kFileLimit);
}

}  // namespace

std::string EncodeCredentials(const Credentials& creds) {
  std::string out = "{";
  Member(out, 1, "token", creds.Token);
  out += ',';
  Member(out, 1, "portal", creds.Portal);
  if (creds.User) {
    out += ',';
    json::AppendNewline(out, 1);
    out += "\"user\": {";
    Member(out, 2, "id", creds.User->ID);
    out += ',';
    Member(out, 2, "name", creds.User->Name);
    out += ',';
    Member(out, 2, "email", creds.User->Email);
    json::AppendNewline(out, 1);
    out += '}';
  }
  json::AppendNewline(out, 0);
  out += "}\n";
  return out;
}

base::Result<Credentials> DecodeCredentials(std::string_view data) {
  return json::DecodeRecord<Credentials>(data);
}

base::Result<std::optional<User>> DecodeVerifyAnswer(std::string_view data) {
  auto answer = json::DecodeRecord<VerifyAnswer>(data);
  if (!answer) return base::Unexpected(answer.error());
  return std::move(answer->User);
}

base::Result<std::string> CredentialsPath(const std::string& home) {
  if (home.empty()) return base::Unexpected(sys::NoHomeError());
  return sys::JoinPath(home, ".norvane", "credentials.json");
}

base::Status StoreCredentials(const Credentials& creds, const std::string& home) {
  auto path = CredentialsPath(home);
  if (!path) return base::Unexpected(path.error());
  if (auto made = sys::MkdirAll(sys::DirName(*path), 0755); !made) return made;
  // A temporary file in the same folder, synced and renamed over the old one:
  // a crash leaves the old login or the new one, never a torn file.
  auto out = sys::AtomicWriter::Create(*path, 0600);
  if (!out) return base::Unexpected(out.error());
  // Whatever the umask or the mode of the file being replaced, the token is
  // for the owner only.
  if (auto owned = sys::SetMode(out->fd(), 0600, *path); !owned) return owned;
  if (auto written = out->Write(EncodeCredentials(creds)); !written) return written;
  return out->Commit();
}

bool UsableToken(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

base::Result<Credentials> LoadCredentials(const std::string& home) {
  auto path = CredentialsPath(home);
  if (!path) return base::Unexpected(path.error());
  bool missing = false;
  auto data = ReadSmallFile(*path, missing);
  if (!data) {
    if (missing) return base::Fail(std::string(kNotLoggedIn));
    return base::Unexpected(data.error());
  }
  auto creds = DecodeCredentials(*data);
  if (!creds) return base::Unexpected(base::Error::Wrap("corrupted credentials file", creds.error()));
  if (creds->Token.empty()) return base::Fail(std::string(kNotLoggedIn));
  if (!UsableToken(creds->Token)) {
    return base::Fail("corrupted credentials file: the token holds a character no token has — run 'norvane login' again");
  }
  return creds;
}

base::Status ClearCredentials(const std::string& home) {
  auto path = CredentialsPath(home);
  if (!path) return base::Unexpected(path.error());
  return sys::RemoveFile(*path);
}

bool IsAuthenticated(const std::string& home) { return LoadCredentials(home).has_value(); }

std::optional<Credentials> TokenFromEnvironment(const char* token, const char* portal) {
  if (token == nullptr || *token == '\0') return std::nullopt;
  return Credentials{.Token = token,
                     .Portal = portal != nullptr && *portal != '\0' ? std::string(portal) : std::string(kDefaultPortal)};
}

base::Result<Credentials> ActiveCredentials(const char* token, const char* portal, const std::string& home) {
  if (auto env = TokenFromEnvironment(token, portal)) {
    if (!UsableToken(env->Token)) {
      return base::Failf("{} holds a character no token has (a line break, a space, a control character) — set it "
                        "to the token alone",
                        kTokenVariable);
    }
    return *env;
  }
  return LoadCredentials(home);
}

}  // namespace norvane::auth
