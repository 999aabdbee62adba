#include "shell/http_server.h"

#include "shell/app.h"
#include "shell/request_target.h"
#include "store/text.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <ctime>
#include <thread>

namespace orv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto IO_LIMIT = std::chrono::seconds(60);
constexpr size_t HEADER_LIMIT = 64 * 1024;
constexpr size_t WRITE_SLICE = 4 * 1024 * 1024;
constexpr size_t BODY_SLICE = 4 * 1024 * 1024;
// JSON replies above this size are compressed for clients that accept gzip.
constexpr size_t GZIP_MIN_BYTES = 8 * 1024;
// How long unread body bytes are drained after a closing reply, so the
// client reads the reply instead of a connection reset.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(3);

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Runs one asynchronous operation on the connection's own io_context, so
// the stream's expiry bounds it (synchronous socket calls have no limit).
template <class Start>
beast::error_code run_with_limit(asio::io_context& ioc, beast::tcp_stream& stream, Start start) {
  beast::error_code result = asio::error::operation_aborted;
  stream.expires_after(IO_LIMIT);
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

class Connection {
 public:
  Connection(std::shared_ptr<asio::io_context> ioc, tcp::socket socket, const Server::Handler& handler)
      : ioc_(std::move(ioc)), stream_(std::move(socket)), handler_(handler) {}

  void run() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    peer_ip_ = ec ? "" : peer.address().to_string();
    if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
      peer_ip_ = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string();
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
    beast::error_code ec = run_with_limit(*ioc_, stream_, [&](auto done) {
      http::async_read_header(stream_, buffer_, parser, done);
    });
    if (ec) {
      // A malformed head gets 400; a client that went quiet or away gets nothing.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        Reply r = Reply::text(ec == http::error::header_limit ? 431 : 400, "Bad request",
                              "text/plain; charset=utf-8");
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

    bool head = false;
    switch (msg.method()) {
      case http::verb::get: req.method = "GET"; break;
      case http::verb::head: req.method = "HEAD"; head = true; break;
      case http::verb::post: req.method = "POST"; break;
      default: {
        Reply r = Reply::text(501, "Not implemented", "text/plain; charset=utf-8");
        write_reply(r, false, !parser.is_done() || !msg.keep_alive());
        return !r.close && parser.is_done() && msg.keep_alive();
      }
    }

    bool expects_continue = beast::iequals(msg[http::field::expect], "100-continue");
    bool body_failed = false;
    bool framing_error = false;  // the body's own framing was broken (a bad chunk)
    std::string body;
    bool body_taken = parser.is_done();
    bool body_complete = parser.is_done();  // every byte of the body has been read
    req.read_body = [&](size_t limit) -> std::string {
      if (body_taken) return body;
      if (body_failed) throw BodyTooLarge();
      auto length = parser.content_length();
      if (length && *length > limit) {
        body_failed = true;
        throw BodyTooLarge();
      }
      if (expects_continue) {
        static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        run_with_limit(*ioc_, stream_, [&](auto done) { asio::async_write(stream_, asio::buffer(cont), done); });
        expects_continue = false;
      }
      if (length && !parser.chunked()) {
        // A body of known length is read straight into its string in large
        // slices (the parser would copy it through small reads): first what
        // arrived with the head, then the rest from the socket.
        body.resize(static_cast<size_t>(*length));
        size_t got = std::min(body.size(), buffer_.size());
        asio::buffer_copy(asio::buffer(body.data(), got), buffer_.data());
        buffer_.consume(got);
        while (got < body.size()) {
          size_t n = 0;
          size_t want = std::min(body.size() - got, BODY_SLICE);
          beast::error_code rec = run_with_limit(*ioc_, stream_, [&](auto done) {
            stream_.async_read_some(asio::buffer(body.data() + got, want), [&n, done](beast::error_code e, std::size_t k) {
              n = k;
              done(e, k);
            });
          });
          got += n;
          if (rec && got < body.size()) {
            body_failed = true;
            body.clear();
            throw HttpFailure(rec == beast::error::timeout ? "timed out" : rec.message());
          }
        }
        body_taken = true;
        body_complete = true;
        return body;
      }
      parser.body_limit(limit);
      // The limit is on inactivity: each read that brings bytes restarts it,
      // so a large upload over a slow network is not cut off.
      beast::error_code rec;
      while (!rec && !parser.is_done())
        rec = run_with_limit(*ioc_, stream_, [&](auto done) {
          http::async_read_some(stream_, buffer_, parser, done);
        });
      if (rec == http::error::body_limit) {
        body_failed = true;
        throw BodyTooLarge();
      }
      if (rec) {
        body_failed = true;
        framing_error = rec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                        rec != http::error::partial_message && rec != http::error::end_of_stream;
        throw HttpFailure(rec == beast::error::timeout ? "timed out" : rec.message());
      }
      body = std::move(parser.get().body());
      body_taken = true;
      body_complete = true;
      return body;
    };

    Reply reply = handler_(req);
    // Broken framing is the client's fault whatever the handler made of it.
    if (framing_error) reply = Reply::text(400, "Bad request", "text/plain; charset=utf-8");
    bool gzipped = false;
    if (reply.status != 304 && reply.content_type.rfind("application/json", 0) == 0 &&
        (reply.compress_always || reply.body_size() > GZIP_MIN_BYTES) && accepts_gzip(req.header("Accept-Encoding"))) {
      reply.body = gzip_body(reply.body, reply.deflated);
      reply.deflated.clear();
      gzipped = true;
    }
    // Unread body bytes must never be taken for the start of the next request.
    bool close = reply.close || !body_complete || !msg.keep_alive();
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
    if (close || r.close) h += "Connection: close\r\n";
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
      beast::error_code ec = run_with_limit(*ioc_, stream_, [&](auto done) { asio::async_write(stream_, slice, done); });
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
    if (close || r.close) drain();
    return true;
  }

  // Half-closes and reads what the client still sends for a short while.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    static thread_local char sink[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      beast::error_code rec = asio::error::operation_aborted;
      stream_.expires_at(deadline);
      stream_.async_read_some(asio::buffer(sink), [&](beast::error_code e, std::size_t) { rec = e; });
      ioc_->restart();
      ioc_->run();
      if (rec) break;
    }
  }

  std::shared_ptr<asio::io_context> ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const Server::Handler& handler_;
  std::string peer_ip_;
};

}  // namespace

std::string reason_phrase(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

struct Server::Impl {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>()) { impl_->handler = std::move(handler); }
Server::~Server() = default;

std::optional<std::string> Server::bind(long long port) {
  if (port < 0 || port > 65535) return std::string("port must be 0-65535");
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return ec.message();
#ifdef _WIN32
  // Exclusive use: a second server on the same port must fail to bind.
  using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  a.set_option(exclusive(true), ec);
#else
  // Rebinding a port in its closing wait works; a live listener still refuses.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  a.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return ec.message();
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

void Server::serve() {
  for (;;) {
    auto ioc = std::make_shared<asio::io_context>(1);
    beast::error_code ec;
    tcp::socket socket = impl_->acceptor.accept(*ioc, ec);
    if (ec) {
      // Out of descriptors and the like: breathe, then go on accepting.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    try {
      std::thread([ioc, s = std::move(socket), &h = impl_->handler]() mutable {
        try {
          Connection(ioc, std::move(s), h).run();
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
