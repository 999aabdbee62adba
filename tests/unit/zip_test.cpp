// The in-memory ZIP writer and reader, and the daily-archive name check.
#include "backup/daily_archive.h"
#include "backup/zip_io.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <ctime>
#include "support/test_support.h"

#include <functional>
#include <string>
#include <vector>

using namespace orv;

namespace {

std::time_t local(int y, int mo, int d, int h, int mi, int s) { return testsupport::local_time_t(y, mo, d, h, mi, s); }
// What libzip itself reports about an archive's entries.
std::vector<testsupport::ZipEntry> listing(const std::string& bytes) { return testsupport::unzip(bytes, false); }


// Little-endian header fields of the entry `name` (local and central header).
std::uint32_t le(const std::string& z, size_t at, int bytes) {
  std::uint32_t v = 0;
  // Starts at the highest byte, so 0x34 0x12 reads as 0x1234. The unsigned cast keeps bytes from
  // 0x80 up from sign-extending into the higher bits.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + i]);
  return v;
}
// Inverse of le(): overwrites the field in place, so the archive keeps its length and offsets
// found earlier stay valid.
void put(std::string& z, size_t at, int bytes, std::uint32_t v) {
  for (int i = 0; i < bytes; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Byte offsets into the archive: the entry's central directory record, its local header, and the
// first byte of its data.
struct Headers {
  size_t central, local, data;
};
// Walks the central directory signatures until the name at offset 46 matches, then follows the
// local header offset at 42. Data starts after the 30 fixed bytes plus the name and extra lengths,
// which are read from the local header because its extra field can differ from the central one.
Headers headers_of(const std::string& z, const std::string& name) {
  const std::string sig("PK\x01\x02", 4);
  for (size_t p = z.find(sig); p != std::string::npos; p = z.find(sig, p + 4)) {
    const size_t nlen = le(z, p + 28, 2);
    if (z.compare(p + 46, nlen, name) == 0) {
      const size_t l = le(z, p + 42, 4);
      return {p, l, l + 30 + le(z, l + 26, 2) + le(z, l + 28, 2)};
    }
  }
  throw std::runtime_error("no entry " + name);
}

// Holds 5003 bytes, the size that the false lengths of 100 and 9000 in the damage cases are set
// against.
std::string sample(bool deflate) {
  ZipWriter w;
  w.add("a.txt", std::string(5000, 'a') + "end", deflate, local(2024, 5, 6, 7, 8, 10));
  return w.finish();
}

}  // namespace

TEST(ZipIo, WritesEntriesInOrderWithTheirCompressionAndTimes) {
  // Even seconds, because a ZIP header's DOS time counts in steps of two.
  const std::time_t t1 = local(2021, 6, 15, 10, 20, 30), t2 = local(2030, 1, 2, 3, 4, 6);
  const std::string big(100000, 'x');
  ZipWriter w;
  w.add("first.json", "{\"a\": 1}", true, t1);
  w.add("media/ab1_photo.jpg", big, false, t2);
  w.add("empty.bin", "", false, t1);
  w.add("old.txt", "old", true, local(1975, 3, 1, 12, 0, 0));
  w.add("late.txt", "late", true, local(2200, 3, 1, 12, 0, 0));
  const std::string z = w.finish();

  // Checked through libzip's own listing first, so that a mistake shared by ZipWriter and
  // ZipReader would not stay hidden.
  auto seen = listing(z);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].name, "first.json");
  EXPECT_EQ(seen[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(seen[0].mtime, t1);
  EXPECT_EQ(seen[1].name, "media/ab1_photo.jpg");
  EXPECT_EQ(seen[1].method, ZIP_CM_STORE);
  EXPECT_EQ(seen[1].mtime, t2);
  EXPECT_EQ(seen[2].name, "empty.bin");
  // Times a ZIP header cannot carry are pinned to the ends of its range.
  EXPECT_EQ(seen[3].mtime, local(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(seen[4].mtime, local(2107, 12, 31, 23, 59, 58));
  // Stored data sits in the archive byte for byte.
  EXPECT_NE(z.find(big), std::string::npos);

  ZipReader r(z);
  ASSERT_EQ(r.entries().size(), 5u);
  EXPECT_EQ(r.entries()[1].size, big.size());
  EXPECT_EQ(r.read(r.entries()[0]), "{\"a\": 1}");
  EXPECT_EQ(r.read(r.entries()[1]), big);
  EXPECT_EQ(r.read(r.entries()[2]), "");
  EXPECT_EQ(r.read(r.entries()[3]), "old");
}

TEST(ZipIo, RefusesDamagedAndUnreadableEntries) {
  struct Case {
    const char* what;
    bool deflate;
    std::function<void(std::string&, const Headers&)> damage;
  };
  // Header fields are changed alike in the central and the local header, so the refusal cannot
  // come merely from the two disagreeing.
  const Case cases[] = {
      {"stored data byte flipped", false, [](std::string& z, const Headers& h) { z[h.data + 10] ^= 0x01; }},
      {"stored last byte flipped", false,
       [](std::string& z, const Headers& h) { z[h.data + le(z, h.central + 20, 4) - 1] ^= 0x01; }},
      {"deflated data byte flipped", true, [](std::string& z, const Headers& h) { z[h.data + 5] ^= 0x20; }},
      {"checksum changed", true,
       [](std::string& z, const Headers& h) {
         put(z, h.central + 16, 4, le(z, h.central + 16, 4) ^ 1u);
         put(z, h.local + 14, 4, le(z, h.local + 14, 4) ^ 1u);
       }},
      {"declares less than it holds", true,
       [](std::string& z, const Headers& h) {
         put(z, h.central + 24, 4, 100);
         put(z, h.local + 22, 4, 100);
       }},
      {"declares more than it holds", true,
       [](std::string& z, const Headers& h) {
         put(z, h.central + 24, 4, 9000);
         put(z, h.local + 22, 4, 9000);
       }},
      {"encrypted", true,
       [](std::string& z, const Headers& h) {
         // Bit 0 of the general flags marks an entry as encrypted; the data itself stays as it
         // was.
         put(z, h.central + 8, 2, le(z, h.central + 8, 2) | 1u);
         put(z, h.local + 6, 2, le(z, h.local + 6, 2) | 1u);
       }},
      {"unknown compression method", true,
       [](std::string& z, const Headers& h) {
         put(z, h.central + 10, 2, 77);
         put(z, h.local + 8, 2, 77);
       }},
  };
  for (const auto& c : cases) {
    std::string z = sample(c.deflate);
    {
      // Proves the sample reads whole before it is damaged, so the throw below comes from the
      // damage.
      ZipReader intact(z);
      EXPECT_EQ(intact.read(intact.entries()[0]), std::string(5000, 'a') + "end") << c.what;
    }
    c.damage(z, headers_of(z, "a.txt"));
    // Opening and reading sit in one block, since a refusal at either stage counts.
    EXPECT_THROW(
        {
          ZipReader r(z);
          for (const auto& e : r.entries()) r.read(e);
        },
        ZipError)
        << c.what;
  }
  // Too short, a local signature followed by text, and a bare end-of-directory signature: the
  // constructor alone must refuse them.
  for (const std::string& junk :
       {std::string("PK"), std::string("PK\x03\x04 not really", 15), std::string("PK\x05\x06")})
    EXPECT_THROW(ZipReader{junk}, ZipError) << junk;
}

TEST(ZipIo, DailyArchiveNames) {
  // Digits are checked by position and not as a date, so 0000-00-00 passes.
  for (const char* ok : {"Orvanta_Auto_2025-03-07.zip", "Orvanta_Auto_0000-00-00.zip", "Orvanta_Auto_9999-99-99.zip"})
    EXPECT_TRUE(is_auto_zip_name(ok)) << ok;
  // The whole name must match, case included: a trailing newline, an extra digit or a full-width
  // digit fails.
  for (const char* bad :
       {"Orvanta_Auto_2025-3-07.zip", "Orvanta_Auto_2025-03-07.zip.tmp", "Orvanta_Auto_2025-03-07.ZIP",
        "orvanta_Auto_2025-03-07.zip", "Orvanta_Auto_2025_03_07.zip", "Orvanta_Auto_2025-03-0x.zip",
        "xOrvanta_Auto_2025-03-07.zip", "Orvanta_Auto_2025-03-07.zip\n", "Orvanta_Auto_2025-03-071.zip",
        "Orvanta_Auto_.zip", "", "Orvanta_Auto_２025-03-07.zip"})
    EXPECT_FALSE(is_auto_zip_name(bad)) << bad;
}
