// The pace a request body must keep, on the HTTP frame in-process with
// shorter limits (the shipped limits are 60 s per 4 MiB; slow_clients.py in
// `make reliability` runs them on the real binary): a body trickled a byte
// now and then ends with the API boundary's 500 "timed out" and a close, one
// that keeps its pace goes through however long it takes in all.
#include "support/harness.h"

#include "http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace orvtest;

namespace {

constexpr auto IO = std::chrono::milliseconds(1500);
constexpr size_t SLICE = 64 * 1024;

// A frame whose handler reads the body as the API boundary does: a failure
// of the read becomes 500 {"error": its text}.
int start_frame() {
  orv::Server::Limits limits;
  limits.io = IO;
  limits.body_slice = SLICE;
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

TEST(BodyPace, TrickledBodiesEndAtTheLimitSteadyOnesGoThrough) {
  const int port = start_frame();
  ASSERT_GT(port, 0);
  struct Case {
    const char* name;
    std::string framing;  // header fields that frame the body
    std::string piece;    // sent again and again after the head
    int pieces;
    int every_ms;
    bool trickled;  // must end with "timed out" within the limit of its head
  };
  const std::string steady(8 * 1024, 'x');
  const std::string steady_chunk = "2000\r\n" + steady + "\r\n";
  const Case cases[] = {
      {"a byte every 200 ms", "Content-Length: 1000\r\n", "x", 1000, 200, true},
      {"a one-byte chunk every 200 ms", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n", 1000, 200, true},
      // 8 KiB every 50 ms: a slice in 0.4 s, the whole body in 1.6 s, longer than one limit.
      {"256 KiB at a steady pace", "Content-Length: " + std::to_string(32 * steady.size()) + "\r\n", steady, 32, 50, false},
      {"256 KiB chunked at a steady pace", "Transfer-Encoding: chunked\r\n", steady_chunk, 32, 50, false},
  };
  for (const Case& c : cases) {
    // The sender runs on its own thread, so the reply is read while it sends.
    Conn conn(port);
    const auto head_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.framing + "\r\n")) << c.name;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; i < c.pieces && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.every_ms));
        if (!conn.send(c.piece)) return;
      }
      if (!c.trickled && c.framing.find("chunked") != std::string::npos) conn.send("0\r\n\r\n");
    });
    auto reply = conn.read_response(false, 20);
    const double took = since(head_sent);
    stop = true;
    sender.join();
    ASSERT_TRUE(reply.has_value()) << c.name;
    if (c.trickled) {
      EXPECT_EQ(reply->status, 500) << c.name;
      EXPECT_EQ(reply->body, "{\"error\": \"timed out\"}") << c.name;
      EXPECT_EQ(reply->header("Connection"), "close") << c.name;
      EXPECT_GE(took, 1.4) << c.name;
      EXPECT_LT(took, 1.5 * 2) << c.name << ": ended " << took << " s after its head";
      EXPECT_TRUE(conn.closed_by_peer(5)) << c.name;
    } else {
      EXPECT_EQ(reply->status, 200) << c.name << " " << reply->body;
      EXPECT_EQ(reply->json()["size"], 32 * steady.size()) << c.name;
      EXPECT_GT(took, 1.5) << c.name << ": the body took less than one limit, which shows nothing";
    }
  }
}
