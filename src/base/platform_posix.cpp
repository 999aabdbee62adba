// POSIX side of the platform layer (Linux, where the server is built and tested).
#include "base/platform.h"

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

void write_durable(const std::filesystem::path& path, const PieceSource& source, bool owner_only) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0644);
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
      for (size_t i = at; i < pieces.size() && count < IOV_MAX; ++i) {
        const char* p = pieces[i].data();
        size_t n = pieces[i].size();
        if (i == at) p += offset, n -= offset;
        if (n == 0) continue;
        iov[count++] = iovec{const_cast<char*>(p), n};
      }
      if (count == 0) break;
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
  if (::fsync(fd) != 0) fail();
  if (::close(fd) != 0) throw_errno(path.string());
}

namespace {

// Copies what is left of `in` to `out` through a buffer.
bool copy_chunks(int in, int out) {
  constexpr size_t CHUNK = 1 << 20;
  std::unique_ptr<char[]> buf(new char[CHUNK]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), CHUNK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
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
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(from.string());
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    errno = e;
    throw_errno(from.string());
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
  // Both offsets have moved past whatever the kernel copied, so the chunks
  // go on from there.
  if (!copy_in_kernel(in, out) && (errno != 0 || !copy_chunks(in, out))) fail(to);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) fail(to);
  if (::fsync(out) != 0) fail(to);
  ::close(in);
  if (::close(out) != 0) throw_errno(to.string());
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(to.string());
  // Make the new directory entry durable too.
  auto dir = to.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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

void read_ahead(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  ::close(fd);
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

std::optional<long long> modified_ticks(const std::filesystem::path& path) {
  // The library's clock carries the nanoseconds of stat's st_mtim here.
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return static_cast<long long>(t.time_since_epoch().count());
}

}  // namespace orv::platform
