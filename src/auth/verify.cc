#include "auth/verify.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "sys/http_client.h"

namespace norvane::auth {

namespace {

// The answer is a small JSON object; a portal error page is shown as text.
constexpr size_t kAnswerLimit = size_t{1} << 20;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

sys::Result<std::optional<User>> VerifyToken(std::string_view portal, std::string_view token,
                                             const std::function<bool()>& cancelled) {
  sys::ClientRequest request{
      .method = "GET",
      .url = fmt::format("{}/api/auth/cli-verify", portal),
      .headers = {{"Authorization", fmt::format("Bearer {}", token)}},
      .total_timeout = std::chrono::seconds(kVerifySeconds),
      .max_response = kAnswerLimit,
      .cancelled = cancelled,
  };
  auto answer = sys::SendHttp(request);
  if (!answer) return sys::Unexpected(answer.error());
  if (answer->status != 200) return sys::Failf("server returned {}: {}", answer->status, TrimSpace(answer->body));
  return DecodeVerifyAnswer(answer->body);
}

}  // namespace norvane::auth
