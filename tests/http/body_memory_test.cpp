// The memory request bodies take, end to end: a body's memory follows the
// bytes that arrived, never the length it announces, and the bodies still
// arriving share one budget; a body that would pass it is refused with
// 503 "busy" and changes nothing.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

constexpr size_t MiB = 1024 * 1024;

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The server of this test, started with the body budget lowered through
// the environment (which can only lower it).
std::unique_ptr<Server> server_with_budget(const std::string& bytes) {
  ::setenv("ORVANTA_BODY_BUDGET", bytes.c_str(), 1);
  auto s = std::make_unique<Server>();
  ::unsetenv("ORVANTA_BODY_BUDGET");
  return s;
}

}  // namespace

TEST(BodyMemory, AnnouncedLengthsCostNothingUntilTheirBytesArrive) {
  SKIP_ON_WINDOWS("reads the server's VmRSS from /proc");
  Server s;
  const std::string admin = s.admin(), user = s.user();
  struct Case {
    const char* target;
    std::string cookie;
    size_t announced;
    int connections;
  };
  const Case cases[] = {
      {"/api/login", "", 20971520, 50},
      {"/api/excel", user, 20971520, 10},
      {"/api/restore-zip", admin, 419430400, 3},
  };
  pause_ms(200);
  const long before = s.status_kb("VmRSS:");
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<Conn>> conns;
  size_t announced = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.connections; ++i) {
      conns.push_back(std::make_unique<Conn>(s.port()));
      std::string head = std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                         "\r\n" + (c.cookie.empty() ? "" : "Cookie: " + c.cookie + "\r\n") +
                         "Content-Length: " + std::to_string(c.announced) + "\r\n\r\n{";
      ASSERT_TRUE(conns.back()->send(head)) << c.target;
      announced += c.announced;
    }
  }
  pause_ms(1000);  // every handler is reading its body by now
  const long grown_kb = s.status_kb("VmRSS:") - before;
  std::printf("  figure: %zu bodies announcing %zu MiB, one byte each: VmRSS +%.1f MiB\n", conns.size(),
              announced / MiB, grown_kb / 1024.0);
  // Each waiting body holds its first block (64 KiB) and its thread a stack:
  // well under 1 MiB a connection, against the 2,400 MiB announced.
  EXPECT_LT(grown_kb * 1024, static_cast<long>(conns.size() * MiB / 2)) << grown_kb << " KiB";
  // Real sign-ins go on meanwhile.
  EXPECT_FALSE(s.login("telecaller2", TELE_PW).empty());
  conns.clear();
  EXPECT_TRUE(s.running());
}

TEST(BodyMemory, BodiesPastTheBudgetAreRefusedBusyAndChangeNothing) {
  auto s = server_with_budget(std::to_string(1 * MiB));
  const std::string admin = s->admin(), user = s->user();
  const std::string data_file = s->exists("data.json") ? s->read("data.json") : "";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s->port()) + "\r\n";

  // A workbook of 2 MiB, 1.5 MiB of it sent: alone, it may hold more than
  // the budget (as the largest upload must go through when nothing else
  // arrives), so it holds the budget now.
  Conn upload(s->port());
  ASSERT_TRUE(upload.send("POST /api/excel HTTP/1.1\r\n" + host + "Cookie: " + user + "\r\nContent-Length: " +
                          std::to_string(2 * MiB) + "\r\n\r\n" + std::string(3 * MiB / 2, 'x')));
  pause_ms(700);

  // A save in either framing is refused while it does, and runs nothing.
  const std::string save = "{\"ops\": {\"students\": {\"up\": [{\"id\": \"STU0001\", \"name\": \"A\"}]}}}";
  const std::string saves[] = {
      "Content-Length: " + std::to_string(save.size()) + "\r\n\r\n" + save,
      "Transfer-Encoding: chunked\r\n\r\n" + hex(save.size()) + "\r\n" + save + "\r\n0\r\n\r\n",
  };
  for (const std::string& framed : saves) {
    Conn c(s->port());
    ASSERT_TRUE(c.send("POST /api/data HTTP/1.1\r\n" + host + "Cookie: " + admin + "\r\n" + framed));
    auto r = c.read_response();
    ASSERT_TRUE(r) << framed;
    EXPECT_EQ(r->status, 503) << framed;
    EXPECT_EQ(r->body, "{\"error\": \"busy\"}");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer(5));
  }
  EXPECT_EQ(s->get("/api/version", Server::as(admin)).json()["version"], 0);
  EXPECT_EQ(s->exists("data.json") ? s->read("data.json") : "", data_file);
  ASSERT_TRUE(s->wait_output("busy: request bodies arriving hold 2.0 MiB of 1.0 MiB"));
  // One line per refusal; the console prints them on its own thread, so the
  // second may follow the first by a moment.
  auto busy_lines = [&s] {
    const std::string out = s->output();
    size_t lines = 0;
    for (size_t at = out.find("  त्रुटी: /api/data busy: "); at != std::string::npos;
         at = out.find("  त्रुटी: /api/data busy: ", at + 1))
      ++lines;
    return lines;
  };
  for (int waited = 0; busy_lines() < 2 && waited < 100; ++waited) pause_ms(50);
  pause_ms(200);  // and no third comes
  EXPECT_EQ(busy_lines(), 2u) << s->output();

  // The workbook completes (it is no ZIP container), and once its handler is
  // done its bytes are given back: the save goes through.
  ASSERT_TRUE(upload.send(std::string(MiB / 2, 'x')));
  auto done = upload.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 400);
  EXPECT_EQ(done->body, "{\"error\": \"not xlsx\"}");
  Response saved = s->post("/api/data", save, Server::as(admin));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(s->get("/api/version", Server::as(admin)).json()["version"], 1);
}
