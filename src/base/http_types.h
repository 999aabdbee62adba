// What a handler sees of a request and what it hands back to the HTTP frame.
// The frame alone talks to the socket: it reads bodies on demand (so the
// endpoint chooses the limit), writes replies, and decides whether the
// connection stays open.
#pragma once

#include "base/gzip.h"
#include "base/json.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv {

// A failure that the API boundary turns into 500 {"error": what()}.
// `body` raises it with the text "too large" for an oversize body.
struct HttpFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Raised by `body` when the announced or decoded body exceeds the limit.
struct BodyTooLarge : HttpFailure {
  BodyTooLarge() : HttpFailure("too large") {}
};

inline constexpr size_t DEFAULT_BODY_LIMIT = 20971520;

struct Request {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string target;  // as the client sent it, query included
  std::string path;    // path component, percent-decoded as UTF-8
  std::string peer_ip;
  std::vector<std::pair<std::string, std::string>> fields;  // header fields in order

  // Value of the first header field `name` (case-insensitive); "" if absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  // Reads the whole body with the given limit (set by the frame).
  // Throws BodyTooLarge over the limit, HttpFailure on a time-out or a
  // broken connection.
  std::function<std::string(size_t limit)> read_body;
  // The body limit of the request's endpoint, set by the route table.
  size_t body_limit = DEFAULT_BODY_LIMIT;

  std::string body() const { return read_body(body_limit); }
  // The body parsed as a JSON object; the empty object when the body is too
  // large, not UTF-8 or not JSON (an empty body reads as {}). A time-out is
  // raised, and so is HttpFailure for JSON that is not an object.
  Json json_body() const;
};

// Who calls an API endpoint, as the route table found it: the session's
// token and user name (both "" on a public path), and the method the table
// saw ("GET" for GET and HEAD, "POST").
struct Caller {
  std::string token;
  std::string user;
  std::string method;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields, in order
  // The body as a list of pieces sent one after another, so large cached
  // texts are shared instead of copied per request.
  std::vector<std::shared_ptr<const std::string>> body;
  // Per body piece (same index), an optional shared compressed form.
  std::vector<std::shared_ptr<const LazyDeflate>> deflated;
  // The data store's JSON: compressed for a client that accepts gzip whatever
  // its size (other JSON replies only above 8 KiB).
  bool compress_always = false;

  size_t body_size() const {
    size_t n = 0;
    for (const auto& p : body) n += p->size();
    return n;
  }
  void append(std::string bytes) { body.push_back(std::make_shared<const std::string>(std::move(bytes))); }
  void append(std::shared_ptr<const std::string> piece) { body.push_back(std::move(piece)); }
  void append(std::shared_ptr<const std::string> piece, std::shared_ptr<const LazyDeflate> compressed) {
    deflated.resize(body.size());
    body.push_back(std::move(piece));
    deflated.push_back(std::move(compressed));
  }

  static Reply json(int status, const Json& value);
  static Reply text(int status, std::string text, std::string content_type);
  static Reply bytes(int status, std::string bytes, std::string content_type);
  static Reply redirect(std::string target);
  // {"error": code}
  static Reply error(int status, const std::string& code);
};

}  // namespace orv
