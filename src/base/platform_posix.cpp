// POSIX side of the platform layer (Linux, where the server is built and tested).
#include "base/platform.h"

#include "base/fault_plan.h"

#include <dirent.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace orv::platform {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::filesystem::path executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::filesystem::current_path();
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

void setup_console() {
  // The terminal takes UTF-8 bytes as they are; nothing to convert.
  std::ios::sync_with_stdio(true);
}

void raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
  const rlim_t start = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) == 0) return;
  // An unlimited hard limit may still be above what the kernel grants one
  // process: try smaller values down to the present one.
  for (rlim_t want = std::min<rlim_t>(r.rlim_max, rlim_t{1} << 20); want > start; want /= 2) {
    r.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &r) == 0) return;
  }
}

void disable_quickedit() {}

void open_browser(const std::string& url) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child is not waited for; it is re-parented when we end.
}

void on_interrupt(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Every thread started after this inherits the mask, so only the waiter
  // below ever receives Ctrl+C.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client gone while a reply is written must not end the process.
  signal(SIGPIPE, SIG_IGN);
  std::thread([set, handler = std::move(handler)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    handler();
  }).detach();
}

void quick_exit(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(status);
}

int wait_socket(std::uintptr_t handle, bool for_write, int timeout_ms) {
  pollfd p{static_cast<int>(handle), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

namespace {

// Passes the gate of `call` on `path`. With a planned failure, errno holds
// its code and the result is true: the caller fails as if the system had
// refused. A planned short write sets `*half` instead, where the call can
// write half (elsewhere it fails as no space).
bool faulted(FsCall call, const std::filesystem::path& path, bool* half = nullptr) {
  const std::optional<Fault> fault = fs_gate(call, path);
  if (!fault) return false;
  if (*fault == Fault::half_write && half != nullptr) {
    *half = true;
    return false;
  }
  errno = fault_error(*fault, call).value();
  return true;
}

// Closes `fd` through the gate; false with errno set when the close failed.
bool close_gated(int fd, const std::filesystem::path& path) {
  const bool planned = faulted(FsCall::close, path);
  const int e = errno;
  const int r = ::close(fd);
  if (planned) errno = e;
  return !planned && r == 0;
}

// Cuts the gathered pieces to the first `keep` bytes.
int cut_iov(iovec* iov, int count, size_t keep) {
  int used = 0;
  for (; used < count && keep > 0; ++used) {
    if (iov[used].iov_len > keep) iov[used].iov_len = keep;
    keep -= iov[used].iov_len;
  }
  return used;
}

}  // namespace

std::error_code fault_error(Fault fault, FsCall) {
  switch (fault) {
    case Fault::no_space:
    case Fault::half_write: return {ENOSPC, std::generic_category()};
    case Fault::access_denied: return {EACCES, std::generic_category()};
    case Fault::io_error:
    case Fault::crash: break;
  }
  return {EIO, std::generic_category()};
}

void crash_now() {
  ::raise(SIGKILL);
  ::_exit(137);
}

std::string error_text(int code) { return std::generic_category().message(code); }

void write_durable(const std::filesystem::path& path, const PieceSource& source, bool owner_only) {
  int fd = faulted(FsCall::open_write, path)
               ? -1
               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) throw_errno(path.string());
  auto fail = [&] {
    int e = errno;
    ::close(fd);
    errno = e;
    throw_errno(path.string());
  };
  // Gathered writes of up to IOV_MAX pieces; a short write resumes inside
  // the piece where it stopped.
  auto write_pieces = [&](std::span<const std::string_view> pieces) {
    size_t at = 0;      // first piece not wholly written
    size_t offset = 0;  // bytes of it already written
    while (at < pieces.size()) {
      iovec iov[IOV_MAX];
      int count = 0;
      size_t total = 0;
      for (size_t i = at; i < pieces.size() && count < IOV_MAX; ++i) {
        const char* p = pieces[i].data();
        size_t n = pieces[i].size();
        if (i == at) p += offset, n -= offset;
        if (n == 0) continue;
        iov[count++] = iovec{const_cast<char*>(p), n};
        total += n;
      }
      if (count == 0) break;
      bool half = false;
      if (faulted(FsCall::write, path, &half)) fail();
      if (half) {
        const int used = cut_iov(iov, count, total / 2);
        if (used > 0 && ::writev(fd, iov, used) < 0) fail();
        errno = ENOSPC;
        fail();
      }
      ssize_t n = ::writev(fd, iov, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      auto done = static_cast<size_t>(n);
      while (at < pieces.size() && done >= pieces[at].size() - offset) {
        done -= pieces[at].size() - offset;
        offset = 0;
        ++at;
      }
      offset += done;
    }
  };
  try {
    source(write_pieces);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (faulted(FsCall::flush, path) || ::fsync(fd) != 0) fail();
  if (!close_gated(fd, path)) throw_errno(path.string());
}

namespace {

// Copies what is left of `in` to `out` through a buffer, at most `limit`
// bytes.
bool copy_chunks(int in, int out, std::uint64_t limit = ~std::uint64_t{0}) {
  constexpr size_t CHUNK = 1 << 20;
  std::unique_ptr<char[]> buf(new char[CHUNK]);
  while (limit > 0) {
    ssize_t n = ::read(in, buf.get(), static_cast<size_t>(std::min<std::uint64_t>(CHUNK, limit)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    limit -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Copies `in` to `out` inside the kernel where the file systems allow it;
// false with errno set on a failure, or with errno 0 when the caller should
// copy what is left in chunks.
bool copy_in_kernel(int in, int out) {
#ifdef __linux__
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) errno = 0;
    return false;
  }
#else
  (void)in;
  (void)out;
  errno = 0;
  return false;
#endif
}

}  // namespace

void copy_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = faulted(FsCall::read, from) ? -1 : ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(from.string());
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    errno = e;
    throw_errno(from.string());
  }
  int out = faulted(FsCall::open_write, to) ? -1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    throw_errno(to.string());
  }
  auto fail = [&](const std::filesystem::path& which) {
    int e = errno;
    ::close(in);
    ::close(out);
    errno = e;
    throw_errno(which.string());
  };
  bool half = false;
  if (faulted(FsCall::copy, to, &half)) fail(to);
  if (half) {
    if (!copy_chunks(in, out, static_cast<std::uint64_t>(st.st_size) / 2)) fail(to);
    errno = ENOSPC;
    fail(to);
  }
  // Both offsets have moved past whatever the kernel copied, so the chunks
  // go on from there.
  if (!copy_in_kernel(in, out) && (errno != 0 || !copy_chunks(in, out))) fail(to);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (faulted(FsCall::other, to) || ::futimens(out, times) != 0) fail(to);
  if (faulted(FsCall::flush, to) || ::fsync(out) != 0) fail(to);
  ::close(in);
  if (!close_gated(out, to)) throw_errno(to.string());
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::chrono::milliseconds) {
  if (faulted(FsCall::rename, to) || ::rename(from.c_str(), to.c_str()) != 0) throw_errno(to.string());
  // Make the new directory entry durable too. The file is in place either
  // way; a folder that cannot be flushed is said, not thrown (a file system
  // that cannot flush folders at all, EINVAL, leaves that to itself).
  std::filesystem::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = faulted(FsCall::flush, dir) ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool flushed = dfd >= 0 && ::fsync(dfd) == 0;
  const int e = errno;
  if (dfd >= 0) ::close(dfd);
  if (!flushed && e != EINVAL)
    notice("फोल्डरमधील बदल डिस्कवर पक्का करता आला नाही (" + error_text(e) + "): " + dir.string());
}

void set_modified_ticks(const std::filesystem::path& path, long long ticks) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ticks / 1000000000LL), static_cast<long>(ticks % 1000000000LL)}};
  if (faulted(FsCall::other, path) || ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw_errno(path.string());
}

bool remove_file(const std::filesystem::path& path) {
  if (faulted(FsCall::remove, path)) throw_errno(path.string());
  if (::remove(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw_errno(path.string());
}

void make_dirs(const std::filesystem::path& folder) {
  if (faulted(FsCall::make_dir, folder)) throw_errno(folder.string());
  std::filesystem::create_directories(folder);
}

std::vector<std::string> list_folder(const std::filesystem::path& folder) {
  if (faulted(FsCall::list, folder)) throw_errno(folder.string());
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    throw_errno(folder.string());
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) {
    errno = e;
    throw_errno(folder.string());
  }
  return names;
}

void append_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = faulted(FsCall::open_write, path) ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(path.string());
  auto fail = [&] {
    int e = errno;
    ::close(fd);
    errno = e;
    throw_errno(path.string());
  };
  bool half = false;
  if (faulted(FsCall::write, path, &half)) fail();
  if (half) {
    bytes = bytes.substr(0, bytes.size() / 2);
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (half) {
    errno = ENOSPC;
    fail();
  }
  if (!close_gated(fd, path)) throw_errno(path.string());
}

std::optional<FileInfo> file_info(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return std::nullopt;
  }
  FileInfo info;
  info.kind = S_ISREG(st.st_mode) ? FileKind::regular : S_ISDIR(st.st_mode) ? FileKind::folder : FileKind::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ticks = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  info.mtime = st.st_mtim.tv_sec;
  return info;
}

FileReader::~FileReader() { close(); }

bool FileReader::open(const std::filesystem::path& path) {
  close();
  if (faulted(FsCall::read, path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  path_ = path;
  return true;
}

std::optional<std::size_t> FileReader::read_at(std::uint64_t offset, char* data, std::size_t n) {
  if (handle_ == NONE || faulted(FsCall::read, path_)) return std::nullopt;
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(static_cast<int>(handle_), data + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void FileReader::close() {
  if (handle_ != NONE) ::close(static_cast<int>(handle_));
  handle_ = NONE;
  size_ = 0;
}

void set_listener_port_use(std::uintptr_t handle) {
  int on = 1;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void set_up_allocator() {
#if defined(__GLIBC__)
  // Blocks of 32 KiB and more (the texts of the store's blocks, bodies,
  // compression state) get pages of their own, given back whole when freed,
  // instead of sitting among the records in a pool and pinning its pages.
  // Set once, the threshold also stays where it is (the library would
  // otherwise raise it to the largest such block freed).
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void wait_for_enter() {
  std::string line;
  std::getline(std::cin, line);
}

std::vector<std::string> arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orv::platform
