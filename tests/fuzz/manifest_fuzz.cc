// Fuzzes the JSON readers and writers (both manifest readers, the output
// manifest, the credentials file and the portal's token-check answer): any
// input must either be refused with an error or read, and what we write must
// read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "json/reader.h"
#include "json/writer.h"
#include "manifest/manifest.h"

namespace {

using namespace norvane;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string Compact(const json::Value& v) {
  std::string out;
  if (!json::AppendCompact(out, v)) Die("a value from the reader failed to encode", "");
  return out;
}

// The generic form: parse, write compact, parse again: the same text.
void CheckGeneric(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return;
  const std::string once = Compact(*v);
  auto again = json::Parse(once);
  if (!again) Die("compact output does not parse", once + "\n" + again.error().message());
  if (Compact(*again) != once) Die("compact output is not a fixed point", once);
}

// The typed record: its compact form reads back to the same compact form.
void CheckTyped(std::string_view text) {
  auto m = manifest::Decode(text);
  if (!m) return;
  (void)manifest::Validate(*m);
  const std::string once = manifest::Compact(*m);
  auto again = manifest::Decode(once);
  if (!again) Die("compact form does not decode", once + "\n" + again.error().message());
  if (manifest::Compact(*again) != once) Die("compact form is not a fixed point", once);
}

// The output manifest: what we write parses to the map we were given.
void CheckOutput(std::string_view text) {
  auto raw = manifest::DecodeRaw(text);
  if (!raw) return;
  const manifest::BuildMeta meta{.Checksum = "c<>&", .Size = 42, .HostAPIVersion = "1", .BuiltAt = "t\u2028"};
  auto out = manifest::EncodeWithBuild(*raw, meta);
  if (!out) Die("output manifest failed to encode", out.error().message());
  if (out->empty() || out->back() != '\n') Die("output manifest lacks its final line feed", *out);
  auto back = json::Parse(*out);
  if (!back) Die("output manifest does not parse", *out + "\n" + back.error().message());
  if (Compact(*back) != Compact(json::Value{*raw})) Die("output manifest reads back differently", *out);
}

// The credentials file: what we store reads back to the same record.
void CheckCredentials(std::string_view text) {
  (void)auth::DecodeVerifyAnswer(text);
  auto creds = auth::DecodeCredentials(text);
  if (!creds) return;
  const std::string once = auth::EncodeCredentials(*creds);
  if (once.empty() || once.back() != '\n') Die("credentials file lacks its final line feed", once);
  auto again = auth::DecodeCredentials(once);
  if (!again) Die("stored credentials do not decode", once + "\n" + again.error().message());
  if (auth::EncodeCredentials(*again) != once) Die("stored credentials read back differently", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckGeneric(text);
  CheckTyped(text);
  CheckOutput(text);
  CheckCredentials(text);
  return 0;
}
