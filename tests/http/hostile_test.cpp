// Requests that a curious user or a broken program on the network may send.
// Each one is refused with a 4xx or a silent close (or answered by the rule
// that names its reply), never taken for a sound request, and none of them
// harms the server or the data it holds.
#include "support/harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What came back on one connection.
struct Outcome {
  bool replied = false;  // a whole reply arrived
  int status = 0;
  std::string body;      // the first reply's body
  bool closed = false;   // the server closed the connection
  bool more = false;     // bytes came after the first reply
  bool hung = false;     // neither a reply nor a close within the wait
};

// A refusal that the HTTP layer wrote itself (malformed head or framing):
// the connection must close after it, so no unread byte is ever taken for
// the next request.
bool frame_refusal(const Outcome& o) { return o.status >= 400 && o.status < 500 && o.body == "Bad request"; }
// A transfer coding the server does not decode: 501, then the close.
bool coding_refusal(const Outcome& o) { return o.status == 501 && o.body == "Not implemented"; }

// Sends `bytes` on a fresh connection (and, with `half_close`, ends the
// sending side, as a client does that gives up half-way), then reads the first
// reply and watches for the close.
Outcome exchange(int port, const std::string& bytes, bool half_close, double wait = 10) {
  Outcome out;
  int fd = connect_to(port);
  if (fd < 0) {
    out.hung = true;
    return out;
  }
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    off += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);

  std::string buf;
  double deadline = now_s() + wait;
  size_t body_at = 0, body_len = 0;
  bool head_seen = false;
  for (;;) {
    if (!head_seen) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos && buf.rfind("HTTP/1.1 ", 0) == 0) {
        head_seen = true;
        out.status = std::stoi(buf.substr(9, 3));
        size_t cl = buf.find("\r\nContent-Length: ");
        if (cl != std::string::npos && cl < end) body_len = std::stoul(buf.substr(cl + 18));
        body_at = end + 4;
      }
    }
    if (head_seen && !out.replied && buf.size() >= body_at + body_len) {
      out.replied = true;
      out.body = buf.substr(body_at, body_len);
      // The HTTP layer's own refusals close the connection at once; after any
      // other reply the connection may stay open, and is not waited for.
      if (!frame_refusal(out) && !coding_refusal(out)) break;
      deadline = std::min(deadline, now_s() + 3);
    }
    double left = deadline - now_s();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  ::close(fd);
  out.more = out.replied && buf.size() > body_at + body_len;
  if (!out.replied && !out.closed) out.hung = true;
  return out;
}

// What a case must come to.
enum class Want {
  Refused,       // a 4xx, or a close without a reply; the HTTP layer's own refusals close the connection
  FrameRefused,  // broken framing: the HTTP layer's 400, then the close, and nothing after it
  CodingRefused, // a transfer coding besides chunked: the HTTP layer's 501, then the close, nothing after it
  BodyFailed,    // the API boundary's 500 for a body that could not be read (its failure's text), or a close
  Exact,         // exactly `status`: a legal but unusual request, answered by the rule that names it
};

struct Case {
  std::string name;
  std::string bytes;
  Want want = Want::Refused;
  int status = 0;
  bool half_close = false;
};

// True when the outcome is what the case wants; `why` says what came instead.
bool judge(const Case& c, const Outcome& o, std::string& why) {
  if (o.hung) {
    why = "neither a reply nor a close";
    return false;
  }
  why = o.replied ? std::to_string(o.status) + " " + o.body.substr(0, 80) : "closed without a reply";
  switch (c.want) {
    case Want::Refused:
      if (!o.replied) return o.closed;
      if (o.status < 400 || o.status > 499) return false;
      if (frame_refusal(o) && !o.closed) {
        why += " (connection left open after a framing refusal)";
        return false;
      }
      return true;
    case Want::FrameRefused:
      return o.replied && o.status == 400 && frame_refusal(o) && o.closed && !o.more;
    case Want::CodingRefused:
      return o.replied && coding_refusal(o) && o.closed && !o.more;
    case Want::BodyFailed: {
      if (!o.replied) return o.closed;
      if (o.status != 500) return false;
      auto v = orv::parse_json(o.body);
      return v && v->is_object() && v->contains("error") && !(*v)["error"].get<std::string>().empty();
    }
    case Want::Exact:
      return o.replied && o.status == c.status;
  }
  return false;
}

std::vector<Case> corpus(int port, const std::string& cookie) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string signed_in = host + "Cookie: " + cookie + "\r\n";
  const std::string get = "GET / HTTP/1.1\r\n" + host;
  // A save that must never run: it would raise the version.
  const std::string save = "POST /api/data HTTP/1.1\r\n" + signed_in + "Content-Length: 2\r\n\r\n{}";
  std::string many_fields;
  for (int i = 0; i < 10000; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string post_save = "POST /api/data HTTP/1.1\r\n" + signed_in;
  const std::string post_login = "POST /api/login HTTP/1.1\r\n" + host;
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";

  using W = Want;
  return {
      // Request lines.
      {"garbage request line", "HELLO THERE\r\n\r\n"},
      {"HTTP/0.9 request", "GET /\r\n", W::Refused, 0, true},
      {"HTTP/0.9 request with a blank line", "GET /api/version\r\n\r\n"},
      {"unknown HTTP version", "GET / HTTP/9.9\r\n" + host + "\r\n"},
      {"HTTP/2 preface on the plain port", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"TLS handshake on the plain port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, '\0'),
       W::Refused, 0, true},
      {"method with a character outside a token", "G@T / HTTP/1.1\r\n" + host + "\r\n"},
      {"space inside the target", "GET /a b HTTP/1.1\r\n" + host + "\r\n"},
      {"NUL byte in the target", std::string("GET /a\0b HTTP/1.1\r\n", 19) + host + "\r\n"},
      {"request line over the header limit", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + host + "\r\n"},
      {"blank lines only", "\r\n\r\n\r\n", W::Refused, 0, true},
      {"lower-case method (not a method this server knows)", "get / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       W::Exact, 501},

      // Header blocks.
      {"white space before the colon", get + "X-A : b\r\n\r\n"},
      {"empty field name", get + ": b\r\n\r\n"},
      {"non-ASCII field name", get + "X-\xc3\xa4: b\r\n\r\n"},
      {"NUL byte in a field value", get + std::string("X-A: a\0b\r\n\r\n", 12)},
      {"lone CR inside a field value", get + "X-A: a\rb\r\n\r\n"},
      {"lone LF line ends", "GET /api/version HTTP/1.1\nHost: 127.0.0.1\n\n"},
      {"lone CR line ends", "GET /api/version HTTP/1.1\rHost: 127.0.0.1\r\r"},
      {"10000 header fields (over the header limit)", get + many_fields + "\r\n"},
      {"header block cut short", get + "X-A: a", W::Refused, 0, true},

      // Targets, for a signed-in administrator: the refusal is the server's
      // judgement of the name, not a missing session.
      {"bad percent escapes", "GET /%zz%4 HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"escaped NUL before an allowed extension", "GET /users.json%00.png HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"escaped NUL after a media name", "GET /media/STU0001_photo.jpg%00 HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"escaped climb out of the media folder", "GET /media/..%2f..%2fusers.json HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"overlong UTF-8 dots, escaped", "GET /%c0%ae%c0%ae/users.json HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"overlong UTF-8 dots, raw", "GET /\xc0\xae\xc0\xae/x.png HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"asterisk target", "GET * HTTP/1.1\r\n" + signed_in + "\r\n"},
      {"absolute-form target (answered by its path)",
       "GET http://127.0.0.1:" + std::to_string(port) + "/api/version HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       W::Exact, 401},
      {"absolute-form POST with a foreign Origin",
       "POST http://127.0.0.1:" + std::to_string(port) + "/api/data HTTP/1.1\r\n" + signed_in +
           "Origin: http://10.9.9.9\r\nContent-Length: 2\r\n\r\n{}"},

      // Body framing.
      {"Content-Length with a plus sign", post_save + "Content-Length: +2\r\n\r\n{}", W::FrameRefused},
      {"Content-Length list of differing values", post_save + "Content-Length: 2, 3\r\n\r\n{}", W::FrameRefused},
      {"Content-Length beyond 64 bits", post_save + "Content-Length: 99999999999999999999999\r\n\r\n{}", W::FrameRefused},
      {"Content-Length and Transfer-Encoding together", post_save + "Content-Length: 5\r\n" + chunked + "0\r\n\r\n", W::FrameRefused},
      {"Transfer-Encoding that does not end in chunked, a save smuggled behind",
       "POST /api/version HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + save, W::FrameRefused},
      {"Transfer-Encoding whose last coding is not chunked, a save smuggled behind",
       "POST /api/version HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + save,
       W::FrameRefused},
      {"gzip before chunked, a save smuggled behind",
       "POST /api/version HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + save,
       W::CodingRefused},
      {"identity before chunked", post_save + "Transfer-Encoding: identity, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       W::CodingRefused},
      {"gzip and chunked in two fields", post_save + "Transfer-Encoding: GZIP\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       W::CodingRefused},
      {"chunked named twice, a save smuggled behind",
       "POST /api/version HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + save,
       W::FrameRefused},
      {"chunk size that is not hexadecimal", post_save + chunked + "ZZ\r\nab\r\n0\r\n\r\n", W::FrameRefused},
      {"chunk size beyond 64 bits", post_save + chunked + "FFFFFFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n", W::FrameRefused},
      {"negative chunk size", post_login + chunked + "-5\r\nab\r\n0\r\n\r\n", W::FrameRefused},
      {"chunked body cut short", post_save + chunked + "10\r\n{\"ops\"", W::BodyFailed, 0, true},
      {"save body cut short", post_save + "Content-Length: 100\r\n\r\n{\"ops\"", W::BodyFailed, 0, true},
      {"sign-in body cut short", post_login + "Content-Length: 100\r\n\r\n{\"user", W::BodyFailed, 0, true},
      {"archive upload announcing 400 MiB, cut short",
       "POST /api/restore-zip HTTP/1.1\r\n" + signed_in + "Content-Length: 419430400\r\n\r\nPK", W::BodyFailed, 0, true},

      // Bodies that arrive whole but are not what they claim to be.
      {"overlong UTF-8 in a save body", post_save + "Content-Length: 13\r\n\r\n{\"ops\": \"\xc0\xaf\"}"},
      {"NUL byte in a save body", post_save + "Content-Length: 12\r\n\r\n" + std::string("{\"ops\": \"\0\"}", 12)},
      {"save body that ends inside a string", post_save + "Content-Length: 9\r\n\r\n{\"ops\": \""},
  };
}

}  // namespace

TEST(HostileRequests, CorpusIsRefusedCleanlyAndChangesNothing) {
  Server s;
  const std::string cookie = s.admin();
  ASSERT_FALSE(cookie.empty());
  Response first = s.post_json("/api/data", Json{{"init", true}, {"data", Json{{"students", Json::array()}}}},
                               Server::as(cookie));
  ASSERT_EQ(first.status, 200);
  const std::string data_file = s.read("data.json");

  const auto cases = corpus(s.port(), cookie);
  int clean = 0;
  for (const Case& c : cases) {
    Outcome o = exchange(s.port(), c.bytes, c.half_close);
    std::string why;
    bool ok = judge(c, o, why);
    EXPECT_TRUE(ok) << c.name << ": " << why;
    ASSERT_TRUE(s.running()) << "the server ended after: " << c.name << "\n" << s.output();
    clean += ok;
  }
  std::printf("  figure: malformed requests: %zu cases, %d clean refusals\n", cases.size(), clean);

  // Nothing was saved: no smuggled or cut-short save ran, and the data file
  // is as it was.
  Response v = s.get("/api/version", Server::as(cookie));
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.json()["version"], 1);
  EXPECT_EQ(s.read("data.json"), data_file);
  EXPECT_EQ(s.output().find("terminate"), std::string::npos) << s.output();
}
