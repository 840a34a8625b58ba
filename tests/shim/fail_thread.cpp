// An LD_PRELOAD library that makes pthread_create fail with EAGAIN, as it does
// when a process is out of threads or memory, for the calls that
// ORVEX_FAIL_THREADS names:
//   main:N,M,...  the N-th, M-th ... call made on the process's main thread
//                 (counted from 1), where orvex-fetch starts its tasks
//   others        every call made on any other thread, such as the ones
//                 libcurl's resolver starts inside a transfer
// Every other call goes on to the real pthread_create.

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

bool OnMainThread() {
  return ::syscall(SYS_gettid) == ::getpid();
}

// Whether `n` is in the comma-separated list `list`.
bool Listed(const char* list, long n) {
  while (*list != '\0') {
    char* end = nullptr;
    const long item = std::strtol(list, &end, 10);
    if (end == list) return false;
    if (item == n) return true;
    list = *end == ',' ? end + 1 : end;
  }
  return false;
}

bool ShouldFail() {
  static std::atomic<long> main_calls{0};
  const char* what = std::getenv("ORVEX_FAIL_THREADS");
  if (what == nullptr) return false;
  if (!OnMainThread()) return std::strcmp(what, "others") == 0;
  const long n = ++main_calls;
  return std::strncmp(what, "main:", 5) == 0 && Listed(what + 5, n);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (ShouldFail()) return EAGAIN;
  if (real == nullptr) return ENOSYS;
  return real(thread, attr, start, arg);
}
