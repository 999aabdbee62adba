// The HTTP front end and the start-up, against the real binary.
#include "support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvtest;

namespace {

const std::string RULE(62, '=');

Server::Options with_client_files() {
  Server::Options o;
  o.files["login.html"] = "<html>login</html>";
  o.files["index.html"] = "<html>main</html>";
  o.files["app.js"] = "console.log(1)";
  o.files["orvanta.png"] = "\x89PNG fake";
  o.files["data.json.bak"] = "x";
  return o;
}

}  // namespace

TEST(Static, RulesWithoutSession) {
  Server s(with_client_files());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // for redirects
    const char* body;      // nullptr: not checked
  };
  const Case cases[] = {
      {"GET", "/", 302, "/login.html", ""},
      {"GET", "/index.html", 302, "/login.html", ""},
      {"GET", "/INDEX.HTML", 302, "/login.html", ""},
      {"GET", "/app.js", 401, nullptr, "Login required"},
      {"GET", "/login.html", 200, nullptr, "<html>login</html>"},
      {"GET", "/orvanta.png", 200, nullptr, "\x89PNG fake"},
      {"GET", "/logo.png", 404, nullptr, "Not found"},
      {"GET", "/data.json", 404, nullptr, "Not found"},
      {"GET", "/users.json", 404, nullptr, "Not found"},
      {"GET", "/a/b.js", 404, nullptr, "Not found"},
      {"GET", "/%2e%2e/index.html", 404, nullptr, "Not found"},
      {"GET", "/..%5cindex.html", 404, nullptr, "Not found"},
      {"GET", "/api", 404, nullptr, "Not found"},
      {"GET", "/.html", 404, nullptr, "Not found"},
      {"GET", "/login.html?x=1", 200, nullptr, "<html>login</html>"},
      {"GET", "/api/other", 401, nullptr, "{\"error\": \"login\"}"},
      {"GET", "/api/login", 401, nullptr, "{\"error\": \"login\"}"},
      {"POST", "/login.html", 404, nullptr, "{\"error\": \"not found\"}"},
      {"POST", "/api/other", 401, nullptr, "{\"error\": \"login\"}"},
  };
  for (const auto& c : cases) {
    Response r = s.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.location) EXPECT_EQ(r.header("Location"), c.location) << c.target;
    if (c.body) EXPECT_EQ(r.body, c.body) << c.target;
  }
  Response redirect = s.get("/");
  EXPECT_EQ(redirect.header("Content-Type"), "text/plain");
  EXPECT_EQ(s.get("/app.js").header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.get("/login.html").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(s.get("/orvanta.png").header("Content-Type"), "image/png");
  EXPECT_EQ(s.get("/api/other").header("Content-Type"), "application/json; charset=utf-8");
}

TEST(Static, FixedHeadersInOrderAndHead) {
  Server s(with_client_files());
  Response r = s.get("/login.html");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  const std::vector<std::string> expected{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                          "X-Content-Type-Options", "X-Frame-Options", "Connection"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(r.header("Server"), "Orvanta/4.5");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");

  // HEAD announces the full length and sends no body: the next reply on the
  // same connection starts right after the head.
  Conn c(s.port());
  c.send(raw_request("HEAD", "/login.html", "", {}, s.port(), true));
  c.send(raw_request("GET", "/api/x", "", {}, s.port(), true));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "18");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 401);
}

TEST(Http, OriginCheckOnPost) {
  Server s;
  auto post = [&](Headers h) { return s.post("/api/other", "", h); };
  EXPECT_EQ(post({{"Origin", "http://10.0.0.9:8080"}, {"Host", "10.0.0.5:8080"}}).body, "{\"error\": \"bad origin\"}");
  EXPECT_EQ(post({{"Origin", "null"}}).status, 403);
  EXPECT_EQ(post({{"Origin", "http://10.0.0.5:8080"}, {"Host", "10.0.0.5:8080"}}).status, 401);  // reached the table
  EXPECT_EQ(post({}).status, 401);
  // GET has no Origin test.
  EXPECT_EQ(s.get("/api/other", {{"Origin", "http://evil"}}).status, 401);
}

TEST(Http, OtherMethodsGet501) {
  Server s;
  for (const char* m : {"PUT", "DELETE", "OPTIONS", "PATCH"}) EXPECT_EQ(s.request(m, "/api/data").status, 501) << m;
}

TEST(Http, KeepAliveAndCloseAfterUnreadBody) {
  Server s(with_client_files());
  {
    Conn c(s.port());
    for (int i = 0; i < 3; ++i) {
      c.send(raw_request("GET", "/login.html", "", {}, s.port(), true));
      auto r = c.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_FALSE(r->has_header("Connection"));
    }
  }
  {
    // The refusal comes before the body is read: the connection closes so the
    // unread bytes are never taken for a request.
    Conn c(s.port());
    std::string body = "GET /login.html HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(raw_request("POST", "/login.html", body, {}, s.port(), true));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Conn c(s.port());
    c.send("GET /login.html HTTP/1.0\r\n\r\n");
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(Http, MalformedFramingIsRefusedAndClosed) {
  Server s;
  const std::string cases[] = {
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
  };
  for (const auto& raw : cases) {
    Conn c(s.port());
    c.send(raw);
    auto r = c.read_response();
    ASSERT_TRUE(r) << raw.substr(0, 60);
    EXPECT_GE(r->status, 400) << raw.substr(0, 60);
    EXPECT_LT(r->status, 500) << raw.substr(0, 60);
    EXPECT_TRUE(c.closed_by_peer()) << raw.substr(0, 60);
  }
  EXPECT_EQ(s.get("/api/x").status, 401);  // still serving
}

// A head over the limit, however it gets there, is answered by the HTTP
// layer's own 400 and the connection closed; one just under it is served.
TEST(Http, HeaderBlockOverTheLimitGets400) {
  Server s;
  std::string many;
  for (int i = 0; i < 8000; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string over[] = {
      "GET /api/version HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
      "GET /api/version HTTP/1.1\r\nHost: x\r\n" + many + "\r\n",
      "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nX: " + std::string(66000, 'b') + "\r\n\r\n{}",
  };
  for (const auto& raw : over) {
    Conn c(s.port());
    c.send(raw);
    auto r = c.read_response();
    ASSERT_TRUE(r) << raw.substr(0, 60);
    EXPECT_EQ(r->status, 400) << raw.substr(0, 60);
    EXPECT_EQ(r->body, "Bad request");
    EXPECT_TRUE(c.closed_by_peer()) << raw.substr(0, 60);
  }
  Conn c(s.port());
  c.send("GET /api/version HTTP/1.1\r\nHost: x\r\nX: " + std::string(60000, 'a') + "\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// Every JSON endpoint reads members of an object: a body that is JSON but
// not an object fails the handler before it changes anything, and the API
// boundary answers 500 with its console line. A sign-in never counts it as
// a failed attempt. The save keeps its own refusal.
TEST(Api, JsonBodyThatIsNotAnObjectFailsAtTheBoundary) {
  Server s;
  const std::string users = s.read("users.json");
  const std::string admin = s.admin();
  const std::string paths[] = {"/api/users",      "/api/password",   "/api/restore",
                               "/api/brand-save", "/api/backup-cfg", "/api/login"};
  const std::string bodies[] = {"[1, 2]", "\"admin\"", "5", "true", "false", "null", " [] "};
  const std::string failure = "request body is not a JSON object";
  for (const auto& path : paths)
    for (const auto& body : bodies) {
      SCOPED_TRACE(path + " " + body);
      Response r = s.post(path, body, Server::as(admin));
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, "{\"error\": \"" + failure + "\"}");
    }
  for (const auto& path : paths) {
    const std::string line = "  त्रुटी: " + path + " " + failure + "\n";
    EXPECT_TRUE(s.wait_output(line)) << path;
  }
  EXPECT_EQ(s.read("users.json"), users);
  EXPECT_FALSE(s.exists("branding.json"));
  EXPECT_FALSE(s.exists("backup_settings.json"));
  EXPECT_FALSE(fs::exists(s.dir() / "backups") && !fs::is_empty(s.dir() / "backups"));
  EXPECT_EQ(s.output().find("चुकीचा login प्रयत्न"), std::string::npos);
  // Seven such sign-in bodies blocked nothing.
  EXPECT_EQ(s.post_json("/api/login", {{"username", "admin"}, {"password", ADMIN_PW}}).status, 200);
  EXPECT_EQ(s.post("/api/data", "[1, 2]", Server::as(admin)).body, "{\"error\": \"json\"}");
}

// A head that never ends is dropped without a reply; a body that stops
// coming ends in the API boundary's 500 "timed out", then the close. Both
// wait out the same 60 seconds.
TEST(Http, StalledClientIsDroppedAtTheLimitWhileOthersAreServed) {
  Server s;
  Conn stalled(s.port());
  stalled.send("GET /api/x HTTP/1.1\r\nHost: x\r\n");  // never finishes its head
  Conn stalled_body(s.port());
  std::string save = raw_request("POST", "/api/data", std::string(50, ' '), {{"Cookie", s.admin()}}, s.port());
  stalled_body.send(save.substr(0, save.size() - 40));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.get("/api/x").status, 401);
  EXPECT_TRUE(stalled.closed_by_peer(75));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 55);
  EXPECT_EQ(stalled.read_all(0.1), "");  // closed without a reply

  auto r = stalled_body.read_response(false, 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error": "timed out"})");
  EXPECT_TRUE(stalled_body.closed_by_peer(10));
  EXPECT_EQ(s.get("/api/x").status, 401);
}

TEST(Startup, BannerLinkFilesAndCtrlC) {
  Server s;
  std::string out = s.output();
  std::string expected_head = RULE + "\n  Orvanta - Telecalling & Institute Management System\n  Kestrovin  |  सर्व्हर चालू आहे\n" +
                              RULE + "\n  या कॉम्प्युटरवर :  http://localhost:" + std::to_string(s.port()) + "/\n";
  EXPECT_NE(out.find(expected_head), std::string::npos) << out;
  std::string expected_tail = RULE +
                              "\n  आवृत्ती 4.5\n  ही विंडो बंद करू नका. बंद केल्यास कोणालाही सॉफ्टवेअर वापरता येणार नाही.\n"
                              "  डेटा: data.json  |  Excel: Orvanta_Data.xlsx  |  Backup: backups\\\n" +
                              RULE + "\n";
  EXPECT_NE(out.find(expected_tail), std::string::npos) << out;

  // Every address line of the banner is also in the text file, in order, and
  // the shortcut points at the first.
  std::string prefix = "  इतर कॉम्प्युटरवर:  http://";
  std::vector<std::string> addrs;
  for (size_t p = out.find(prefix); p != std::string::npos; p = out.find(prefix, p + 1)) {
    size_t start = p + prefix.size();
    addrs.push_back(out.substr(start, out.find(':', start) - start));
  }
  if (addrs.empty()) {
    EXPECT_FALSE(s.exists("नेटवर्क_लिंक.txt"));
  } else {
    std::string url = "http://" + addrs[0] + ":" + std::to_string(s.port()) + "/";
    EXPECT_EQ(s.read("Orvanta (इतर कॉम्प्युटरसाठी).url"), "[InternetShortcut]\r\nURL=" + url + "\r\n");
    std::string text = "इतर कॉम्प्युटरवर Chrome/Edge मध्ये ही लिंक उघडा:\r\n\r\n";
    for (const auto& a : addrs) text += "    http://" + a + ":" + std::to_string(s.port()) + "/\r\n";
    EXPECT_EQ(s.read("नेटवर्क_लिंक.txt"), text);
    EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
  }

  EXPECT_EQ(s.interrupt(), 0);
  EXPECT_TRUE(s.output().ends_with("\n\n  सर्व्हर बंद केला.\n")) << s.output();
}

// The port is the first argument made of ASCII digits only. Digits of other
// scripts are no port, on Windows too, where the ANSI code page would map
// full-width digits to ASCII ones.
TEST(Startup, DigitsOfOtherScriptsAreNoPort) {
  for (const char* other : {"１２３４５", "१२३४५", "٣٤٥٦٧"}) {
    SCOPED_TRACE(other);
    const int port = free_port();
    Server::Options o;
    o.args = {other, std::to_string(port)};
    Server s(o);
    EXPECT_NE(s.output().find("http://localhost:" + std::to_string(port) + "/"), std::string::npos) << s.output();
    Conn c(port);
    ASSERT_TRUE(c.send(raw_request("GET", "/api/x", "", {}, port)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
}

TEST(Startup, BindFailurePaths) {
  Server first;
  fs::remove(first.dir() / fs::u8path("नेटवर्क_लिंक.txt"));
  std::string port = std::to_string(first.port());

  // Without --open: both messages and the prompt, then the end of input ends it.
  int fd = -1;
  pid_t pid = first.spawn({port}, first.dir() / "second.txt", true, &fd);
  ::close(fd);  // end of input answers the prompt like Enter
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::ifstream in(first.dir() / "second.txt");
  std::string out = lf(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_TRUE(out.starts_with("\n  पोर्ट " + port + " सुरू होऊ शकला नाही: ")) << out;
  EXPECT_NE(out.find("\n  सर्व्हर आधीच चालू आहे का ते तपासा (दुसरी काळी विंडो).\n\n  Enter दाबा..."),
            std::string::npos) << out;

  // With --open: silent, status 0, no link file.
  pid = first.spawn({"--open", port}, first.dir() / "third.txt", false, nullptr);
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::ifstream in3(first.dir() / "third.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in3)), {}), "");
  EXPECT_FALSE(first.exists("नेटवर्क_लिंक.txt"));

  // A port above 65535 takes the same path, and so does port 0 (the system
  // would pick a port that the banner and the link files could not name).
  for (const char* other : {"70000", "0"}) {
    const fs::path out_file = first.dir() / (std::string("port_") + other + ".txt");
    pid = first.spawn({"abc", other, "9000"}, out_file, false, nullptr);
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << other;
    std::ifstream in4(out_file);
    std::string out4 = lf(std::string((std::istreambuf_iterator<char>(in4)), {}));
    EXPECT_TRUE(out4.starts_with("\n  पोर्ट " + std::string(other) + " सुरू होऊ शकला नाही: ")) << out4;
    EXPECT_EQ(out4.find("Kestrovin"), std::string::npos) << out4;  // no banner
  }
  EXPECT_FALSE(first.exists("नेटवर्क_लिंक.txt"));
  EXPECT_EQ(first.get("/api/x").status, 401);  // the first server is unaffected
}

TEST(Startup, MissingWebClientPagesAreNamedAfterTheBanner) {
  const std::string lead = "  वेब क्लायंटच्या फाइल्स सापडल्या नाहीत: ";
  struct Case {
    std::vector<std::string> pages;  // laid into the program folder
    const char* missing;             // nullptr: no line
  };
  const Case cases[] = {
      {{}, "index.html, login.html"},
      {{"index.html"}, "login.html"},
      {{"login.html"}, "index.html"},
      {{"index.html", "login.html"}, nullptr},
  };
  for (const auto& c : cases) {
    Server::Options o;
    for (const auto& p : c.pages) o.files[p] = "<html>" + p + "</html>";
    Server s(o);
    // A reply means the start has printed everything it prints.
    const Response login = s.get("/login.html");
    const std::string out = s.output();
    const std::string banner_end = "backups\\\n" + RULE + "\n";
    ASSERT_NE(out.find(banner_end), std::string::npos) << out;
    const std::string after = out.substr(out.find(banner_end) + banner_end.size());
    if (!c.missing) {
      EXPECT_EQ(out.find(lead), std::string::npos) << out;
      EXPECT_EQ(login.status, 200);
      continue;
    }
    // Right after the banner, with the folder the pages belong in.
    EXPECT_EQ(after.rfind(lead + c.missing + " — त्या " + server_path(s.dir()) + " या फोल्डरमध्ये ठेवा.\n", 0), 0u)
        << out;
    // Nothing else changes: a missing page is the usual 404.
    if (std::string(c.missing).find("login.html") != std::string::npos) {
      EXPECT_EQ(login.status, 404);
      EXPECT_EQ(login.body, "Not found");
    }
    EXPECT_EQ(s.get("/").header("Location"), "/login.html");
  }
}
