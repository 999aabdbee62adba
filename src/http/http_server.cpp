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
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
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

// Sets the time limit of each read of a request body: `io` from the read,
// and never past the body's deadline (body_deadline), which only the bytes
// received move on. A body trickled a byte now and then thus ends about `io`
// after its head, while one on a slow but steady link goes through.
class BodyTimer {
 public:
  BodyTimer(TimedSocket& stream, const Server::Limits& limits)
      : stream_(stream), limits_(limits), head_(BodyClock::now()) {}
  // Before a read, with `received` bytes of the body in hand.
  void before_read(size_t received) {
    stream_.expires_at(
        std::min(BodyClock::now() + limits_.io, body_deadline(head_, received, limits_.io, limits_.body_rate)));
  }

 private:
  TimedSocket& stream_;
  const Server::Limits& limits_;
  BodyClock::time_point head_;  // when the request's head had arrived
};

// Reads the body of one request on demand, once, within the endpoint's
// limit: a body of known length straight into its string, a chunked one
// through the parser (which decodes it). Either grows in blocks as its bytes
// arrive, within the budget of all bodies arriving (BodyMemory), and holds
// its share until the handler is done with it. Every failure is remembered,
// so the frame knows whether the body was read whole (the connection can go
// on) and whether the body's own framing was broken (the client's fault).
class BodyReader {
 public:
  using Parser = http::request_parser<http::string_body>;

  BodyReader(Parser& parser, beast::flat_buffer& buffer, TimedSocket& stream, const Server::Limits& limits,
             BodyBudget& budget)
      : parser_(parser),
        buffer_(buffer),
        stream_(stream),
        limits_(limits),
        timer_(stream, limits),
        budget_(budget),
        expects_continue_(beast::iequals(parser.get()[http::field::expect], "100-continue")),
        complete_(parser.is_done()) {}

  // The whole body, handed over (so a second call fails, unless there was
  // none: then every call gives the empty body). Throws BodyTooLarge
  // over `limit` (nothing more is read), BodyBusy when the budget has no
  // room for its next block, HttpFailure with "timed out" when it falls
  // behind its deadline, or with the failure's text when the connection
  // breaks. What was read of a failed body is freed at once.
  std::string read(size_t limit) {
    if (failure_) std::rethrow_exception(failure_);
    if (handed_) throw std::logic_error("the request body was read already");
    if (complete_) return {};  // none was announced
    try {
      auto length = parser_.content_length();
      if (length && *length > limit) throw BodyTooLarge();
      send_continue();
      if (length && !parser_.chunked()) {
        memory_.emplace(budget_, static_cast<size_t>(*length));
        read_sized(static_cast<size_t>(*length));
      } else {
        memory_.emplace(budget_, limit);
        read_chunked(limit);
      }
    } catch (...) {
      failure_ = std::current_exception();
      body_ = std::string();
      parser_.get().body() = std::string();
      release();
      throw;
    }
    complete_ = true;
    handed_ = true;
    return std::move(body_);
  }

  // The handler is done with the body: its bytes no longer count against
  // the budget.
  void release() {
    if (memory_) memory_->release();
  }

  // Every byte of the body has been read (none was announced, or read() got it all).
  bool complete() const { return complete_; }
  // The body's chunk framing was broken.
  bool framing_error() const { return framing_error_; }

 private:
  // The most one read from the socket takes for a chunked body.
  static constexpr size_t READ_STEP = 64 * 1024;

  void send_continue() {
    if (!expects_continue_) return;
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ignored;
    stream_.expires_after(limits_.io);
    asio::write(stream_, asio::buffer(cont), ignored);
    expects_continue_ = false;
  }

  static HttpFailure read_failure(const beast::error_code& ec) {
    return HttpFailure(ec == beast::error::timeout ? "timed out" : failure_text(ec));
  }

  // A body of known length is read straight into its string (the parser
  // would copy it through small reads): first what arrived with the head,
  // then the rest from the socket, each block filled before the next one is
  // taken.
  void read_sized(size_t length) {
    size_t got = 0;
    while (got < length) {
      if (got == body_.size()) {
        memory_->room(body_, got, std::min(length, got + std::max<size_t>(1, buffer_.size())));
        body_.resize(memory_->held());
      }
      const auto space = asio::buffer(body_.data() + got, body_.size() - got);
      if (buffer_.size() > 0) {
        const size_t n = asio::buffer_copy(space, buffer_.data());
        buffer_.consume(n);
        got += n;
        continue;
      }
      timer_.before_read(got);
      beast::error_code rec;
      got += stream_.read_some(space, rec);
      if (rec && got < length) throw read_failure(rec);
    }
  }

  // The parser decodes what is in the buffer into its body's string, which
  // gets room for all of it first (decoded bytes never outnumber the raw
  // ones), so the parser never grows it behind the budget's back. The
  // deadline counts decoded bytes: chunk framing alone never earns time.
  void read_chunked(size_t limit) {
    parser_.body_limit(limit);
    std::string& text = parser_.get().body();
    beast::error_code ec;
    for (;;) {
      while (buffer_.size() > 0 && !parser_.is_done()) {
        memory_->room(text, text.size(), std::min(limit, text.size() + buffer_.size()));
        const size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0)) break;
        if (ec) chunk_failure(ec);
      }
      if (parser_.is_done()) break;
      ec = {};
      timer_.before_read(text.size());
      const size_t n = stream_.read_some(buffer_.prepare(READ_STEP), ec);
      buffer_.commit(n);
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) chunk_failure(ec);
    }
    body_ = std::move(text);
  }

  [[noreturn]] void chunk_failure(const beast::error_code& ec) {
    if (ec == http::error::body_limit) throw BodyTooLarge();
    framing_error_ = ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                     ec != http::error::partial_message && ec != http::error::end_of_stream;
    throw read_failure(ec);
  }

  Parser& parser_;
  beast::flat_buffer& buffer_;
  TimedSocket& stream_;
  const Server::Limits& limits_;
  BodyTimer timer_;
  BodyBudget& budget_;
  std::optional<BodyMemory> memory_;
  bool expects_continue_;
  bool complete_;
  bool handed_ = false;
  std::exception_ptr failure_;
  bool framing_error_ = false;
  std::string body_;
};

class Connection {
 public:
  Connection(tcp::socket socket, const Server::Handler& handler, const Server::Limits& limits, BodyBudget& budget)
      : stream_(std::move(socket), limits.io), handler_(handler), limits_(limits), budget_(budget) {}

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

    BodyReader reader(parser, buffer_, stream_, limits_, budget_);
    req.read_body = [&reader](size_t limit) { return reader.read(limit); };

    Reply reply = handler_(req);
    // The handler has let go of the body's bytes (it never keeps them in
    // its reply), so they stop counting before a slow client reads it.
    reader.release();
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
    // The slice is the only list of buffers made: a reply of thousands of
    // pieces would otherwise need a list as long, and lists of 32 KiB and
    // more are pages mapped and unmapped each time.
    std::vector<asio::const_buffer> slice;
    size_t slice_bytes = 0;
    auto flush = [&]() -> bool {
      if (slice.empty()) return true;
      beast::error_code ec;
      stream_.expires_after(limits_.io);
      // Each system call takes as much of the slice as the socket takes
      // (asio's own rule would stop every call at 64 KiB).
      asio::write(stream_, slice, [](const beast::error_code& failed, size_t) -> size_t { return failed ? 0 : WRITE_SLICE; }, ec);
      slice.clear();
      slice_bytes = 0;
      return !ec;
    };
    auto add = [&](asio::const_buffer b) {
      while (b.size() > 0) {
        size_t take = std::min(b.size(), WRITE_SLICE - slice_bytes);
        slice.emplace_back(b.data(), take);
        slice_bytes += take;
        b += take;
        if (slice_bytes == WRITE_SLICE && !flush()) return false;
      }
      return true;
    };
    if (!add(asio::buffer(h))) return false;
    if (!head)
      for (const auto& p : r.body)
        if (!add(asio::buffer(*p))) return false;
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
  BodyBudget& budget_;
  std::string peer_ip_;
};

}  // namespace

std::string reason_phrase(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

struct Server::Impl {
  Impl(Handler h, Limits l) : handler(std::move(h)), limits(l), budget(l.body_budget) {}
  Handler handler;
  Limits limits;
  BodyBudget budget;  // shared by every connection's bodies
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

namespace {
Server::Limits machine_limits() {
  Server::Limits limits;
  limits.body_budget = body_budget_for(platform::physical_memory(), std::getenv(BODY_BUDGET_ENV));
  return limits;
}
}  // namespace

Server::Server(Handler handler) : Server(std::move(handler), machine_limits()) {}
Server::Server(Handler handler, Limits limits) : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}
Server::~Server() = default;

std::optional<std::string> Server::bind(long long port) {
  if (port < 1 || port > 65535) return std::string("port must be 1-65535");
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
      std::thread([s = std::move(socket), &h = impl_->handler, &limits = impl_->limits,
                   &budget = impl_->budget]() mutable {
        try {
          Connection(std::move(s), h, limits, budget).run();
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
