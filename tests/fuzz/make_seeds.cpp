// Writes the seed corpora of the fuzz entries into tests/fuzz/corpus/<entry>/
// (the folder given as the only argument stands for tests/fuzz/corpus).
// The seeds are small inputs of the forms the server really meets: request
// streams, JSON texts, change sets, audit files written by the audit append,
// and archives built by the backup archive writer itself.
#include "audit/audit.h"
#include "backup/archive.h"
#include "backup/zip_io.h"
#include "boost_assert.h"
#include "common.h"
#include "app/app.h"
#include "base/json.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace orv;

namespace {

// Folder that every seed path is built under. main sets it before any seeds are made; left empty,
// the paths would be relative to the current directory.
fs::path corpus;

// Stores one input as corpus/entry/name. A string literal passed as bytes would be cut at its
// first NUL, so callers that need a NUL join it in as a one-character std::string.
void seed(const std::string& entry, const std::string& name, const std::string& bytes) {
  fuzz::put_file(corpus / entry / name, bytes);
}

// A leading selector byte as a string of length one. sel(0) really holds a NUL, whereas the
// literal "\0" would convert to an empty string and shift the rest of the input by one.
std::string sel(unsigned char b) { return std::string(1, static_cast<char>(b)); }

// The first byte of each seed follows the split in http_request: the low nibble indexes LIMITS,
// the high one CHUNKS. 0x26 gives LIMITS[6] = 1024 as the body limit and CHUNKS[2] = 3 bytes per
// read. Changing the order of either table changes what these seeds exercise.
void http_seeds() {
  const std::string e = "http_request";
  seed(e, "get", sel(0x06) + "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n");
  // The JSON body is exactly 11 bytes, as its Content-Length says, so the HEAD request starts
  // right behind it. An edit to the body needs a new length, or the next head is read from the
  // wrong place. The %ff in the last target is not valid UTF-8 by itself, which puts the check on
  // the decoded path to work.
  seed(e, "pipelined", sel(0x26) +
                           "GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n"
                           "POST /api/data HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\nContent-Type: application/json\r\n\r\n{\"ops\": {}}"
                           "HEAD /%E0%A4%85%ff%2e%2E/x?q=1#f HTTP/1.1\r\nConnection: close\r\n\r\n");
  seed(e, "chunked", sel(0x46) +
                         "POST /api/data HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "4;ext=1\r\n{\"op\r\n3\r\ns\": \r\n3\r\n{}}\r\n0\r\nTrailer: x\r\n\r\n"
                         "GET / HTTP/1.0\r\n\r\n");
  // Absolute targets do not start with a slash, so the origin-form checks are passed over. The
  // second one has a query directly after the host, with no path between them.
  seed(e, "absolute", sel(0x05) + "GET http://host:8080/api/audit?q=%41 HTTP/1.1\r\n\r\nGET http://h?x HTTP/1.1\r\n\r\n");
  seed(e, "expect", sel(0x13) + "POST /api/media?sid=S1&kind=photo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n\xFF\xD8xy");
  // A repeated equal length, a list of equal values, then two differing ones. The conflicting
  // request comes last because http_request stops at the first head that is refused, and requests
  // placed after it would go unread.
  seed(e, "lengths", sel(0x06) + "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"
                                 "POST /b HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nxy"
                                 "POST /c HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy");
  seed(e, "te_and_length", sel(0x06) + "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  // The chunk size 10 is hexadecimal, so 16 bytes arrive against LIMITS[2] = 2, and the limit has
  // to be enforced while the chunked body is being read.
  seed(e, "over_limit", sel(0x02) + "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
  seed(e, "bad_method", sel(0x86) + "DELETE /x HTTP/1.1\r\nContent-Length: 0\r\n\r\nOPTIONS * HTTP/1.1\r\n\r\n");
}

void json_seeds() {
  const std::string e = "json_roundtrip";
  // The number list includes both ends of the signed 64-bit range and the unsigned maximum;
  // big_int goes beyond them. In lone_surrogates the three \x bytes stand in an ordinary literal
  // between two raw ones, since a raw literal would keep the backslashes as text.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"object", R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}, "a": 2})"},
      {"numbers", R"([0, -0, -0.0, 1.5, 1e16, 1E-5, 2.5e-308, 1.7976931348623157e308, 9223372036854775807, -9223372036854775808, 18446744073709551615, 0.1, 100.0])"},
      {"strings", R"(["\u0000\u001f\b\f\n\r\t\"\\\/", "\ud83d\ude00", "अनिता पाटील", "\u00e9", ""])"},
      {"file_form", "{\n \"version\": 3,\n \"data\": {\n  \"students\": [\n   {\n    \"id\": \"S0001\"\n   }\n  ]\n }\n}"},
      {"crlf", "{\r\n \"a\": [\r\n  1\r\n ]\r\n}"},
      {"nested", "[[[[[[[[[[{\"a\": [[[[{}]]]]}]]]]]]]]]]"},
      {"scalar", "  \"text\"  "},
      {"big_int", "[123456789012345678901234567890]"},
      {"lone_surrogates", R"(["\ud800", "a\uDFFFb", "\ud83d\ud83d\ude00", "\ufdd0\udbff", "\uFDD0", ")" "\xEF\xB7\x90" R"(x", {"\udc00": "\\ud800"}])"},
  };
  for (const auto& [name, text] : texts) seed(e, name, text);
}

void merge_seeds() {
  const std::string e = "merge";
  // The first byte carries the flags merge reads: 0 is a plain caller on the fixture, 1 an
  // administrator, 3 an administrator with own data, where a NUL parts the data from the change
  // set. No seed sets bit 2. edit_changes sends ten fields besides the id, more than the eight
  // changes an audit entry may list.
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"up_new", sel(0) + R"({"students": {"up": [{"id": "S0001", "name": "नवीन", "_new": true}, {"id": "S0003", "name": "n"}]}, "payments": {"up": [{"id": "P0002", "studentId": "S0001", "amount": 10}]}})"},
      {"del_admin", sel(1) + R"({"students": {"del": ["S0001", 5, "5", null]}, "courses": {"del": ["DTP"], "up": [{"name": "Tally", "fee": 2}]}})"},
      {"del_user", sel(0) + R"({"followups": {"del": ["F0001"]}})"},
      {"meta", sel(0) + R"({"meta": {"settings": {"name": "new"}, "students": {}, "msglog": {}, "theme": {"x": 1}, "certificates": {}}})"},
      {"bad_shape", sel(1) + R"({"students": {"up": {"id": 1}}})"},
      {"other_colls", sel(1) + R"({"broken": {"up": [{"id": "X1"}]}, "newcoll": {"up": [{"id": null, "_new": 1}, {"_new": 1}]}, "msglog": {"up": [{"id": "M2"}]}})"},
      {"edit_changes", sel(0) + R"({"students": {"up": [{"id": "S0002", "name": "Ravi K", "mobile": 9800000002, "a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8}]}})"},
      {"own_data", sel(3) + std::string(R"({"students": [{"id": "ST9", "name": "x"}], "payments": 5})") + std::string(1, '\0') +
                       R"({"students": {"up": [{"id": "ST9", "_new": true}]}, "payments": {"up": [{"id": "P1", "studentId": "ST9"}]}})"},
      {"own_data_not_object", sel(3) + std::string("[1]") + std::string(1, '\0') + R"({"a": 1})"},
  };
  for (const auto& [name, text] : sets) seed(e, name, text);
}

void audit_seeds() {
  const std::string e = "audit_query";
  const fs::path dir = fuzz::scratch_dir("seeds-audit");
  App app(dir);
  // The log goes through append_audit and is read back from the file, so the seeds carry lines in
  // the form the server writes and follow any change to it.
  append_audit(app,
               Json::array({Json{{"a", "add"}, {"c", "students"}, {"id", "S0001"}, {"n", "अनिता (98)"}},
                            Json{{"a", "edit"}, {"c", "students"}, {"id", 5}, {"n", "Five"},
                                 {"ch", Json{{"name", Json::array({"a", "B"})}}}}}),
               "admin", "127.0.0.1");
  append_audit(app, Json::array({Json{{"a", "login"}, {"c", "user"}, {"id", "telecaller1"}, {"n", "x\ty\"z"}}}),
               "telecaller1", "10.0.0.2");
  std::string lines;
  read_file(app.AUDIT_FILE, lines);
  seed(e, "written", sel(0) + sel(0) + "\t\n" + lines);
  seed(e, "search", sel(1) + sel(2) + "  अनिता \tadmin\n" + lines);
  seed(e, "user", sel(0) + sel(0) + "\ttelecaller1\n" + lines + std::string(1, '\0') + lines);
  // Mixes line ends, a repeated member, an array and text that is not JSON with the written lines.
  // The cut-off record has to stay last: it has no line end, so anything added behind it would
  // join that line.
  seed(e, "mixed", sel(2) + sel(0x31) + "five\t\n" +
                       "{\"a\":1,\"u\":\"admin\"}\r\n{\"u\": \"admin\", \"u\": \"x\"}\n[1]\nnot json\n"
                       "{\"x\": 1.5, \"_i\": 9, \"u\": \"admin\"}\n{\"n\": \"\\u0041\\u00e9\"}\n{\"k\": 12345678901234567890}\n" +
                       lines + "{\"half");
  // A search that passes over most lines unread: the needle's part "pat"
  // only in a few, in other spacing and behind an escape among them.
  std::string many;
  // Filler whose lines do not contain "pat" in any case. The block is used six times below, so 240
  // such lines surround four that spell the name, three before the NUL and one after it.
  for (int i = 0; i < 40; ++i) many += "{\"n\": \"कॉल " + std::to_string(i) + "\", \"u\": \"admin\"}\n";
  seed(e, "skipped", sel(0) + sel(0x91) + "Patil\t\n" + many + "{\"n\":\"PATIL\"}\n" + many +
                         "{\"n\": \"\\u0050atil\"}\r\n" + many + "{\"n\": \"S. Patil\", \"u\": \"admin\"}\n" + many +
                         std::string(1, '\0') + many + "{\"n\": \"patil\"}\n" + many);
}

// Packs the entries in the given order with the archive writer, all deflated or all stored. The
// last argument of add is a constant, so the clock does not enter the seeds here.
std::string small_archive(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate) {
  ZipWriter w;
  for (const auto& [name, bytes] : entries) w.add(name, bytes, deflate, 1700000000);
  return w.finish();
}

// Appends the low bytes of v, lowest first, as ZIP fields need: le(out, 0x21, 2) adds 21 00.
// Higher bytes are dropped silently, and bytes must not exceed 4, because shifting a 32-bit value
// by 32 is undefined.
void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A stored-only archive written byte by byte, for what the archive writer
// refuses to make (repeated names).
std::string raw_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Local headers and contents go straight to out, while the directory records gather in central
  // and are appended after the last entry. Names and the entry count must stay below 65536, as
  // their fields have two bytes.
  std::string out, central;
  for (const auto& [name, bytes] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    // Taken before the local header is written, because the directory record must point at the
    // header's first byte. With data.json (9 bytes of name, 52 of content) first, the next entry
    // starts at 30 + 9 + 52 = 91.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const auto name_len = static_cast<std::uint32_t>(name.size());
    le(out, 0x04034b50, 4);
    // Version, flags, method, time and date. Method 0 means stored, which is why the same size is
    // written twice below. The date 0x21 is month 1 (1 << 5) plus day 1, since zero is no valid
    // month or day.
    le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0x21, 2);
    le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, name_len, 2), le(out, 0, 2);
    out += name;
    out += bytes;
    // The directory record repeats the local header's values; the two must be changed together, or
    // the archive contradicts itself.
    le(central, 0x02014b50, 4);
    le(central, 20, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0x21, 2), le(central, crc, 4), le(central, size, 4), le(central, size, 4);
    le(central, name_len, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 4), le(central, offset, 4);
    central += name;
  }
  // Both values must be read before central is appended, as out.size() is the directory's start
  // only until then.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  const auto cd_size = static_cast<std::uint32_t>(central.size());
  out += central;
  le(out, 0x06054b50, 4);
  // The entry count appears twice, for this disk and for the whole archive. Without entries, the
  // result is just this end record of 22 bytes.
  le(out, 0, 2), le(out, 0, 2), le(out, static_cast<std::uint32_t>(entries.size()), 2);
  le(out, static_cast<std::uint32_t>(entries.size()), 2), le(out, cd_size, 4), le(out, cd_offset, 4), le(out, 0, 2);
  return out;
}

void archive_seeds() {
  const fs::path dir = fuzz::scratch_dir("seeds-archive");
  App app(dir);
  // Store and accounts are set in memory, the branding, logo and photos as files. All of it must
  // be in place before build_backup_zip runs, or the seed would lack that part.
  app.STORE.doc = *parse_json(R"({"version": 3, "excelVersion": 2, "data": {"students": [{"id": "S0001", "name": "अनिता"}, {"id": "S0002"}], "followups": []}, "savedBy": "admin"})");
  app.USERS = *parse_json(R"({"admin": {"name": "A", "role": "admin", "salt": "aa", "hash": "bb"}, "t": {"role": "user", "salt": "c", "hash": "d"}})");
  fuzz::put_file(app.BRAND_FILE, R"({"name": "संस्था", "tagline": "घोषवाक्य"})");
  fuzz::put_file(app.LOGO_FILE, std::string("\x89PNG\r\n\x1a\n", 8) + "img");
  fuzz::put_file(app.MEDIA_DIR / "ST0001_photo.jpg", "\xFF\xD8photo");
  fuzz::put_file(app.MEDIA_DIR / "ST12_sign.jpg", "\xFF\xD8sign");
  const std::string real = build_backup_zip(app).bytes;
  const std::string data = R"({"version": 1, "data": {"students": [{"id": "S9"}]}})";
  const std::string users = R"({"admin": {"role": "admin", "hash": "x"}})";
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"backup_archive", real},
      {"data_only", small_archive({{"data.json", data}}, true)},
      {"stored_entries", small_archive({{"data.json", data}, {"users.json", users}, {"media/ST1_seal.jpg", "\xFF\xD8"}}, false)},
      {"hostile_names", raw_archive({{"data.json", data},
                                       {"media/../evil_photo.jpg", "x"},
                                       {"media/ST1_photo.jpg/../../x", "y"},
                                       {"media/ST1_photo.jpg", "first"},
                                       {"media/ST1_photo.jpg", "second"},
                                       {"data.json", "{\"ignored\": true}"},
                                       {"users.json", "{\"u\": {\"role\": \"user\", \"hash\": \"h\"}}"}})},
      {"bad_parts", small_archive({{"data.json", data}, {"branding.json", "[1]"}, {"logo.png", "GIF89a"}, {"users.json", "nope"}}, true)},
      {"no_students", small_archive({{"data.json", R"({"data": {"students": {}}})"}}, true)},
      {"empty_archive", raw_archive({})},
  };
  // Both entries take the archive bytes as they are, with no selector byte in front, so one set
  // serves the two corpora.
  for (const auto& [name, bytes] : archives) {
    seed("restore", name, bytes);
    seed("zip_read", name, bytes);
  }
  // Plain JSON uploads, the second behind a UTF-8 byte order mark. They go to restore alone, since
  // they are not ZIP archives.
  seed("restore", "json_upload", data);
  seed("restore", "json_upload_bom", "\xEF\xBB\xBF" + data);
  seed("restore", "json_no_data", R"({"version": 1})");
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything is written, so a call with the wrong arguments leaves no files behind.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  http_seeds();
  json_seeds();
  merge_seeds();
  audit_seeds();
  archive_seeds();
  return 0;
}
