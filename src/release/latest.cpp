#include "release/latest.h"

#include <stdlib.h>

#include <charconv>
#include <ctime>
#include <optional>

#include "libs/http.h"
#include "libs/mask.h"
#include "platform/logger.h"

namespace marlowkest::release {
namespace {

// The last second of the year 9999: a reset time beyond it is no time the
// message can show, nor one GitHub would send.
constexpr std::time_t kLastResetTime = 253402300799;

// When the next hour of requests starts, from `x-ratelimit-reset`'s seconds
// since 1970; nothing for a value that is no such time (not a number,
// negative, beyond what the type or a four-digit year holds).
std::optional<std::time_t> resetTime(std::string_view text) {
  std::time_t at = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), at);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (at <= 0 || at > kLastResetTime) return std::nullopt;
  return at;
}

// What to do about GitHub's refusal when it is the API's rate limit: the
// answer says none of the hour's requests is left, and when the next hour
// starts.
std::string rateLimitHint(const libs::HttpResponse& answer, bool with_token) {
  const auto remaining = answer.Header("x-ratelimit-remaining");
  if (!remaining || *remaining != "0") return "";
  std::string hint = with_token ? "GitHub's API rate limit for GITHUB_TOKEN is used up"
                                : "GitHub's API rate limit for this address is used up";
  if (const auto reset = answer.Header("x-ratelimit-reset")) {
    if (const auto at = resetTime(*reset)) {
      hint.append(" until ").append(platform::LocalTimeText(*at));
    }
  }
  if (!with_token) hint.append("; setting GITHUB_TOKEN raises it");
  return hint;
}

}  // namespace

Result<std::string> GitHubToken() {
  const char* token = getenv("GITHUB_TOKEN");
  if (token == nullptr) return "";
  // It goes into a header line: nothing in it may end the line or start
  // another. GitHub's tokens are letters, digits and "_".
  for (const char* c = token; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte <= ' ' || byte == 0x7f) return Fail("GITHUB_TOKEN holds a character no token has");
  }
  return token;
}

Result<Release> Latest(const Config& config) {
  const libs::HttpOptions& http = config.http;
  std::string address = config.api_base;
  address.append("/repos/").append(config.repository).append("/releases");
  auto token = GitHubToken();
  if (!token) return std::unexpected(token.error());
  libs::HttpOptions options = http;
  // For the API's host alone: not for the asset downloads, nor for a host
  // that a redirect leads to.
  options.bearer_token = *token;
  options.mask = [&](std::string_view text) { return libs::MaskKey(text, *token); };
  std::string hint;
  options.on_response = [&](const libs::HttpResponse& answer) -> Result<void> {
    if (answer.status == 403 || answer.status == 429) {
      hint = rateLimitHint(answer, !token->empty());
    }
    if (http.on_response) return http.on_response(answer);
    return {};
  };
  auto body = libs::HttpGetBody(address, kMaxReleaseListBytes, options);
  if (!body) {
    Error error = std::move(body.error());
    if (error.http_status != 0 && !hint.empty()) error.message.append("\n").append(hint);
    return std::unexpected(std::move(error));
  }
  return ChooseLatest(DecodeReleases(*body), config.program_name, config.include_prereleases);
}

}  // namespace marlowkest::release
