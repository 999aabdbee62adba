#include "http/http_server.h"

#include "app/app.h"
#include "base/platform.h"
#include "http/request_target.h"
#include "base/text.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

namespace orv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t HEADER_LIMIT = 64 * 1024;
constexpr size_t WRITE_SLICE = 4 * 1024 * 1024;
// JSON replies above this size are compressed for clients that accept gzip.
constexpr size_t GZIP_MIN_BYTES = 8 * 1024;
// How long unread body bytes are drained after a closing reply, so the
// client reads the reply instead of a connection reset.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(3);

// The text of a socket failure: the system's own errors in the system's
// text, in UTF-8 whatever the language of the system (platform::error_text).
std::string failure_text(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::error_text(ec.value());
  return ec.message();
}

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm = platform::utc_time(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The connection's socket with a time limit on each operation: a read or
// write that is still waiting for the peer when the limit set before it
// passes fails with beast::error::timeout. A call waits, when it has to, in
// one poll of the socket and then reads or writes what is there, so a request
// on a kept-alive connection costs about three system calls (the connection
// has a thread of its own, so nothing else needs the wait).
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using clock = std::chrono::steady_clock;

  TimedSocket(tcp::socket socket, clock::duration first_limit)
      : socket_(std::move(socket)), deadline_(clock::now() + first_limit) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
  }

  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  void expires_after(clock::duration d) { deadline_ = clock::now() + d; }
  void expires_at(clock::time_point t) { deadline_ = t; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(false, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(true, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  // The throwing forms that the stream concepts also ask for.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  template <class Call>
  static size_t or_throw(Call call) {
    beast::error_code ec;
    size_t n = call(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // A write is tried at once (the send buffer nearly always has room), a
  // read after the wait (on a kept-alive connection the next request is
  // rarely there yet).
  template <class Step>
  size_t transfer(bool writing, beast::error_code& ec, Step step) {
    if (writing) {
      ec = {};
      size_t n = step();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      int ready = platform::wait_socket(static_cast<std::uintptr_t>(socket_.native_handle()), writing,
                                        static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000)));
      if (ready < 0) {
        ec = asio::error::connection_aborted;
        return 0;
      }
      if (ready == 0) continue;  // the deadline check above ends it
      ec = {};
      size_t n = step();
      // Readiness can be spurious; the wait then goes on.
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
    }
  }

  tcp::socket socket_;
  clock::time_point deadline_;
};

// Whether the Transfer-Encoding fields, taken together, name a coding other
// than chunked.
bool names_other_coding(const http::request_parser<http::string_body>::value_type& msg) {
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    for (const CodingItem& item : coding_items(std::string_view(f.value().data(), f.value().size())))
      if (!item.coding.empty() && !ascii_iequals(item.coding, "chunked")) return true;
  }
  return false;
}

// Holds a request body to the pace of Server::Limits: the time limit is set
// once for each slice of the body, never restarted by bytes that merely
// trickle in, so a body sent a byte now and then ends with "timed out".
class BodyPace {
 public:
  BodyPace(TimedSocket& stream, const Server::Limits& limits)
      : stream_(stream), limits_(limits), next_(limits.body_slice) {
    stream_.expires_after(limits_.io);
  }
  // `total` bytes of the body have arrived so far.
  void arrived(size_t total) {
    if (total < next_) return;
    next_ = (total / limits_.body_slice + 1) * limits_.body_slice;
    stream_.expires_after(limits_.io);
  }

 private:
  TimedSocket& stream_;
  const Server::Limits& limits_;
  size_t next_;  // the body's size at which the next slice is complete
};

// Reads the body of one request on demand, once, within the endpoint's
// limit: a body of known length straight into its string, a chunked one
// through the parser (which decodes it). Every failure is remembered, so the
// frame knows whether the body was read whole (the connection can go on) and
// whether the body's own framing was broken (the client's fault).
class BodyReader {
 public:
  using Parser = http::request_parser<http::string_body>;

  BodyReader(Parser& parser, beast::flat_buffer& buffer, TimedSocket& stream, const Server::Limits& limits)
      : parser_(parser),
        buffer_(buffer),
        stream_(stream),
        limits_(limits),
        expects_continue_(beast::iequals(parser.get()[http::field::expect], "100-continue")),
        taken_(parser.is_done()),
        complete_(parser.is_done()) {}

  // The whole body. Throws BodyTooLarge over `limit` (nothing more is read),
  // HttpFailure with "timed out" when the body falls behind the pace, or with
  // the failure's text when the connection breaks.
  std::string read(size_t limit) {
    if (taken_) return body_;
    if (failed_) throw BodyTooLarge();
    auto length = parser_.content_length();
    if (length && *length > limit) {
      failed_ = true;
      throw BodyTooLarge();
    }
    send_continue();
    if (length && !parser_.chunked())
      read_sized(static_cast<size_t>(*length));
    else
      read_chunked(limit);
    taken_ = true;
    complete_ = true;
    return body_;
  }

  // Every byte of the body has been read (none was announced, or read() got it all).
  bool complete() const { return complete_; }
  // The body's chunk framing was broken.
  bool framing_error() const { return framing_error_; }

 private:
  void send_continue() {
    if (!expects_continue_) return;
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ignored;
    stream_.expires_after(limits_.io);
    asio::write(stream_, asio::buffer(cont), ignored);
    expects_continue_ = false;
  }

  // A body of known length is read straight into its string in large slices
  // (the parser would copy it through small reads): first what arrived with
  // the head, then the rest from the socket.
  void read_sized(size_t length) {
    body_.resize(length);
    size_t got = std::min(body_.size(), buffer_.size());
    asio::buffer_copy(asio::buffer(body_.data(), got), buffer_.data());
    buffer_.consume(got);
    BodyPace pace(stream_, limits_);
    while (got < body_.size()) {
      size_t want = std::min(body_.size() - got, limits_.body_slice);
      beast::error_code rec;
      got += stream_.read_some(asio::buffer(body_.data() + got, want), rec);
      pace.arrived(got);
      if (rec && got < body_.size()) {
        failed_ = true;
        body_.clear();
        throw HttpFailure(rec == beast::error::timeout ? "timed out" : failure_text(rec));
      }
    }
  }

  // The pace counts decoded bytes: chunk framing alone never earns time.
  void read_chunked(size_t limit) {
    parser_.body_limit(limit);
    BodyPace pace(stream_, limits_);
    beast::error_code rec;
    while (!rec && !parser_.is_done()) {
      http::read_some(stream_, buffer_, parser_, rec);
      pace.arrived(parser_.get().body().size());
    }
    if (rec == http::error::body_limit) {
      failed_ = true;
      throw BodyTooLarge();
    }
    if (rec) {
      failed_ = true;
      framing_error_ = rec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                       rec != http::error::partial_message && rec != http::error::end_of_stream;
      throw HttpFailure(rec == beast::error::timeout ? "timed out" : failure_text(rec));
    }
    body_ = std::move(parser_.get().body());
  }

  Parser& parser_;
  beast::flat_buffer& buffer_;
  TimedSocket& stream_;
  const Server::Limits& limits_;
  bool expects_continue_;
  bool taken_;
  bool complete_;
  bool failed_ = false;
  bool framing_error_ = false;
  std::string body_;
};

class Connection {
 public:
  Connection(tcp::socket socket, const Server::Handler& handler, const Server::Limits& limits)
      : stream_(std::move(socket), limits.io), handler_(handler), limits_(limits) {}

  void run() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    peer_ip_ = ec ? "" : peer.address().to_string();  // the listener is IPv4 only
    while (serve_one()) {
    }
    stream_.socket().close(ec);
  }

 private:
  // Serves one request; false when the connection is to be closed.
  bool serve_one() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // each endpoint checks its own limit in read_body
    beast::error_code ec;
    stream_.expires_after(limits_.io);
    http::read_header(stream_, buffer_, parser, ec);
    if (ec) {
      // A malformed head, or one over the limit, gets 400; a client that went
      // quiet or away gets nothing.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        Reply r = Reply::text(400, "Bad request", "text/plain; charset=utf-8");
        write_reply(r, false, true);
      }
      return false;
    }
    auto& msg = parser.get();
    Request req;
    req.target = std::string(msg.target());
    req.path = percent_decode(target_path(req.target));
    req.peer_ip = peer_ip_;
    for (const auto& f : msg) req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));

    // A Transfer-Encoding whose final coding is not chunked leaves the end of
    // the body unknown; its bytes must never be read as the next request.
    if (msg.count(http::field::transfer_encoding) && !parser.chunked()) {
      Reply r = Reply::text(400, "Bad request", "text/plain; charset=utf-8");
      write_reply(r, false, true);
      return false;
    }
    // One that ends in chunked but names another coding (gzip, identity...)
    // asks for a decoding this server does not do: the body would be taken
    // still encoded, so the request is refused, and its body never read.
    if (parser.chunked() && names_other_coding(msg)) {
      Reply r = Reply::text(501, "Not implemented", "text/plain; charset=utf-8");
      write_reply(r, false, true);
      return false;
    }

    bool head = false;
    switch (msg.method()) {
      case http::verb::get: req.method = "GET"; break;
      case http::verb::head: req.method = "HEAD"; head = true; break;
      case http::verb::post: req.method = "POST"; break;
      default: {
        Reply r = Reply::text(501, "Not implemented", "text/plain; charset=utf-8");
        const bool close = !parser.is_done() || !msg.keep_alive();
        return write_reply(r, false, close) && !close;
      }
    }

    BodyReader reader(parser, buffer_, stream_, limits_);
    req.read_body = [&reader](size_t limit) { return reader.read(limit); };

    Reply reply = handler_(req);
    // Broken framing is the client's fault whatever the handler made of it.
    if (reader.framing_error()) reply = Reply::text(400, "Bad request", "text/plain; charset=utf-8");
    bool gzipped = false;
    if (reply.status != 304 && reply.content_type.rfind("application/json", 0) == 0 &&
        (reply.compress_always || reply.body_size() > GZIP_MIN_BYTES) && accepts_gzip(req.header("Accept-Encoding"))) {
      reply.body = gzip_body(reply.body, reply.deflated);
      reply.deflated.clear();
      gzipped = true;
    }
    // Unread body bytes must never be taken for the start of the next request.
    bool close = !reader.complete() || !msg.keep_alive();
    bool sent = write_reply(reply, head, close, gzipped);
    return sent && !close;
  }

  bool write_reply(const Reply& r, bool head, bool close, bool gzipped = false) {
    std::string h;
    h.reserve(512);
    h += "HTTP/1.1 ";
    h += std::to_string(r.status);
    h += ' ';
    h += reason_phrase(r.status);
    h += "\r\nServer: Orvanta/";
    h += APP_VERSION;
    h += "\r\nDate: ";
    h += http_date();
    h += "\r\nContent-Type: ";
    h += r.content_type;
    h += "\r\nContent-Length: ";
    h += std::to_string(r.body_size());
    h += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n";
    if (gzipped) h += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    for (const auto& [name, value] : r.headers) {
      h += name;
      h += ": ";
      h += value;
      h += "\r\n";
    }
    if (close) h += "Connection: close\r\n";
    h += "\r\n";
    // Written in slices of at most WRITE_SLICE bytes, each with its own
    // time limit, so a large reply to a slow client is bounded by inactivity.
    std::vector<asio::const_buffer> all;
    all.emplace_back(asio::buffer(h));
    if (!head)
      for (const auto& p : r.body)
        if (!p->empty()) all.emplace_back(asio::buffer(*p));
    std::vector<asio::const_buffer> slice;
    size_t slice_bytes = 0;
    auto flush = [&]() -> bool {
      if (slice.empty()) return true;
      beast::error_code ec;
      stream_.expires_after(limits_.io);
      asio::write(stream_, slice, ec);
      slice.clear();
      slice_bytes = 0;
      return !ec;
    };
    for (auto b : all) {
      while (b.size() > 0) {
        size_t take = std::min(b.size(), WRITE_SLICE - slice_bytes);
        slice.emplace_back(b.data(), take);
        slice_bytes += take;
        b += take;
        if (slice_bytes == WRITE_SLICE && !flush()) return false;
      }
    }
    if (!flush()) return false;
    if (close) drain();
    return true;
  }

  // Half-closes and reads what the client still sends for a short while.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    static thread_local char sink[65536];
    stream_.expires_at(deadline);
    for (beast::error_code rec; !rec;) stream_.read_some(asio::buffer(sink), rec);
  }

  TimedSocket stream_;
  beast::flat_buffer buffer_;
  const Server::Handler& handler_;
  const Server::Limits& limits_;
  std::string peer_ip_;
};

}  // namespace

std::string reason_phrase(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

struct Server::Impl {
  Handler handler;
  Limits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Server::Server(Handler handler) : Server(std::move(handler), Limits{}) {}
Server::Server(Handler handler, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
}
Server::~Server() = default;

std::optional<std::string> Server::bind(long long port) {
  if (port < 0 || port > 65535) return std::string("port must be 0-65535");
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return failure_text(ec);
  // Rebinding a port in its closing wait works; a live listener still refuses.
  platform::set_listener_port_use(static_cast<std::uintptr_t>(a.native_handle()));
  a.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return failure_text(ec);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure_text(ec);
  return std::nullopt;
}

void Server::serve() {
  for (;;) {
    // Every connection's socket is used with blocking calls on its own
    // thread; the shared io_context only owns them (nothing runs on it).
    beast::error_code ec;
    tcp::socket socket = impl_->acceptor.accept(ec);
    if (ec) {
      // Out of descriptors (or memory): the waiting clients stay in the
      // listener's queue. A short pause keeps this loop from spinning on a
      // failure that repeats at once, and the next try takes them as soon as
      // a closing connection gives a descriptor back.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread([s = std::move(socket), &h = impl_->handler, &limits = impl_->limits]() mutable {
        try {
          Connection(std::move(s), h, limits).run();
        } catch (...) {
          // A failure outside the API boundary closes this connection only.
        }
      }).detach();
    } catch (...) {
      // No thread could be started: the socket closes with its destructor.
    }
  }
}

}  // namespace orv
