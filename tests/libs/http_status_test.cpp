/*
 * Looks up a table of status codes with StandardReasonPhrase and compares each phrase exactly,
 * including codes for which the answer must be empty. An empty phrase is the way the function says
 * that it has none.
 */
#include "libs/http_status.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace marlowkest::libs {
namespace {

// The phrases of RFC 9110 (and 6585 for 428, 429, 431, 511; 7725 for 451),
// which stand in for the reason that HTTP/2 answers do not send.
TEST(StandardReasonPhrase, EveryRegisteredStatus) {
  // The codes without a phrase probe the edges of the lookup: 99 and 600 lie just outside the
  // range 100 to 599, 102, 207 and 506 directly follow codes that have a phrase, and 306 lies
  // between two that do. -404 and 1404 would come out as "Not Found" if the sign or the leading
  // digit were dropped.
  const std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
      // Unused, unregistered or out of range: no phrase, the status alone.
      {0, ""},
      {-404, ""},
      {99, ""},
      {102, ""},
      {207, ""},
      {306, ""},
      {418, ""},
      {499, ""},
      {506, ""},
      {599, ""},
      {600, ""},
      {1404, ""},
  };
  for (const auto& [status, phrase] : phrases) {
    // A mismatch does not stop the loop, so one run lists every wrong code; the status is added
    // because the phrases alone would not identify the row when both sides are unexpected.
    EXPECT_EQ(StandardReasonPhrase(status), phrase) << status;
  }
}

}  // namespace
}  // namespace marlowkest::libs
