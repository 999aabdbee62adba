// Small helpers shared by the unit and end-to-end tests: fresh folders,
// local times, file times, folder listings, audit lines, and reading back
// what the server compresses and archives.
#pragma once

#include "base/http_types.h"
#include "base/json.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// A POST to `path` from 10.0.0.5 whose body is `body`, read within the
// request's limit as the frame reads it (BodyTooLarge over it).
inline orv::Request post_request(const std::string& path, std::string body) {
  orv::Request req;
  req.method = "POST";
  req.target = req.path = path;
  req.peer_ip = "10.0.0.5";
  req.read_body = [body = std::move(body)](size_t limit) {
    if (body.size() > limit) throw orv::BodyTooLarge();
    return body;
  };
  return req;
}

// A new empty folder under the system's temporary folder.
inline std::filesystem::path fresh_dir(const std::string& prefix = "orv_test_") {
  static std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rng()));
  std::filesystem::create_directories(p);
  return p;
}

// The names in `folder`, ascending; none when it is missing.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of an audit log's text that `keep` accepts (all without it),
// in file order; each line must be one JSON object.
inline std::vector<orv::Json> audit_entries(const std::string& text,
                                            const std::function<bool(const orv::Json&)>& keep = nullptr) {
  std::vector<orv::Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "\r") continue;
    orv::Json e = orv::Json::parse(line);
    EXPECT_TRUE(e.is_object()) << line;
    if (!keep || keep(e)) out.push_back(std::move(e));
  }
  return out;
}

// A local time as seconds since 1970.
inline std::time_t local_time_t(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

inline void set_file_mtime(const std::filesystem::path& p, std::time_t t) {
  std::filesystem::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

// Decodes a gzip member, checking its CRC and length; "<damaged>" otherwise.
inline std::string gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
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

// An archive's entries as libzip reads them, checksums verified.
struct ZipEntry {
  std::string name;
  int method;
  std::time_t mtime;
  std::string data;
};

inline std::vector<ZipEntry> unzip(const std::string& bytes, bool with_data = true) {
  std::vector<ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    zip_source_free(src);
    ADD_FAILURE() << "libzip cannot open the archive";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e{st.name, st.comp_method, st.mtime, with_data ? std::string(st.size, '\0') : std::string()};
    if (with_data) {
      zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      EXPECT_TRUE(f && zip_fread(f, e.data.data(), st.size) == static_cast<zip_int64_t>(st.size)) << st.name;
      if (f) zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

}  // namespace testsupport
