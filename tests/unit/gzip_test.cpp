#include "base/gzip.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

TEST(Gzip, PiecesJoinIntoOneValidMember) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"id\": \"STU" + std::to_string(i) + "\", \"नाव\": \"विद्यार्थी\"}, ";
  auto shared = std::make_shared<const std::string>(big);
  auto lazy = std::make_shared<const orv::LazyDeflate>(shared);
  std::vector<orv::Piece> body{std::make_shared<const std::string>("{\"version\": 3, \"data\": "), shared,
                               std::make_shared<const std::string>("}"), std::make_shared<const std::string>("")};
  auto gz = orv::gzip_body(body, {nullptr, lazy});
  auto gunzip = [](const std::vector<orv::Piece>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += *p;
    return testsupport::gunzip(all);
  };
  EXPECT_EQ(gunzip(gz), "{\"version\": 3, \"data\": " + big + "}");
  // The small pieces come from kept compressed texts the second time: the
  // same bytes, down to the trailer's CRC.
  auto joined = [](const std::vector<orv::Piece>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += *p;
    return all;
  };
  EXPECT_EQ(joined(orv::gzip_body(body, {nullptr, lazy})), joined(gz));
  // The shared piece is the cached bytes themselves, not a copy.
  bool shares = false;
  for (const auto& p : gz) shares |= p.get() == &lazy->get().bytes;
  EXPECT_TRUE(shares);
  size_t wire = 0;
  for (const auto& p : gz) wire += p->size();
  EXPECT_LT(wire * 5, big.size());
  EXPECT_EQ(gunzip(orv::gzip_body({}, {})), "");

  // Pieces made to follow the piece before them join as well, and smaller.
  auto part = [&](size_t at, size_t n) { return std::make_shared<const std::string>(big.substr(at, n)); };
  std::vector<orv::Piece> parts{part(0, 100000), part(100000, 150000), part(250000, std::string::npos)};
  auto alone = std::make_shared<const orv::LazyDeflate>(parts[1]);
  auto follows = std::make_shared<const orv::LazyDeflate>(parts[1], parts[0]);
  auto last = std::make_shared<const orv::LazyDeflate>(parts[2], parts[1]);
  EXPECT_EQ(gunzip(orv::gzip_body(parts, {nullptr, follows, last})), big);
  EXPECT_LT(follows->get().bytes.size(), alone->get().bytes.size());

  // Kept compressed pieces hold their own bytes, not a buffer the size of
  // their text: otherwise the compressed cache costs as much as the text.
  for (const auto& d : {lazy, follows, last})
    EXPECT_LE(d->get().bytes.capacity(), d->get().bytes.size() + d->get().bytes.size() / 8 + 32);
}

TEST(Gzip, AcceptEncodingParsing) {
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},          {"GZip", true},           {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},     {"gzip; q=0.000", false}, {"br, *", true},
      {"*;q=0", false},        {"gzip;q=0, *", false},   {"identity", false},
      {"", false},             {"gzip;q=1.0", true},     {"gzip;q=2", false},
      {" x-gzip ", true},      {"gzipx", false},         {"*;q=0.1, identity", true},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(orv::accepts_gzip(header), expected) << header;
}
