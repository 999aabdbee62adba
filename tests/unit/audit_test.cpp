#include "audit/audit.h"

#include "audit/backward_lines.h"
#include "base/fs.h"
#include "base/http_types.h"
#include "base/json.h"
#include "base/text.h"
#include "support/test_support.h"
#include "../fuzz/entry_audit_query.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

const std::string FAIL_PREFIX = "  audit लिहिता आला नाही: ";

fs::path fresh_dir() { return testsupport::fresh_dir("orv_audit_test_"); }

Json entry(const std::string& a, const std::string& c, const Json& id, const std::string& n) {
  return Json{{"a", a}, {"c", c}, {"id", id}, {"n", n}};
}

class AuditTest : public ::testing::Test {
 protected:
  fs::path dir = fresh_dir();
  App app{dir};

  ~AuditTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
  }
  static std::string get(const fs::path& p) {
    std::string s;
    read_file(p, s);
    return s;
  }
  // The lines of a file written with the host's line end; the text after
  // the last line end must be empty.
  static std::vector<std::string> lines_of(const fs::path& p) {
    std::string s = get(p);
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t e; (e = s.find(EOL, at)) != std::string::npos; at = e + EOL.size())
      out.push_back(s.substr(at, e - at));
    EXPECT_EQ(at, s.size()) << "text after the last line end";
    return out;
  }
  static std::vector<long long> positions(const Json& result) {
    std::vector<long long> out;
    for (const auto& e : result) out.push_back(e.at("_i").get<long long>());
    return out;
  }
  static std::vector<std::string> labels(const Json& result) {
    std::vector<std::string> out;
    for (const auto& e : result) out.push_back(e.at("n").get<std::string>());
    return out;
  }
  Json call(const std::string& target) {
    Request req;
    req.method = "GET";
    req.target = target;
    Reply r = api_audit(app, req, {"", "admin", "GET"});
    EXPECT_EQ(r.status, 200);
    std::string body;
    for (const auto& piece : r.body) body += *piece;
    auto parsed = parse_json(body);
    EXPECT_TRUE(parsed && parsed->is_array()) << body;
    return parsed ? *parsed : Json::array();
  }
};

TEST_F(AuditTest, WriteGivesOneCallsEntriesOneStampUserAndAddress) {
  Json edit = entry("edit", "students", 7, "Sita");
  edit["ch"] = Json{{"mobile", Json::array({"98", "99"})}};
  write_audit(
      app,
      Json::array({entry("add", "students", "S1", "राम \"R\""), edit, entry("del", "fees", nullptr, "x")}),
      "admin", "192.168.1.5");
  write_audit(app, Json::array({entry("login", "user", "u2", "U Two")}), "u2", "10.0.0.2");

  auto lines = lines_of(app.AUDIT_FILE);
  ASSERT_EQ(lines.size(), 4u);
  std::string t = parse_json(lines[0])->at("t").get<std::string>();
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  // Exact line format: compact separators, UTF-8 unescaped, added members last.
  const std::string tail = R"(", "u": "admin", "ip": "192.168.1.5"})";
  EXPECT_EQ(lines[0], R"({"a": "add", "c": "students", "id": "S1", "n": "राम \"R\"", "t": ")" + t + tail);
  EXPECT_EQ(lines[1],
            R"({"a": "edit", "c": "students", "id": 7, "n": "Sita", "ch": {"mobile": ["98", "99"]}, "t": ")" + t + tail);
  EXPECT_EQ(lines[2], R"({"a": "del", "c": "fees", "id": null, "n": "x", "t": ")" + t + tail);
  Json last = *parse_json(lines[3]);
  EXPECT_EQ(last["u"], "u2");
  EXPECT_EQ(last["ip"], "10.0.0.2");
}

TEST_F(AuditTest, AppendAfterAHalfWrittenLineKeepsTheNewEntry) {
  put(app.AUDIT_FILE, "{\"n\": \"old\"}\n{\"n\": \"half");
  write_audit(app, Json::array({entry("add", "students", 1, "new")}), "admin", "1.2.3.4");
  Json r = read_audit(app, 300, "", "", std::nullopt);
  EXPECT_EQ(labels(r), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(positions(r), (std::vector<long long>{0, 1}));
}

TEST_F(AuditTest, EmptyListTouchesNoFile) {
  write_audit(app, Json::array(), "admin", "1.2.3.4");
  EXPECT_FALSE(fs::exists(app.AUDIT_FILE));

  // Not even the rotation of an oversize file.
  put(app.AUDIT_FILE, std::string(AUDIT_ROTATE_BYTES + 1, '\n'));
  EXPECT_TRUE(append_audit(app, Json::array(), "admin", "1.2.3.4").empty());
  EXPECT_EQ(fs::file_size(app.AUDIT_FILE), AUDIT_ROTATE_BYTES + 1);
  EXPECT_FALSE(fs::exists(app.AUDIT_OLD_FILE));
}

TEST_F(AuditTest, RotatesOnlyAFileLargerThanTheThreshold) {
  struct Case {
    std::uintmax_t size;
    int entries;
    bool rotated;
  };
  const Case cases[] = {
      {AUDIT_ROTATE_BYTES, 1, false},
      {AUDIT_ROTATE_BYTES + 1, 1, true},
      // The size is tested once per call: the second entry follows the first
      // into the same file although the first took it over the threshold.
      {AUDIT_ROTATE_BYTES - 8, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", " << c.entries << " entries");
    put(app.AUDIT_OLD_FILE, "older\n");
    // One line of exactly c.size bytes, ended the host's way like the lines
    // the audit writes.
    const std::string before = std::string(c.size - EOL.size(), 'x') + std::string(EOL);
    put(app.AUDIT_FILE, before);
    Json list = Json::array();
    for (int i = 0; i < c.entries; ++i) list.push_back(entry("add", "batches", i, "b"));
    ASSERT_TRUE(append_audit(app, list, "admin", "1.2.3.4").empty());

    std::string current = get(app.AUDIT_FILE);
    if (c.rotated) {
      EXPECT_TRUE(get(app.AUDIT_OLD_FILE) == before) << "old file is not the rotated current file";
      EXPECT_EQ(lines_of(app.AUDIT_FILE).size(), static_cast<size_t>(c.entries));
    } else {
      EXPECT_EQ(get(app.AUDIT_OLD_FILE), "older\n");
      ASSERT_GT(current.size(), before.size());
      EXPECT_TRUE(current.compare(0, before.size(), before) == 0);
      EXPECT_EQ(lines_of(app.AUDIT_FILE).size(), 1u + c.entries);
    }
  }
  // The file the last case left over the threshold is set aside by the next call.
  const std::string full = get(app.AUDIT_FILE);
  write_audit(app, Json::array({entry("add", "batches", 9, "b")}), "admin", "1.2.3.4");
  EXPECT_TRUE(get(app.AUDIT_OLD_FILE) == full);
  EXPECT_EQ(lines_of(app.AUDIT_FILE).size(), 1u);
}

TEST_F(AuditTest, FailuresAreReportedNeverThrown) {
  // The current file cannot be opened.
  fs::create_directory(app.AUDIT_FILE);
  auto failures = append_audit(app, Json::array({entry("add", "c", 1, "n")}), "admin", "1.2.3.4");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind(FAIL_PREFIX, 0), 0u) << failures[0];
  EXPECT_GT(failures[0].size(), FAIL_PREFIX.size());
  EXPECT_NO_THROW(write_audit(app, Json::array({entry("add", "c", 1, "n")}), "admin", "1.2.3.4"));
  fs::remove(app.AUDIT_FILE);

  // The rotation cannot replace the old file: reported, and the entries are
  // kept in the current file instead of being lost.
  fs::create_directories(app.AUDIT_OLD_FILE / "occupied");
  const std::string big(AUDIT_ROTATE_BYTES + 1, '\n');
  put(app.AUDIT_FILE, big);
  failures = append_audit(app, Json::array({entry("add", "c", 1, "kept")}), "admin", "1.2.3.4");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind(FAIL_PREFIX, 0), 0u);
  const std::string after = get(app.AUDIT_FILE);
  ASSERT_GT(after.size(), big.size());
  EXPECT_TRUE(after.compare(0, big.size(), big) == 0);
  auto kept = parse_json(after.substr(big.size()));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["n"], "kept");
}

// An append that writes part of its text and then meets a full disk is cut
// back to the file as it was: no torn line stays for good. The short write
// is a real one: a child process whose file size limit ends inside the
// entry (SIGXFSZ ignored, so the write returns short and then fails).
TEST_F(AuditTest, AFailedAppendLeavesNoTornLine) {
#ifndef __linux__
  GTEST_SKIP() << "Linux only: the short write comes from RLIMIT_FSIZE";
#else
  write_audit(app, Json::array({entry("add", "students", "S1", "kept")}), "admin", "1.2.3.4");
  const std::string before = get(app.AUDIT_FILE);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + 40, before.size() + 40};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const auto failures =
        append_audit(app, Json::array({entry("add", "students", "FX1", "Fault ()")}), "admin", "1.2.3.4");
    ::_exit(failures.size() == 1 && failures[0].rfind(FAIL_PREFIX, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure was not reported";
  EXPECT_EQ(get(app.AUDIT_FILE), before);
  // The next append follows the last whole line directly.
  write_audit(app, Json::array({entry("add", "students", "S2", "after")}), "admin", "1.2.3.4");
  EXPECT_EQ(labels(read_audit(app)), (std::vector<std::string>{"after", "kept"}));
  EXPECT_EQ(lines_of(app.AUDIT_FILE).size(), 2u);
#endif
}

TEST_F(AuditTest, PositionsCountOnlyObjectLinesAcrossBothFiles) {
  EXPECT_EQ(read_audit(app, 300, "", "", std::nullopt), Json::array());

  put(app.AUDIT_FILE,
      "{\"n\": \"c0\"}\n"
      "{\"a\": \"add\", \"n\": \n"  // damaged
      "\n"
      "   \r\n"
      "[1, 2]\n"
      "{\"n\": \"\xff\"}\n"  // not UTF-8
      "\"text\"\n"
      "{\"n\": \"c1\"}\r\n"
      "{\"n\": \"c2\"}\n"
      "{\"n\": \"c3\"");  // half written
  put(app.AUDIT_OLD_FILE, "{\"n\": \"o0\"}\r\n{\"n\": \"o1\"}\r\n");

  Json all = read_audit(app, 300, "", "", std::nullopt);
  EXPECT_EQ(labels(all), (std::vector<std::string>{"c2", "c1", "c0", "o1", "o0"}));
  EXPECT_EQ(positions(all), (std::vector<long long>{0, 1, 2, 3, 4}));
  EXPECT_EQ(to_compact(all[0]), "{\"n\": \"c2\", \"_i\": 0}");
  // The old file's newest entry follows the current file's oldest, also
  // when paging starts there.
  EXPECT_EQ(labels(read_audit(app, 2, "", "", 2)), (std::vector<std::string>{"c0", "o1"}));
}

TEST_F(AuditTest, LimitAndStartPosition) {
  Json list = Json::array();
  for (int i = 0; i < 10; ++i) list.push_back(entry("add", "students", i, "e" + std::to_string(i)));
  write_audit(app, list, "admin", "1.2.3.4");

  struct Case {
    long long limit;
    std::optional<long long> before;
    std::vector<long long> expected;
  };
  const Case cases[] = {
      {300, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {300, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {300, 3, {3, 4, 5, 6, 7, 8, 9}},
      {300, 10, {}},
      {4, std::nullopt, {0, 1, 2, 3}},
      {2, 3, {3, 4}},
      {0, std::nullopt, {0}},
      {-3, std::nullopt, {0}},
      {-3, 4, {4}},
      {0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", before " << (c.before ? *c.before : -1));
    Json r = read_audit(app, c.limit, "", "", c.before);
    EXPECT_EQ(positions(r), c.expected);
    for (const auto& e : r) EXPECT_EQ(e["n"], "e" + std::to_string(9 - e["_i"].get<long long>()));
  }

  // A further append moves every earlier entry one position on.
  write_audit(app, Json::array({entry("add", "students", 10, "e10")}), "admin", "1.2.3.4");
  EXPECT_EQ(labels(read_audit(app, 2, "", "", std::nullopt)), (std::vector<std::string>{"e10", "e9"}));
}

TEST_F(AuditTest, SearchAndUserFilter) {
  Json edit = entry("edit", "courses", "DCA", "संगणक कोर्स");
  edit["ch"] = Json{{"fee", Json::array({"1000", "1200"})}};
  write_audit(app, Json::array({entry("add", "students", "S-17", "Alice Ω"), edit}), "admin", "10.0.0.1");
  write_audit(app, Json::array({entry("login", "user", "Admin", "ΑΘΗΝΑ")}), "Admin", "10.0.0.2");
  write_audit(app, Json::array({entry("del", "students", "S-17", "S-17 फोटो")}), "रमेश", "10.0.0.3");

  using L = std::vector<std::string>;
  const L all = {"S-17 फोटो", "ΑΘΗΝΑ", "संगणक कोर्स", "Alice Ω"};
  struct Case {
    std::string q, user;
    L expected;
  };
  const Case cases[] = {
      {"ALICE", "", {"Alice Ω"}},
      {"alice ω", "", {"Alice Ω"}},
      {"  Alice\t", "", {"Alice Ω"}},
      {"αθηνα", "", {"ΑΘΗΝΑ"}},
      {" ", "", all},
      {"ip", "", all},
      {"\"fee\": [\"1000\", ", "", {"संगणक कोर्स"}},
      {"1200", "", {"संगणक कोर्स"}},
      {"कोर्स", "", {"संगणक कोर्स"}},
      {"s-17", "", {"S-17 फोटो", "Alice Ω"}},
      {"no such text", "", {}},
      {"", "admin", {"संगणक कोर्स", "Alice Ω"}},
      {"", "Admin", {"ΑΘΗΝΑ"}},
      {"", "ADMIN", {}},
      {"", "रमेश", {"S-17 फोटो"}},
      {"S-17", "admin", {"Alice Ω"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("q '" + c.q + "', user '" + c.user + "'");
    Json r = read_audit(app, 300, c.q, c.user, std::nullopt);
    EXPECT_EQ(labels(r), c.expected);
  }
  // Positions stay those of the unfiltered list.
  EXPECT_EQ(positions(read_audit(app, 300, "", "admin", std::nullopt)), (std::vector<long long>{2, 3}));
}

// Lines written by other tools: the search and the user filter look at the
// stored values and their compact text, never at the raw bytes.
TEST_F(AuditTest, ForeignLinesAreMatchedByTheirCompactText) {
  put(app.AUDIT_FILE,
      "{\"a\":\"add\",\"n\":\"\\u0041bc\",\"u\":\"\\u0061dmin\",\"ip\":\"1\"}\n"
      "{\"n\": \"x\", \"n\": \"Yz\", \"u\": \"admin\"}\n"
      "{ \"n\" : \"Q\\/R\", \"id\": 1.50, \"u\": \"bob\" }\n"
      "{\"n\": \"big\", \"id\": 123456789012345678901234, \"u\": \"admin\"}\n"
      "{\"n\": \"neg\", \"id\": -0, \"u\": \"bob\"}\n");
  using L = std::vector<std::string>;
  struct Case {
    std::string q, user;
    L expected;
  };
  const Case cases[] = {
      {"", "", {"neg", "Q/R", "Yz", "Abc"}},
      {"abc", "", {"Abc"}},
      {"\"a\":\"add\"", "", {}},
      {"\"a\": \"add\"", "", {"Abc"}},
      {"", "admin", {"Yz", "Abc"}},
      {"\"x\"", "", {}},
      {"q/r", "", {"Q/R"}},
      {"\"id\": 1.5,", "", {"Q/R"}},
      {"\"id\": 0,", "", {"neg"}},
      {"123456789", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("q '" + c.q + "', user '" + c.user + "'");
    EXPECT_EQ(labels(read_audit(app, 300, c.q, c.user, std::nullopt)), c.expected);
  }
  Json r = read_audit(app, 300, "", "", std::nullopt);
  EXPECT_EQ(positions(r), (std::vector<long long>{0, 1, 2, 3}));
  EXPECT_EQ(to_compact(r[3]), "{\"a\": \"add\", \"n\": \"Abc\", \"u\": \"admin\", \"ip\": \"1\", \"_i\": 3}");
}

// Escapes of surrogates: a lone one is written as its escape, so a line
// holding one is its own compact text; two that make a pair read as the
// pair's character, which the compact text holds instead.
TEST_F(AuditTest, SurrogateEscapesAreMatchedByTheirCompactText) {
  write_audit(app, Json::array({entry("add", "students", "S1", "cut \xED\xA0\xBD")}), "admin", "1");
  put(app.AUDIT_OLD_FILE,
      "{\"n\": \"pair \\ud83d\\ude00\", \"u\": \"admin\"}\n"
      "{\"n\": \"upper \\uD83D\", \"u\": \"admin\"}\n");
  EXPECT_NE(get(app.AUDIT_FILE).find("\"n\": \"cut \\ud83d\", "), std::string::npos);
  using L = std::vector<std::string>;
  const std::pair<std::string, L> cases[] = {
      {"\\ud83d", {"cut \xED\xA0\xBD", "upper \xED\xA0\xBD"}},
      {"cut \\ud83d\"", {"cut \xED\xA0\xBD"}},
      {"😀", {"pair 😀"}},
      {"\\ude00", {}},
      {"\\ud83D", {"cut \xED\xA0\xBD", "upper \xED\xA0\xBD"}},  // the needle is lowered too
  };
  for (const auto& [q, expected] : cases) {
    SCOPED_TRACE("q '" + q + "'");
    EXPECT_EQ(labels(read_audit(app, 300, q, "admin", std::nullopt)), expected);
  }
}

// The query against the plain reading of the rules (read every line, parse
// it, filter its compact text) on lines damaged at random, with both line
// ends and lines longer than the read block.
TEST_F(AuditTest, QueryAgreesWithAPlainScanOnDamagedLines) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string users[] = {"admin", "Admin", "bob"};
  const std::string texts[] = {"राम Kale", "A\"B\\C", "tab\there", "ctl\x01", "Ω ω", "S-17", "x/y"};
  const char junk[] = {'"', '\\', '{', '}', ',',    ':',  ' ',  '0', '-',
                       '.', 'e',  'u', 'A', '\xff', '\r', '\n', '9'};

  auto make_file = [&](int count) {
    std::string file;
    for (int i = 0; i < count; ++i) {
      Json e = entry("edit", "students", pick(3) ? Json(pick(100000)) : Json("S" + std::to_string(i)),
                     texts[pick(7)]);
      if (pick(3) == 0) e["ch"] = Json{{"name", Json::array({texts[pick(7)], texts[pick(7)]})}};
      if (i % 97 == 5) e["n"] = std::string(70000 + pick(5000), 'z');
      e["t"] = "2025-01-02 03:04:05";
      e["u"] = users[pick(3)];
      e["ip"] = "10.0.0." + std::to_string(pick(9));
      if (pick(5) == 0) e["by"] = Json{{"u", users[pick(3)]}};  // a nested "u" is not the user
      std::string line = to_compact(e);
      switch (pick(10)) {
        case 0:
          line.insert(pick(static_cast<int>(line.size())), 1, junk[pick(sizeof junk)]);
          break;
        case 1:
          line.erase(pick(static_cast<int>(line.size())), 1);
          break;
        case 2:
          line[pick(static_cast<int>(line.size()))] = junk[pick(sizeof junk)];
          break;
        case 3: {  // other spacing
          size_t at = line.find(", ");
          if (at != std::string::npos) line.erase(at + 1, 1);
          break;
        }
        case 4: {  // other escapes
          size_t at = line.find("admin");
          if (at != std::string::npos) line.replace(at, 1, "\\u0061");
          break;
        }
        case 5:
          line.insert(1, "\"u\": \"bob\", ");
          break;  // a repeated name
        default:
          break;
      }
      file += line + (pick(2) ? "\n" : "\r\n");
    }
    return file;
  };
  const std::string current = make_file(500), old = make_file(300);
  put(app.AUDIT_FILE, current);
  put(app.AUDIT_OLD_FILE, old);

  std::vector<Json> rows;                // all objects, newest first
  std::vector<std::string> texts_lower;  // their compact text, lower-cased
  size_t verbatim = 0;
  for (const std::string* file : {&current, &old}) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t e; (e = file->find('\n', at)) != std::string::npos; at = e + 1)
      lines.push_back(file->substr(at, e - at));
    lines.push_back(file->substr(at));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string line = *it;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto v = parse_json(line);
      if (!v || !v->is_object()) continue;
      verbatim += to_compact(*v) == line;
      rows.push_back(*v);
      texts_lower.push_back(lower(to_compact(*v)));
    }
  }
  ASSERT_GT(verbatim, 100u);
  ASSERT_GT(rows.size() - verbatim, 20u) << "too few lines that differ from their compact text";

  auto plain = [&](long long limit, const std::string& q, const std::string& user,
                   std::optional<long long> before) {
    Json out = Json::array();
    const std::string needle = lower(trim(q));
    for (size_t i = 0; i < rows.size(); ++i) {
      const Json& row = rows[i];
      if (before && static_cast<long long>(i) < *before) continue;
      if (!user.empty() && !(row.contains("u") && row["u"] == user)) continue;
      if (!needle.empty() && texts_lower[i].find(needle) == std::string::npos) continue;
      Json copy = row;
      copy.erase("_i");
      copy["_i"] = static_cast<long long>(i);
      out.push_back(copy);
      if (static_cast<long long>(out.size()) >= limit) break;
    }
    return out;
  };
  for (const std::string q :
       {"", "a", "IP", "\"u\": \"admin\"", ", \"", "\\", "राम", "ω", "zzzz", "no match"})
    for (const std::string user : {"", "admin", "Admin"})
      for (std::optional<long long> before : {std::optional<long long>(), std::optional<long long>(7)})
        for (long long limit : {2000LL, 25LL}) {
          SCOPED_TRACE("q '" + q + "', user '" + user + "', limit " + std::to_string(limit));
          Json got = read_audit(app, limit, q, user, before), want = plain(limit, q, user, before);
          ASSERT_EQ(positions(got), positions(want));
          ASSERT_TRUE(to_compact(got) == to_compact(want));
        }
}

// Every kind of character the byte check and the lowering tell apart, at
// each offset of a 16-byte chunk, in compact lines and in lines with other
// spacing: the query agrees with lower() over the parsed lines, and lines
// that are not UTF-8 are passed over without taking a position.
TEST_F(AuditTest, QueryAgreesWithAPlainScanOnEveryScriptAtEveryOffset) {
  const std::string texts[] = {
      "राम काळे",                        // Devanagari: no case
      "— ₹500 …",                        // punctuation and currency: no case
      "ÀÉÎ Straße ΑΘΗΝΑ ЖУК",            // two-byte letters with case
      "राम ΑΘΗΝΑ",                       // both in one string
      "İSTANBUL",                        // lower case one byte shorter (U+0130)
      "Ⱥ x",                             // lower case one byte longer (U+023A)
      "ẞ K Ω",                           // U+1E9E, U+212A, U+2126: to two bytes and one
      "ႠႡ",                              // Georgian: three bytes to other three
      "ＡＢＣ",                           // fullwidth, lead EF
      "한국",                             // Hangul, lead ED
      "𐐀𐐁 😀",                          // four bytes, with and without case
      "अ\"ब\\क\tड\x01",                  // escapes among them
      "AZ az @[`{ ~",                    // the ends of 'A'-'Z' and their neighbours
      "ΟΔΟΣ ΣΑ Α.Σ'Β ΑΣ.",                // capital sigma: final or not by its context
      "İΣ",                              // U+0130 before it: two code points
      "a\xED\xA0\xBD" "b\xED\xB0\x80",      // lone surrogates, written as escapes
  };
  const std::string broken[] = {
      "\xE0\x80\xAF",      // overlong
      "\xC0\xAF",          // overlong, two bytes
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // never a lead byte
      "\xE0\xA4",          // cut off by the quote
      "\x80",              // a continuation byte alone
      "\xE0\xA4\x95\xA4",  // one continuation byte too many
      "\xFF",
      "\t",               // control characters as they are
      "\x1F",
  };
  std::string file;
  for (const auto& text : texts) file += to_compact(Json{{"n", text}}) + "\n";  // short lines too
  for (int offset = 0; offset < 18; ++offset) {
    const std::string pad(static_cast<size_t>(offset), 'x');
    for (const auto& text : texts) {
      Json e = entry("add", "students", offset, pad + text);
      e["u"] = "admin";
      std::string line = to_compact(e);
      if (offset % 3 == 2) line.erase(line.find(": ") + 1, 1);  // other spacing
      file += line + "\n";
    }
    for (const auto& bytes : broken) {
      file += "{\"a\": \"add\", \"n\": \"" + pad + bytes + "\", \"u\": \"admin\"}\n";
      file += "{\"n\": \"" + pad + bytes + "\"}\n";
    }
  }
  put(app.AUDIT_FILE, file);

  std::vector<Json> rows;                // all objects, newest first
  std::vector<std::string> texts_lower;  // their compact text, lower-cased
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t e; (e = file.find('\n', at)) != std::string::npos; at = e + 1) lines.push_back(file.substr(at, e - at));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = parse_json(*it);
    if (!v || !v->is_object()) continue;
    rows.push_back(*v);
    texts_lower.push_back(lower(to_compact(*v)));
  }
  ASSERT_EQ(rows.size(), 19 * std::size(texts)) << "a line that is not UTF-8 was read";

  std::vector<std::string> queries = {"ß", "i", "ⱥ", "ω", "ⴀ", "ａ", "𐐨", "😀", "x—", "₹5", "\\\"ब", "\\u0001",
                                      "οδος", "ς", "σα", "\\ud83d", "i\u0307ς",
                                      std::string(17, 'x') + "र"};
  for (const auto& text : texts) {
    const std::string quoted = to_compact(Json(text));  // as it stands in the compact text
    queries.push_back(quoted.substr(1, quoted.size() - 2));
    queries.push_back(lower(queries.back()));
  }
  for (const auto& q : queries) {
    SCOPED_TRACE("q '" + q + "'");
    const std::string needle = lower(trim(q));
    std::vector<long long> want;
    for (size_t i = 0; i < rows.size(); ++i)
      if (texts_lower[i].find(needle) != std::string::npos) want.push_back(static_cast<long long>(i));
    Json got = read_audit(app, 2000, q, "", std::nullopt);
    ASSERT_EQ(positions(got), want);
    ASSERT_FALSE(want.empty());
    for (const auto& row : got) {
      Json copy = row;
      copy.erase("_i");
      EXPECT_EQ(copy, rows[static_cast<size_t>(row["_i"].get<long long>())]);
    }
  }
}

// A name repeated in an object that holds nested values (before or after
// the repeat) makes the line's raw text differ from its stored value: the
// search sees the value the parser keeps.
TEST_F(AuditTest, RepeatedNamesBesideNestedValuesAreLeftToTheParser) {
  put(app.AUDIT_FILE,
      "{\"ch\": {\"x\": 1}, \"n\": \"a\", \"ch\": 2}\n"
      "{\"n\": \"b\", \"ch\": {\"x\": 1, \"x\": 2}}\n"
      "{\"n\": \"c\", \"ch\": {\"d\": {\"x\": 1}, \"d\": [3]}}\n"
      "{\"n\": \"d\", \"ch\": {\"d\": {\"x\": 1}, \"e\": [3]}}\n");
  struct Case {
    std::string q;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"\"x\": 1", {"d"}},
      {"\"ch\": 2", {"a"}},
      {"\"x\": 2", {"b"}},
      {"\"d\": [3]", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("q '" + c.q + "'");
    EXPECT_EQ(labels(read_audit(app, 300, c.q, "", std::nullopt)), c.expected);
  }
}

// A search passes over the lines whose raw bytes rule the needle out without
// looking at them, yet counts them for the positions of the lines after,
// across read blocks and from one file to the other. Against the plain
// reading of the rules, on lines whose compact text holds what their raw
// bytes do not (escapes, other spacing, repeated names, numbers written
// otherwise), lines that are no entry (a number too large for a double
// among them), characters that other ones lower to (the Kelvin sign,
// U+0130), Devanagari and needles that cross from one member to the next.
TEST_F(AuditTest, SearchSkipsLinesTheNeedleCannotBeInAndKeepsTheirPositions) {
  const std::string tricky[] = {
      R"({"a": "add", "c": "students", "id": "S1", "n": "राम काळे", "t": "2025-01-02 03:04:05", "u": "admin", "ip": "10.0.0.1"})",
      R"({"a": "edit", "n": "SNEHA Patil", "u": "Admin", "ip": "10.0.0.2"})",
      R"({"n": "\u0041bc ZQXJ-noMatch", "u": "admin"})",
      R"({"a":"add","n":"Zed","u":"bob"})",
      R"({"n": "tab\there \"quoted\"", "u": "admin"})",
      R"({"n": "x", "v": 1e400, "u": "admin"})",
      R"({"n": "y", "v": 1E2, "w": 12.50, "z": -0, "u": "admin"})",
      R"({"n": "ab", "x": 1, "n": "cd", "u": "admin"})",
      "{\"n\": \"Kelvin \xE2\x84\xAA and \xC4\xB0stanbul\", \"u\": \"admin\"}",
      R"({"n": "lv"} trailing)",
      "{\"n\": \"bad \xff lv\"}",
      R"([{"n": "lv"}])",
      R"({"n": "pair \ud83d\ude00 lone \udc00", "u": "admin"})",
  };
  std::mt19937 rng(99);
  auto filler = [&](int i) {
    std::string line = R"({"a": "add", "c": "followups", "id": "F)" + std::to_string(i) + R"(", "n": "कॉल )" +
                       std::string(rng() % 120, 'o') + R"(", "t": "2025-01-02 03:04:05", "u": "telecaller1", "ip": "10.0.0.9"})";
    return line;
  };
  auto make_file = [&](int count) {
    std::string file;
    for (int i = 0; i < count; ++i) {
      std::string line = rng() % 25 == 0 ? tricky[rng() % std::size(tricky)] : filler(i);
      if (i == count / 2) line = R"({"n": ")" + std::string(BackwardLines::READ_BLOCK + 999, 'o') + R"(lv"})";
      file += line + (rng() % 3 ? "\n" : "\r\n");
    }
    return file;
  };
  const std::string current = make_file(900), old = make_file(600);
  put(app.AUDIT_FILE, current);
  put(app.AUDIT_OLD_FILE, old);

  const std::string queries[] = {
      "zqxj-nomatch", "राम", "काळे", "sneha", "PATIL", "abc", "\"a\": \"add\", \"n\": \"zed\"", "zed\", \"u", "infinity",
      "100.0", "12.5", "\"z\": 0", "\"n\": \"cd\", \"x\": 1", "kelvin k", "i\u0307stanbul", "tab\\t", "\\\"quoted",
      "lv", "olv", "😀", "\\udc00", "कॉल o", "nothing here at all"};
  struct Filters {
    std::string user;
    std::optional<long long> before;
    long long limit;
  };
  const Filters filters[] = {{"", std::nullopt, 2000}, {"", 500, 2000}, {"admin", 500, 3}};
  for (const std::string& q : queries)
    for (const Filters& f : filters) {
      SCOPED_TRACE("q '" + q + "', user '" + f.user + "', limit " + std::to_string(f.limit));
      Json got = read_audit(app, f.limit, q, f.user, f.before);
      Json want = fuzz::audit_detail::plain_query({current, old}, f.limit, q, f.user, f.before);
      ASSERT_TRUE(to_compact(got) == to_compact(want)) << to_compact(got).substr(0, 300) << "\n"
                                                       << to_compact(want).substr(0, 300);
    }
}

TEST_F(AuditTest, RequestParameters) {
  Json list = Json::array();
  for (int i = 0; i < 2490; ++i) list.push_back(entry("add", "students", i, "e" + std::to_string(i)));
  write_audit(app, list, "admin", "1.2.3.4");
  list = Json::array();
  for (int i = 0; i < 5; ++i) list.push_back(entry("add", "students", i, "A" + std::to_string(i)));
  write_audit(app, list, "Admin", "1.2.3.4");
  list = Json::array();
  for (int i = 0; i < 5; ++i) list.push_back(entry("add", "students", i, "अ b x"));
  write_audit(app, list, "अ b", "1.2.3.4");
  // Positions: 0-4 by "अ b", 5-9 by "Admin", 10-2499 by "admin".

  struct Case {
    std::string query;
    size_t count;
    long long first;   // position of the first entry
    std::string only;  // when set: every entry's user
  };
  const Case cases[] = {
      {"", 300, 0, ""},
      {"?limit=", 300, 0, ""},
      {"?limit", 300, 0, ""},
      {"?limit=5000", 2000, 0, ""},
      {"?limit=99999999999999999999999", 2000, 0, ""},
      {"?limit=0", 1, 0, ""},
      {"?limit=-3", 1, 0, ""},
      {"?limit=-99999999999999999999999", 1, 0, ""},
      {"?limit=+7", 7, 0, ""},
      {"?limit=5&limit=9", 9, 0, ""},
      {"?limit=9&limit=", 300, 0, ""},
      {"?LIMIT=5", 300, 0, ""},
      {"?li%6Dit=5", 300, 0, ""},
      {"?before=7&limit=2", 2, 7, ""},
      {"?before=-1&limit=2", 2, 0, ""},
      {"?before=1.5&limit=2", 2, 0, ""},
      {"?before=&limit=2", 2, 0, ""},
      {"?before=3&before=8&limit=1", 1, 8, ""},
      {"?before=99999999999999999999999", 0, 0, ""},
      {"?user=Admin", 5, 5, "Admin"},
      {"?user=%E0%A4%85%20b", 5, 0, "अ b"},
      {"?user=%E0%A4%85+b", 0, 0, ""},
      {"?q=%E0%A4%85%20B%20X&limit=50", 5, 0, "अ b"},
      {"?user=admin&limit=3&before=2", 3, 10, "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json r = call("/api/audit" + c.query);
    ASSERT_EQ(r.size(), c.count);
    if (c.count) EXPECT_EQ(r[0]["_i"], c.first);
    for (const auto& e : r)
      if (!c.only.empty()) EXPECT_EQ(e["u"], c.only);
  }

  for (const std::string bad : {"abc", "1.5", "-", "%2B5", "1e3", "5x"}) {
    Request req;
    req.method = "GET";
    req.target = "/api/audit?limit=" + bad;
    EXPECT_THROW(api_audit(app, req, {"", "admin", "GET"}), HttpFailure) << bad;
  }
}

}  // namespace
}  // namespace orv
