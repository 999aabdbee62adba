// The request framing of the HTTP front end, without a socket: Beast's
// request parser with the front end's settings (header block at most 64 KiB,
// no body limit while the head is read, then the endpoint's limit), the way
// the front end drives it (head first; a body of known length read straight
// from the connection, a chunked one through the parser, both on demand; the
// next request of a persistent connection from the bytes left over), and our
// own readings of the head (target_path, percent_decode).
//
// Input: byte 0 picks the endpoint's body limit (low nibble) and how many
// bytes each socket read hands over (high nibble); the rest is what the
// client sends on one connection.
#pragma once

#include "common.h"
#include "http/request_target.h"
#include "base/text.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::fuzz {

namespace http_detail {

namespace beast = boost::beast;
namespace http = beast::http;

// The front end's header block limit and body read slice (HEADER_LIMIT and
// BODY_SLICE of the HTTP frame).
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t BODY_SLICE = 4 * 1024 * 1024;

// A connection's incoming bytes, handed out at most `chunk` at a time, then
// the end of the stream.
class ChunkStream {
 public:
  ChunkStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (pos_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t want = std::min(chunk_, data_.size() - pos_);
    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data() + pos_, want));
    pos_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

inline bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A Content-Length value as RFC 9112 allows it: one decimal number, or a
// list of equal ones. Nothing for anything else (or a number beyond 64 bits).
inline std::optional<std::uint64_t> content_length_value(std::string_view v) {
  std::optional<std::uint64_t> result;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = v.find(',', start);
    std::string_view item = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && is_ows(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_ows(item.back())) item.remove_suffix(1);
    if (item.empty() || !all_ascii_digits(item)) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : item) {
      if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (result && *result != n) return std::nullopt;
    result = n;
    if (comma == std::string_view::npos) return result;
    start = comma + 1;
  }
}

// The body limits endpoints use (small ones so that limits are reached).
constexpr std::size_t LIMITS[] = {0, 1, 2, 7, 16, 100, 1024, 65536, 20971520, 419430400};
constexpr std::size_t CHUNKS[] = {1, 2, 3, 5, 8, 64, 512, 4096, 65536};

}  // namespace http_detail

inline void http_request(std::string_view input) {
  using namespace http_detail;
  if (input.empty()) return;
  const auto sel = static_cast<unsigned char>(input[0]);
  const std::size_t limit = LIMITS[(sel & 0x0F) % std::size(LIMITS)];
  const std::size_t chunk = CHUNKS[(sel >> 4) % std::size(CHUNKS)];
  ChunkStream stream(input.substr(1), chunk);
  beast::flat_buffer buffer;

  // One request after another, as long as the connection stays open.
  for (int served = 0; served < 1000; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);
    const std::size_t start = stream.position() - buffer.size();
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;  // the front end answers 400 or closes
    const std::size_t head_bytes = stream.position() - buffer.size() - start;
    FUZZ_CHECK(head_bytes <= HEADER_LIMIT, "head of " + std::to_string(head_bytes) + " bytes accepted");
    FUZZ_CHECK(parser.is_header_done(), "head not complete");

    auto& msg = parser.get();
    const std::string target(msg.target());
    const std::string_view path = target_path(target);
    FUZZ_CHECK(path.find_first_of("?#") == std::string_view::npos, "path keeps its query: " + std::string(path));
    if (!target.empty() && target[0] == '/') {
      FUZZ_CHECK(path.data() == target.data(), "origin-form path is not the target's start");
      FUZZ_CHECK(!path.empty() && path[0] == '/', "origin-form path lost its slash");
    }
    const std::string decoded = percent_decode(path);
    FUZZ_CHECK(valid_utf8(decoded), "decoded path is not UTF-8");

    // Framing: a Content-Length the parser took is one exact decimal number
    // (repeated values all equal); it never stands beside chunked coding.
    std::optional<std::uint64_t> declared;
    bool any_length = false;
    for (const auto& f : msg) {
      if (f.name() != http::field::content_length) continue;
      any_length = true;
      auto v = content_length_value(f.value());
      FUZZ_CHECK(v.has_value(), "Content-Length accepted: " + std::string(f.value()));
      FUZZ_CHECK(!declared || *declared == *v, "differing Content-Length values accepted");
      declared = v;
    }
    FUZZ_CHECK(!(any_length && parser.chunked()), "Content-Length together with chunked coding accepted");
    if (declared) {
      FUZZ_CHECK(parser.content_length() && *parser.content_length() == *declared,
                 "parser's length differs from the field");
    }
    if (!declared && !parser.chunked())
      FUZZ_CHECK(parser.is_done(), "a request without length or chunked coding expects a body");

    // A coding list that does not end in chunked: refused, the connection closes.
    if (msg.count(http::field::transfer_encoding) && !parser.chunked()) return;

    // The body, on demand with the endpoint's limit, as the front end reads
    // it: a known length straight into the string (what came with the head,
    // then socket reads of at most BODY_SLICE), chunked through the parser.
    std::string body;
    if (!parser.is_done()) {
      if (declared && *declared > limit) return;  // refused before reading: the connection closes
      if (declared) {
        body.resize(static_cast<std::size_t>(*declared));
        std::size_t got = std::min(body.size(), buffer.size());
        boost::asio::buffer_copy(boost::asio::buffer(body.data(), got), buffer.data());
        buffer.consume(got);
        while (got < body.size()) {
          std::size_t want = std::min(body.size() - got, BODY_SLICE);
          std::size_t n = stream.read_some(boost::asio::buffer(body.data() + got, want), ec);
          got += n;
          if (ec && got < body.size()) return;  // cut short: the connection closes
        }
      } else {
        parser.body_limit(limit);
        while (!ec && !parser.is_done()) http::read_some(stream, buffer, parser, ec);
        if (ec) return;  // too large, cut short or malformed: the connection closes
        body = std::move(msg.body());
      }
    }
    FUZZ_CHECK(!declared || body.size() == *declared, "body length differs from Content-Length");
    FUZZ_CHECK(body.size() <= limit, "body beyond the endpoint's limit");
    if (!msg.keep_alive()) return;
  }
}

}  // namespace orv::fuzz
