#include "faults.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// The real allocator. Under a sanitizer it is the runtime's (found through
// its interceptors, which then still see and check every block); elsewhere
// glibc's own entry points, which valgrind replaces as it does malloc.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
void* __interceptor_malloc(std::size_t size) __attribute__((weak));
void* __interceptor_calloc(std::size_t count, std::size_t size) __attribute__((weak));
void* __interceptor_realloc(void* block, std::size_t size) __attribute__((weak));
void __interceptor_free(void* block) __attribute__((weak));
}

namespace orvex_test::faults {
namespace {

void* RealMalloc(std::size_t size) {
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

void RealFree(void* block) {
  if (__interceptor_free != nullptr) {
    __interceptor_free(block);
  } else {
    __libc_free(block);
  }
}

// Plain values with constant initialisers: reading them takes no allocation
// and no lazy set-up, so malloc may use them from the first call on.
std::atomic<bool> armed{false};
std::atomic<std::size_t> count{0};
std::atomic<std::size_t> fail_at{0};
std::atomic<std::size_t> threads{0};
thread_local bool counted = false;  // the armed thread, and the threads it starts

// This allocation's number, from 1; 0 when none is being counted.
std::size_t Next() noexcept {
  if (!counted || !armed.load(std::memory_order_relaxed)) return 0;
  return count.fetch_add(1) + 1;
}

// True when this allocation is the one to fail.
bool Fails() noexcept {
  const std::size_t n = Next();
  return n != 0 && n == fail_at.load(std::memory_order_relaxed);
}

std::array<std::atomic<const char*>, 2> watched{};
std::atomic<std::size_t> copies_made{0};
std::atomic<std::size_t> fail_copy{0};

bool Watched(const char* text, std::size_t length) noexcept {
  for (const auto& slot : watched) {
    const char* const watch = slot.load();
    if (watch != nullptr && std::strlen(watch) == length && std::memcmp(watch, text, length) == 0)
      return true;
  }
  return false;
}

// Counts a copy of `text` as an allocation; true when it is the one to fail.
bool CopyFails(const char* text, std::size_t length) noexcept {
  const std::size_t n = Next();
  if (n == 0) return false;
  if (Watched(text, length) && copies_made.fetch_add(1) + 1 == fail_copy.load()) return true;
  return n == fail_at.load(std::memory_order_relaxed);
}

struct Refused {
  std::atomic<int> option{0};  // 0: unused slot
  std::atomic<int> code{CURLE_OK};
};
std::array<Refused, 2> refused;

}  // namespace

void arm(std::size_t fail_at_allocation) {
  count = 0;
  threads = 0;
  copies_made = 0;
  fail_copy = 0;
  fail_at = fail_at_allocation;
  counted = true;
  armed = true;
}

std::size_t disarm() {
  armed = false;
  counted = false;
  return count;
}

std::size_t threads_started() {
  return threads;
}

void watch_copies(const char* text, const char* also) {
  watched[0] = text;
  watched[1] = also;
}

void arm_copy(std::size_t fail_at_copy) {
  arm(0);
  fail_copy = fail_at_copy;
}

std::size_t copies() {
  return copies_made;
}

void refuse(CURLoption option, CURLcode code) {
  for (auto& slot : refused) {
    if (slot.option == option) slot.option = 0;
  }
  if (code == CURLE_OK) return;
  for (auto& slot : refused) {
    if (slot.option == 0) {
      slot.code = code;
      slot.option = option;
      return;
    }
  }
  std::abort();  // more refusals at once than this shim holds
}

void refuse_none() {
  for (auto& slot : refused) slot.option = 0;
}

namespace {

// What record() keeps: set and read by the test's thread, set also by the
// get's, under the lock.
struct Recording {
  std::mutex lock;
  CURLoption option = CURLOPT_LASTENTRY;
  CURLoption slow = CURLOPT_LASTENTRY;
  long slow_ms = 0;
  std::vector<long> values;
};
Recording& Recorded() {
  static Recording recording;
  return recording;
}

// Called for every option set: keeps the value when it is the one watched,
// and stalls once on the slow one.
void Note(CURLoption option, long value) {
  Recording& r = Recorded();
  long stall_ms = 0;
  {
    const std::lock_guard<std::mutex> held(r.lock);
    if (option == r.option) r.values.push_back(value);
    if (option == r.slow) {
      stall_ms = r.slow_ms;
      r.slow = CURLOPT_LASTENTRY;
    }
  }
  if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
}

CURLcode RefusedCode(CURLoption option) {
  for (const auto& slot : refused) {
    if (slot.option == option) return static_cast<CURLcode>(slot.code.load());
  }
  return CURLE_OK;
}

}  // namespace

void record(CURLoption option, CURLoption slow, long slow_ms) {
  Recording& r = Recorded();
  const std::lock_guard<std::mutex> held(r.lock);
  r.option = option;
  r.slow = slow;
  r.slow_ms = slow_ms;
  r.values.clear();
}

std::vector<long> recorded() {
  Recording& r = Recorded();
  const std::lock_guard<std::mutex> held(r.lock);
  return r.values;
}

}  // namespace orvex_test::faults

using orvex_test::faults::Fails;

extern "C" {

void* malloc(std::size_t size) {
  if (Fails()) return nullptr;
  return orvex_test::faults::RealMalloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (Fails()) return nullptr;
  return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  // realloc(p, 0) frees; only a call that needs memory can fail.
  if (size > 0 && Fails()) return nullptr;
  return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size) : __libc_realloc(block, size);
}

void free(void* block) {
  orvex_test::faults::RealFree(block);
}

// Sanitizer runtimes allocate these themselves, past malloc.
char* strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  if (orvex_test::faults::CopyFails(text, size - 1)) return nullptr;
  auto* copy = static_cast<char*>(orvex_test::faults::RealMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

char* strndup(const char* text, std::size_t most) {
  const std::size_t length = strnlen(text, most);
  if (orvex_test::faults::CopyFails(text, length)) return nullptr;
  auto* copy = static_cast<char*>(orvex_test::faults::RealMalloc(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// A thread that the armed thread starts counts too, from its first
// allocation: libcurl's resolver thread, when libcurl falls back to it.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!orvex_test::faults::counted || !orvex_test::faults::armed) return real(thread, attr, start, arg);
  ++orvex_test::faults::threads;
  struct Start {
    void* (*start)(void*);
    void* arg;
  };
  // From the real allocator: the shim's own block is no allocation point.
  auto* const begin = static_cast<Start*>(orvex_test::faults::RealMalloc(sizeof(Start)));
  if (begin == nullptr) return EAGAIN;
  *begin = {start, arg};
  const auto trampoline = [](void* p) -> void* {
    const Start s = *static_cast<Start*>(p);
    orvex_test::faults::RealFree(p);
    orvex_test::faults::counted = true;
    return s.start(s.arg);
  };
  const int started = real(thread, attr, trampoline, begin);
  if (started != 0) orvex_test::faults::RealFree(begin);
  return started;
}

// Every option takes one argument whose type its number's range tells: a
// long, an object pointer, a function pointer, a curl_off_t or a blob.
CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Setopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  const CURLcode refused = orvex_test::faults::RefusedCode(option);
  va_list args;
  va_start(args, option);
  CURLcode code = refused;
  if (refused != CURLE_OK) {
    // refused: libcurl never sees it
  } else if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(args, long);
    orvex_test::faults::Note(option, value);
    code = real(easy, option, value);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    orvex_test::faults::Note(option, 0);
    code = real(easy, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    orvex_test::faults::Note(option, 0);
    code = real(easy, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(easy, option, va_arg(args, curl_off_t));
  } else {
    code = real(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

}  // extern "C"

// operator new on top of the malloc above, so that C++ allocations are
// counted and failed alike, sanitizer or not.
void* operator new(std::size_t size) {
  void* const block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  free(block);
}
void operator delete[](void* block) noexcept {
  free(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
  free(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
  free(block);
}
void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept {
  free(block);
}
void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept {
  free(block);
}
