// Compressed whole-data replies for clients that ask for gzip.
#include "support/harness.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace orvtest;
using testsupport::gunzip;

namespace {

// An empty `accept` leaves the Accept-Encoding field out altogether, so the request is that of a
// client which never mentions compression.
Headers with(const std::string& cookie, const std::string& accept) {
  Headers h = Server::as(cookie);
  if (!accept.empty()) h.emplace_back("Accept-Encoding", accept);
  return h;
}

}  // namespace

TEST(GzipHttp, DataRepliesDecodeToTheSameBytesAndFollowEveryChange) {
  Server s;
  std::string admin = s.admin();
  Json students = Json::array();
  // Three hundred nearly identical records make the reply long and repetitive, which the
  // five-to-one size check below relies on.
  for (int i = 0; i < 300; ++i) students.push_back({{"id", "STU" + std::to_string(1000 + i)}, {"name", "विद्यार्थी"}});
  ASSERT_EQ(s.post_json("/api/data", {{"init", 1}, {"data", {{"students", students}}}}, Server::as(admin)).status, 200);

  Response plain = s.get("/api/data", with(admin, ""));
  // A weight of q=0 means gzip is not acceptable, so finding the word "gzip" in the field is not
  // enough reason to compress.
  Response refused = s.get("/api/data", with(admin, "gzip;q=0, identity"));
  Response gz = s.get("/api/data", with(admin, "gzip, deflate"));
  EXPECT_FALSE(plain.has_header("Content-Encoding"));
  EXPECT_FALSE(plain.has_header("Vary"));
  EXPECT_EQ(refused.body, plain.body);
  EXPECT_FALSE(refused.has_header("Content-Encoding"));
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header("Vary"), "Accept-Encoding");
  // The length counts the compressed bytes sent, not the size after decoding.
  EXPECT_EQ(gz.header("Content-Length"), std::to_string(gz.body.size()));
  EXPECT_EQ(gunzip(gz.body), plain.body);
  // Multiplying instead of dividing keeps the ratio exact in integers: 1000 compressed bytes need
  // a plain body of at least 5001.
  EXPECT_LT(gz.body.size() * 5, plain.body.size());

  // HEAD has to announce the length that the same GET would send, here the compressed one.
  Response head = s.request("HEAD", "/api/data", "", with(admin, "gzip"));
  EXPECT_EQ(head.header("Content-Length"), gz.header("Content-Length"));

  // A save changes the data: the compressed form follows (save reply too).
  Json ops = {{"students", {{"up", Json::array({{{"id", "STU9999"}, {"name", "नवीन"}}})}}}};
  Response saved = s.post_json("/api/data", {{"ops", ops}}, with(admin, "gzip"));
  EXPECT_EQ(saved.header("Content-Encoding"), "gzip");
  Json after = *orv::parse_json(gunzip(saved.body));
  EXPECT_EQ(after["version"], 2);
  // Fetched anew after the save, so a compressed copy left from before it would fail the
  // comparison below.
  std::string plain2 = s.get("/api/data", with(admin, "")).body;
  EXPECT_NE(plain2.find("STU9999"), std::string::npos);
  EXPECT_EQ(gunzip(s.get("/api/data", with(admin, "gzip")).body), plain2);

  // Small replies other than the data store's stay as they are.
  EXPECT_FALSE(s.get("/api/version", with(admin, "gzip")).has_header("Content-Encoding"));
  // Static files are never compressed.
  s.write("big.js", std::string(50000, 'x'));
  EXPECT_FALSE(s.get("/big.js", with(admin, "gzip")).has_header("Content-Encoding"));
}

TEST(GzipHttp, LargeOtherJsonRepliesAreCompressedSmallOnesNot) {
  Server::Options o;
  std::string lines;
  for (int i = 0; i < 400; ++i)
    lines += R"({"a": "edit", "c": "students", "id": "STU)" + std::to_string(i) +
             R"(", "n": "नाव", "t": "2025-01-01 10:00:00", "u": "admin", "ip": "10.0.0.2"})" + "\n";
  // Placed in the options because the log has to be in the folder before the server starts.
  o.files["audit.jsonl"] = lines;
  Server s(o);
  Response plain = s.get("/api/audit", with(s.admin(), ""));
  Response gz = s.get("/api/audit", with(s.admin(), "gzip"));
  // Stops here if the reply is not large, as the checks below would then say nothing about large
  // replies.
  ASSERT_GT(plain.body.size(), 8192u);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(gz.body), plain.body);
  // The path and session are the same and only the limit differs, so the reply's size decides, not
  // the address.
  EXPECT_FALSE(s.get("/api/audit?limit=2", with(s.admin(), "gzip")).has_header("Content-Encoding"));
}
