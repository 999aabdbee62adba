// The time a request body may take, on the HTTP frame in-process with a
// shorter limit (the shipped one is 60 s; slow_clients.py in `make
// reliability` runs it on the real binary): a body must be complete the
// limit after its head plus one second per 500 bytes received, and each read
// still waits the limit at most. A body trickled a byte now and then ends
// with the API boundary's 500 "timed out" and a close, one that arrives at
// less than the minimum rate ends when its deadline catches up with it, and
// one on a slow but steady link goes through however long it takes in all.
#include "support/harness.h"

#include "http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

constexpr auto IO = std::chrono::milliseconds(1500);

// A frame whose handler reads the body as the API boundary does: a failure
// of the read becomes 500 {"error": its text}.
int start_frame() {
  orv::Server::Limits limits;
  limits.io = IO;
  // serve() never returns: the frame lives until the test process ends (held
  // by a static, so it is never taken for a leak).
  static orv::Server* server = nullptr;
  server = new orv::Server(
      [](orv::Request& req) {
        try {
          req.body_limit = 16 * 1024 * 1024;
          return orv::Reply::json(200, Json{{"size", req.body().size()}});
        } catch (const orv::HttpFailure& e) {
          return orv::Reply::error(500, e.what());
        }
      },
      limits);
  int port = free_port();
  if (server->bind(port)) return -1;
  std::thread([] { server->serve(); }).detach();
  return port;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(BodyPace, BodiesEndAtTheirDeadlineSteadyOnesGoThrough) {
  const int port = start_frame();
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    std::string framing;  // header fields that frame the body
    std::string piece;    // sent again and again after the head
    int pieces;
    int every_ms;
    // A body that must end with "timed out" between these many seconds
    // after its head; 0: one that must go through (and take longer than the
    // limit, or it shows nothing).
    double ends_after = 0, ends_before = 0;
  };
  const std::string steady(8 * 1024, 'x');
  const std::string steady_chunk = "2000\r\n" + steady + "\r\n";
  const std::string big(300 * 1024, 'x');
  const Case cases[] = {
      {"a byte every 200 ms", "Content-Length: 1000\r\n", "x", 1000, 200, 1.4, 2.5},
      {"a one-byte chunk every 200 ms", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n", 1000, 200, 1.4, 2.5},
      // 250 bytes a second, half the minimum rate: the deadline moves half a
      // second per second and catches up after twice the limit.
      {"50 bytes every 200 ms", "Content-Length: 100000\r\n", std::string(50, 'x'), 2000, 200, 2.4, 3.6},
      // The deadline is 600 s away, but a single read still waits the limit.
      {"300 KiB at once, then nothing", "Content-Length: 1000000\r\n", big, 1, 0, 1.4, 2.5},
      // 2 KB a second, four times the minimum rate, for 3 s: twice the limit.
      {"a slow steady link", "Content-Length: 6000\r\n", std::string(100, 'x'), 60, 50},
      // 8 KiB every 50 ms: the whole body in 1.6 s, longer than one limit.
      {"256 KiB at a steady pace", "Content-Length: " + std::to_string(32 * steady.size()) + "\r\n", steady, 32, 50},
      {"256 KiB chunked at a steady pace", "Transfer-Encoding: chunked\r\n", steady_chunk, 32, 50},
  };
  struct Outcome {
    std::optional<Response> reply;
    double took = 0;
    bool closed = false;
  };
  // The cases run side by side, each sender on a thread of its own, so the
  // reply is read while it sends.
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i)
    runs.emplace_back([&, i] {
      const Case& c = cases[i];
      Outcome& out = outcomes[i];
      Conn conn(port);
      const auto head_sent = std::chrono::steady_clock::now();
      if (!conn.send("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing + "\r\n")) return;
      std::atomic<bool> stop{false};
      std::thread sender([&] {
        for (int k = 0; k < c.pieces && !stop; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.every_ms));
          if (!conn.send(c.piece)) return;
        }
        if (c.ends_after == 0 && c.framing.find("chunked") != std::string::npos) conn.send("0\r\n\r\n");
      });
      out.reply = conn.read_response(false, 20);
      out.took = since(head_sent);
      stop = true;
      sender.join();
      out.closed = c.ends_after > 0 && conn.closed_by_peer(5);
    });
  for (auto& r : runs) r.join();

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Outcome& o = outcomes[i];
    ASSERT_TRUE(o.reply.has_value()) << c.name;
    if (c.ends_after > 0) {
      EXPECT_EQ(o.reply->status, 500) << c.name;
      EXPECT_EQ(o.reply->body, "{\"error\": \"timed out\"}") << c.name;
      EXPECT_EQ(o.reply->header("Connection"), "close") << c.name;
      EXPECT_GE(o.took, c.ends_after) << c.name;
      EXPECT_LT(o.took, c.ends_before) << c.name << ": ended " << o.took << " s after its head";
      EXPECT_TRUE(o.closed) << c.name;
    } else {
      EXPECT_EQ(o.reply->status, 200) << c.name << " " << o.reply->body;
      EXPECT_GT(o.took, 1.5) << c.name << ": the body took less than one limit, which shows nothing";
    }
  }
  EXPECT_EQ(outcomes[4].reply->json()["size"], 6000);
  EXPECT_EQ(outcomes[5].reply->json()["size"], 32 * steady.size());
  EXPECT_EQ(outcomes[6].reply->json()["size"], 32 * steady.size());
}
