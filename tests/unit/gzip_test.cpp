#include "shell/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

std::string gunzip(const std::vector<orv::Piece>& pieces) {
  std::string in;
  for (const auto& p : pieces) in += *p;
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);  // gzip framing, CRC and length checked
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool clean = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return clean ? out : "<damaged>";
}

}  // namespace

TEST(Gzip, PiecesJoinIntoOneValidMember) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"id\": \"STU" + std::to_string(i) + "\", \"नाव\": \"विद्यार्थी\"}, ";
  auto shared = std::make_shared<const std::string>(big);
  auto lazy = std::make_shared<const orv::LazyDeflate>(shared);
  std::vector<orv::Piece> body{std::make_shared<const std::string>("{\"version\": 3, \"data\": "), shared,
                               std::make_shared<const std::string>("}"), std::make_shared<const std::string>("")};
  auto gz = orv::gzip_body(body, {nullptr, lazy});
  EXPECT_EQ(gunzip(gz), "{\"version\": 3, \"data\": " + big + "}");
  // The shared piece is the cached bytes themselves, not a copy.
  bool shares = false;
  for (const auto& p : gz) shares |= p.get() == &lazy->get().bytes;
  EXPECT_TRUE(shares);
  size_t wire = 0;
  for (const auto& p : gz) wire += p->size();
  EXPECT_LT(wire * 5, big.size());
  EXPECT_EQ(gunzip(orv::gzip_body({}, {})), "");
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
