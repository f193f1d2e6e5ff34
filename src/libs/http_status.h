// What a server's refusal says, in the few words a message line can hold.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace marlowkest::libs {

// The standard reason phrase of an HTTP status ("Not Found" for 404), or ""
// for a code without one. HTTP/2 sends none, so messages take it from here.
std::string_view StandardReasonPhrase(long status);

// A refusal's body is read this far and no further.
inline constexpr size_t kMaxRefusalBodyBytes = size_t{64} * 1024;
// The most of a server's own words that a message shows.
inline constexpr size_t kMaxServerMessageBytes = 200;

// What the server says in the body of a refusal: the "error" field of a JSON
// object (MaxMind's), else its "message" field (GitHub's), else the body's
// first line; blanks around it trimmed, nothing read beyond
// kMaxRefusalBodyBytes, passed through `mask` (which hides secrets a server
// may echo), cut to at most kMaxServerMessageBytes without splitting a UTF-8
// character, and with its control characters escaped.
std::string ServerMessage(std::string_view body,
                          const std::function<std::string(std::string_view)>& mask = {});

// Other words of a server in a message (the reason phrase of its status
// line), as ServerMessage shows its message: passed through `mask`, cut to
// at most kMaxServerMessageBytes without splitting a UTF-8 character,
// trimmed, and with its control characters escaped.
std::string ServerText(std::string_view said,
                       const std::function<std::string(std::string_view)>& mask = {});

// Whether an answer with this status may well succeed when asked again a
// little later: a time-out or a server's passing trouble (408, 500, 502,
// 503, 504).
bool IsTransientStatus(long status);

}  // namespace marlowkest::libs
