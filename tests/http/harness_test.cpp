// The harness's launcher and client as the benchmark driver uses them: a
// server on a program folder laid out beforehand with its console read
// through a pipe, and pipelined replies read one by one with their size on
// the wire. `make bench` is not part of `make test`; these keep its ground.
#include "support/harness.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace orvtest;

TEST(Harness, ServesALaidOutFolderWithItsConsoleThroughAPipe) {
  const fs::path folder = testsupport::fresh_dir("orv_harness_");
  {
    Server donor;  // the executable as the harness lays it out
    fs::copy_file(donor.dir() / donor.exe_name(), folder / donor.exe_name());
  }
  {
    std::ofstream seed(folder / SEED_FILE_NAME, std::ios::binary);
    seed << "admin " << ADMIN_PW << "\n";
  }
  {
    Server::Options o;
    o.folder = folder;
    o.console_pipe = true;
    Server s(o);
    EXPECT_EQ(s.dir(), folder);
    EXPECT_NE(s.output().find("backups\\\n" + std::string(62, '=') + "\n"), std::string::npos) << s.output();
    EXPECT_GT(s.start_seconds(), 0);
    EXPECT_LT(s.start_seconds(), 60);
    EXPECT_GT(s.status_kb("VmHWM:"), 0);
    EXPECT_EQ(s.status_kb("NoSuchLine:"), -1);
    EXPECT_FALSE(s.login("admin", ADMIN_PW).empty());

    // A graceful stop and a start again: the console is the new process's.
    s.interrupt();
    EXPECT_FALSE(s.running());
    s.restart();
    EXPECT_GT(s.start_seconds(), 0);
    EXPECT_EQ(s.output().find("आवृत्ती"), s.output().rfind("आवृत्ती")) << s.output();
    EXPECT_FALSE(s.login("admin", ADMIN_PW).empty());
  }
  // The folder is the caller's: it stays, with what the server wrote into it.
  EXPECT_TRUE(fs::exists(folder / "users.json"));
  fs::remove_all(folder);
}

TEST(Harness, PipelinedRepliesComeOneByOneWithTheirSizeOnTheWire) {
  Server s;
  const std::string cookie = s.admin();
  const Headers session = Server::as(cookie);
  // Two requests in one send; the second closes the connection, so a raw
  // read of the same pair gives the bytes both replies took.
  const std::string pair = raw_request("GET", "/api/version", "", session, s.port(), true) +
                           raw_request("GET", "/api/data", "", session, s.port(), false);
  Conn raw(s.port());
  ASSERT_TRUE(raw.send(pair));
  const size_t total = raw.read_all(10).size();

  Conn c(s.port());
  ASSERT_TRUE(c.send(pair));
  Response r;  // reused, as the benchmark's loops do
  ASSERT_TRUE(c.read_into(r));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.json().contains("version")) << r.body;
  const size_t first = r.wire_bytes;
  ASSERT_TRUE(c.read_into(r));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.json().contains("data")) << r.body.substr(0, 200);
  EXPECT_GT(r.wire_bytes, r.body.size());
  EXPECT_EQ(first + r.wire_bytes, total);
  EXPECT_TRUE(c.closed_by_peer());

  // A keep-alive call on the same connection as the browser's.
  Conn k(s.port());
  for (int i = 0; i < 3; ++i) {
    auto v = k.call("GET", "/api/version", "", session);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, 200);
  }
}
