#include "auth/credentials.h"


#include <array>
#include <cerrno>
#include <cstdlib>

#include "cmd/settings.h"
#include "sys/fs.h"
#include "sys/json.h"

namespace norvane::auth {

namespace {

using sys::json::Decoder;

constexpr std::string_view kNotLoggedIn = "not logged in — run 'norvane login' first";

// A credentials file is a few hundred bytes; anything this large is not one,
// and reading it whole must not exhaust the tool.
constexpr size_t kFileLimit = size_t{1} << 20;

constexpr std::array<std::string_view, 3> kCredentialNames = {"token", "portal", "user"};
constexpr std::array<std::string_view, 3> kUserNames = {"id", "name", "email"};
constexpr std::array<std::string_view, 1> kAnswerNames = {"user"};

void DecodeUser(Decoder& d, std::optional<User>& user) {
  if (d.TakeNull()) return user.reset();
  if (!user) user.emplace();
  d.Object("object", [&](std::string_view key) {
    switch (sys::json::MatchField(key, kUserNames)) {
      case 0: return d.String(user->ID);
      case 1: return d.String(user->Name);
      case 2: return d.String(user->Email);
      default: return d.Skip();
    }
  });
}

void Member(std::string& out, int level, std::string_view key, std::string_view value) {
  sys::json::AppendNewline(out, level);
  sys::json::AppendString(out, key);
  out += ": ";
  sys::json::AppendString(out, value);
}

// Reads the file at `path`, which must be a regular file (a FIFO swapped in
// must not block the tool). `missing` tells that nothing is there.
sys::Result<std::string> ReadSmallFile(const std::string& path, bool& missing) {
  auto fd = sys::OpenRegular(path, &missing);
  if (!fd) return sys::Unexpected(fd.error());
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
    sys::json::AppendNewline(out, 1);
    out += "\"user\": {";
    Member(out, 2, "id", creds.User->ID);
    out += ',';
    Member(out, 2, "name", creds.User->Name);
    out += ',';
    Member(out, 2, "email", creds.User->Email);
    sys::json::AppendNewline(out, 1);
    out += '}';
  }
  sys::json::AppendNewline(out, 0);
  out += "}\n";
  return out;
}

sys::Result<Credentials> DecodeCredentials(std::string_view data) {
  auto tokens = sys::json::Tokenize(data);
  if (!tokens) return sys::Unexpected(tokens.error());
  Decoder d(std::move(*tokens));
  Credentials creds;
  if (!d.TakeNull()) {  // a top-level null leaves the record empty
    d.Object("object", [&](std::string_view key) {
      switch (sys::json::MatchField(key, kCredentialNames)) {
        case 0: return d.String(creds.Token);
        case 1: return d.String(creds.Portal);
        case 2: return DecodeUser(d, creds.User);
        default: return d.Skip();
      }
    });
  }
  if (d.error()) return sys::Unexpected(*d.error());
  return creds;
}

sys::Result<std::optional<User>> DecodeVerifyAnswer(std::string_view data) {
  auto tokens = sys::json::Tokenize(data);
  if (!tokens) return sys::Unexpected(tokens.error());
  Decoder d(std::move(*tokens));
  std::optional<User> user;
  if (!d.TakeNull()) {
    d.Object("object", [&](std::string_view key) {
      if (sys::json::MatchField(key, kAnswerNames) == 0) return DecodeUser(d, user);
      d.Skip();
    });
  }
  if (d.error()) return sys::Unexpected(*d.error());
  return user;
}

sys::Result<std::string> credentialsPath() {
  auto home = sys::HomeDir();
  if (!home) return sys::Unexpected(home.error());
  return sys::JoinPath(*home, ".norvane", "credentials.json");
}

sys::Status StoreCredentials(const Credentials& creds) {
  auto path = credentialsPath();
  if (!path) return sys::Unexpected(path.error());
  if (auto made = sys::MkdirAll(sys::DirName(*path), 0755); !made) return made;
  // A temporary file in the same folder, synced and renamed over the old one:
  // a crash leaves the old login or the new one, never a torn file.
  auto out = sys::AtomicWriter::Create(*path, 0600);
  if (!out) return sys::Unexpected(out.error());
  // Whatever the umask or the mode of the file being replaced, the token is
  // for the owner only.
  if (auto owned = sys::SetMode(out->fd(), 0600, *path); !owned) return owned;
  if (auto written = out->Write(EncodeCredentials(creds)); !written) return written;
  return out->Commit();
}

sys::Result<Credentials> LoadCredentials() {
  auto path = credentialsPath();
  if (!path) return sys::Unexpected(path.error());
  bool missing = false;
  auto data = ReadSmallFile(*path, missing);
  if (!data) {
    if (missing) return sys::Fail(std::string(kNotLoggedIn));
    return sys::Unexpected(data.error());
  }
  auto creds = DecodeCredentials(*data);
  if (!creds) return sys::Unexpected(sys::Error::Wrap("corrupted credentials file", creds.error()));
  if (creds->Token.empty()) return sys::Fail(std::string(kNotLoggedIn));
  return creds;
}

sys::Status ClearCredentials() {
  auto path = credentialsPath();
  if (!path) return sys::Unexpected(path.error());
  return sys::RemoveFile(*path);
}

bool IsAuthenticated() { return LoadCredentials().has_value(); }

std::optional<Credentials> TokenFromEnvironment() {
  const char* token = std::getenv(kTokenVariable);
  if (token == nullptr || *token == '\0') return std::nullopt;
  const char* portal = std::getenv(kPortalVariable);
  return Credentials{.Token = token,
                     .Portal = portal != nullptr && *portal != '\0' ? std::string(portal) : std::string(cmd::kDefaultPortal)};
}

sys::Result<Credentials> ActiveCredentials() {
  if (auto env = TokenFromEnvironment()) return *env;
  return LoadCredentials();
}

}  // namespace norvane::auth
