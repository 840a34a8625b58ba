// An LD_PRELOAD library that watches orvex-fetch where it meets the system
// and libcurl's global state, and bends them on demand:
//   ORVEX_WATCH_LOG=FILE      appends one line to FILE for each
//       connect(2):          "connect 0=WHAT 2=WHAT", what descriptors 0 and 2
//                            are as the connection is opened (the target of
//                            their /proc/self/fd link, or "closed")
//       curl_global_init:    "curl_global_init after N thread starts", N the
//                            pthread_create calls made before it
//       curl_global_cleanup: "curl_global_cleanup"
//   ORVEX_WATCH_THREADSAFE=hide|show   curl_version_info reports libcurl
//                            without or with CURL_VERSION_THREADSAFE
//   ORVEX_WATCH_DEV_NULL=fail          opening /dev/null fails with ENFILE
// Every call goes on to the real function. Nothing is opened before the
// program asks: a descriptor of the shim's own would fill a closed 0 or 2.

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Open = int (*)(const char*, int, ...);
using Connect = int (*)(int, const sockaddr*, socklen_t);
using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using GlobalInit = CURLcode (*)(long);
using GlobalCleanup = void (*)();
using VersionInfo = curl_version_info_data* (*)(CURLversion);

template <class F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<long> thread_starts{0};

bool Is(const char* variable, const char* value) {
  const char* set = std::getenv(variable);
  return set != nullptr && std::strcmp(set, value) == 0;
}

// One write with O_APPEND, so that lines from several threads never mix.
void Log(const std::string& line) {
  const char* path = std::getenv("ORVEX_WATCH_LOG");
  if (path == nullptr) return;
  static const auto real = Real<Open>("open");
  if (real == nullptr) return;
  const int fd = real(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string whole = line + "\n";
  if (::write(fd, whole.data(), whole.size()) < 0) {
    // Nothing to tell it to: the test sees the line missing.
  }
  ::close(fd);
}

std::string What(int fd) {
  char target[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "closed" : std::string(target, static_cast<std::size_t>(n));
}

int OpenOrFail(const char* real_name, const char* path, int flags, mode_t mode) {
  if (Is("ORVEX_WATCH_DEV_NULL", "fail") && path != nullptr && std::strcmp(path, "/dev/null") == 0) {
    errno = ENFILE;
    return -1;
  }
  const auto real = Real<Open>(real_name);
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(path, flags, mode);
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenOrFail("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return OpenOrFail("open64", path, flags, mode);
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  Log("connect 0=" + What(0) + " 2=" + What(2));
  static const auto real = Real<Connect>("connect");
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, address, length);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto real = Real<Create>("pthread_create");
  ++thread_starts;
  if (real == nullptr) return ENOSYS;
  return real(thread, attr, start, arg);
}

CURLcode curl_global_init(long flags) {
  Log("curl_global_init after " + std::to_string(thread_starts.load()) + " thread starts");
  static const auto real = Real<GlobalInit>("curl_global_init");
  return real == nullptr ? CURLE_FAILED_INIT : real(flags);
}

void curl_global_cleanup() {
  Log("curl_global_cleanup");
  static const auto real = Real<GlobalCleanup>("curl_global_cleanup");
  if (real != nullptr) real();
}

curl_version_info_data* curl_version_info(CURLversion age) {
  static const auto real = Real<VersionInfo>("curl_version_info");
  curl_version_info_data* const info = real == nullptr ? nullptr : real(age);
  const bool hide = Is("ORVEX_WATCH_THREADSAFE", "hide");
  if (info == nullptr || (!hide && !Is("ORVEX_WATCH_THREADSAFE", "show"))) return info;
  // The caller's copy: libcurl's own stays as it is.
  thread_local curl_version_info_data bent;
  bent = *info;
  bent.features = hide ? bent.features & ~CURL_VERSION_THREADSAFE : bent.features | CURL_VERSION_THREADSAFE;
  return &bent;
}

}  // extern "C"
