#include "base/fs.h"

#include "base/platform.h"

#include <algorithm>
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

void write_file_atomic(const fs::path& p, const platform::PieceSource& source) {
  replace_whole(p, [&](const fs::path& tmp) { platform::write_durable(tmp, source); });
}

void write_private_file_atomic(const fs::path& p, std::string_view bytes) {
  // A p.tmp left by a crash keeps its own mode when truncated: it goes first,
  // so the file is created afresh with the owner-only mode.
  std::error_code ec;
  fs::remove(tmp_sibling(p), ec);
  replace_whole(p, [&](const fs::path& tmp) {
    platform::write_durable(tmp, std::span<const std::string_view>(&bytes, 1), true);
  });
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  replace_whole(to, [&](const fs::path& tmp) { platform::copy_durable(from, tmp); });
}

void write_file_atomic(const fs::path& p, std::string_view bytes, const CheckBeforeReplace& check) {
  replace_whole(p, [&](const fs::path& tmp) {
    platform::write_durable(tmp, bytes);
    check(tmp);
  });
}

void write_file_atomic(const fs::path& p, const platform::PieceSource& source, const CheckBeforeReplace& check) {
  replace_whole(p, [&](const fs::path& tmp) {
    platform::write_durable(tmp, source);
    check(tmp);
  });
}

void copy_file_atomic(const fs::path& from, const fs::path& to, const CheckBeforeReplace& check) {
  replace_whole(to, [&](const fs::path& tmp) {
    platform::copy_durable(from, tmp);
    check(tmp);
  });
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

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(path_text(it->path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

void prune_names(const fs::path& folder, std::vector<std::string> names, std::size_t keep,
                 std::string_view spare) {
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + keep < names.size(); ++i) {
    if (names[i] == spare) continue;
    std::error_code ec;
    fs::remove(folder / u8path(names[i]), ec);
  }
}

void prune_by_prefix(const fs::path& folder, std::string_view prefix, std::size_t keep, std::string_view spare) {
  std::vector<std::string> names = folder_names(folder);
  std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
  prune_names(folder, std::move(names), keep, spare);
}

}  // namespace orv
