/*
 * Turns an HTTP status and the body of a refusal into short text for an error message, and tells
 * which statuses are worth another try. ServerMessage caps the body and runs it through nlohmann's
 * event parser with MessageFields as the handler; if that yields no usable field, it falls back to
 * the first line that isn't blank. Either way the words end in ServerText, which masks, cuts,
 * trims and escapes them in that order. The status functions are plain lookups, and nothing here
 * keeps state between calls.
 */
#include "libs/http_status.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/quote.h"

namespace marlowkest::libs {
namespace {

using Json = nlohmann::json;

// Picks the "error" and "message" strings of a top-level object from the
// parser's events, keeping nothing else, however large or deep the body.
class MessageFields {
 public:
  // Unset until a string is seen for the key, so an empty string still counts as found. When a key
  // is repeated, the last string wins.
  std::optional<std::string> error;
  std::optional<std::string> message;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  // Depth 1 means directly inside the outermost object. In {"error": {"message": "x"}} the string
  // arrives at depth 2, so neither field is set.
  bool string(Json::string_t& text) {
    if (depth_ == 1 && key_ == Key::kError) error = text;
    if (depth_ == 1 && key_ == Key::kMessage) message = text;
    return value();
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Keys of nested objects are let through without touching key_.
  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      key_ = name == "error" ? Key::kError : name == "message" ? Key::kMessage : Key::kOther;
    }
    return true;
  }
  // Returning false makes sax_parse report failure through its result instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Key { kOther, kError, kMessage };

  // Only an object's own fields count; a bare array or text says nothing.
  bool value() { return depth_ > 0; }
  // The key of the member being read stays through its value; only a
  // string at the object's own level is taken (string()).
  bool open(bool object) {
    // Returning false stops the parser, so a top-level array ends the parse at its first bracket.
    if (depth_ == 0 && !object) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Number of objects and arrays now open; 0 before the outermost object starts and again after it
  // ends.
  size_t depth_ = 0;
  Key key_ = Key::kOther;
};

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Trimming first skips leading blank lines, and trimming again drops the \r of a CRLF ending:
// "\r\n Denied\r\nmore" gives "Denied". Without a newline the whole body is the line.
std::string_view firstLine(std::string_view body) {
  body = trim(body);
  return trim(body.substr(0, body.find('\n')));
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run.
std::string_view StandardReasonPhrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string ServerMessage(std::string_view body,
                          const std::function<std::string(std::string_view)>& mask) {
  body = body.substr(0, std::min(body.size(), kMaxRefusalBodyBytes));
  std::string_view text;
  MessageFields fields;
  // True only when the entire text is valid JSON and no handler returned false. An object cut
  // short by the size cap therefore counts as plain text, even if a field was already picked up.
  const bool whole = Json::sax_parse(body, &fields);
  if (whole && (fields.error || fields.message)) {
    // The view points into `fields`, which must outlive the ServerText call below.
    text = trim(fields.error ? *fields.error : *fields.message);
  } else {
    text = firstLine(body);
  }
  return ServerText(text, mask);
}

std::string ServerText(std::string_view said,
                       const std::function<std::string(std::string_view)>& mask) {
  // Masked whole before the cut, so that no part of a secret is left at the
  // end; escaped after it, so that no escape is cut in two.
  std::string text = mask ? mask(said) : std::string(said);
  // The limit counts bytes after masking but before escaping.
  if (text.size() > kMaxServerMessageBytes) {
    size_t cut = kMaxServerMessageBytes;
    // Back to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i) --cut;
    text.resize(cut);
  }
  // Trimmed here because masking or the cut can leave blanks at the ends.
  return EscapeControls(trim(text));
}

// Not the whole 5xx range: 501 and 505 give false, and so does 429.
bool IsTransientStatus(long status) {
  return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace marlowkest::libs
