#include "shell/fs.h"

#include "shell/platform.h"

#include <chrono>
#include <fstream>
#include <system_error>

namespace orv {

fs::path u8path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

fs::path tmp_sibling(const fs::path& p) {
  fs::path t = p;
  t += ".tmp";
  return t;
}

bool read_file(const fs::path& p, std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  out.resize(static_cast<size_t>(size));
  if (size > 0 && !in.read(out.data(), size)) return false;
  // A file that grew while it was read: take the rest too.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
  return true;
}

void write_file_atomic(const fs::path& p, std::string_view bytes) {
  write_file_atomic(p, std::span<const std::string_view>(&bytes, 1));
}

namespace {

// Lets `write` make p.tmp whole and durable, then renames it over `p`. On
// any failure p.tmp is removed (a half-written one too) and the failure
// thrown; `p` keeps its previous content.
template <class Write>
void replace_whole(const fs::path& p, Write write) {
  fs::path tmp = tmp_sibling(p);
  try {
    write(tmp);
    platform::replace_file(tmp, p);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

}  // namespace

void write_file_atomic(const fs::path& p, std::span<const std::string_view> pieces) {
  replace_whole(p, [&](const fs::path& tmp) { platform::write_durable(tmp, pieces); });
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  replace_whole(to, [&](const fs::path& tmp) { platform::copy_durable(from, tmp); });
}

std::time_t mtime_seconds(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return -1;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::system_clock::to_time_t(sys);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace orv
