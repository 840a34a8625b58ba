// Files for tests: descriptors and pipes that close themselves, a throwaway
// directory, whole files read and written in one call, and the error a
// failed system call throws.

#ifndef ORVEX_TEST_FILES_HPP
#define ORVEX_TEST_FILES_HPP

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

namespace orvex_test {

// What a failed system call throws: `what`, then errno's text.
std::system_error SystemError(const std::string& what);

// Owns one descriptor (or none: -1), closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// A pipe (close-on-exec) whose ends close with the object. Throws
// SystemError when none can be made.
class Pipe {
 public:
  Pipe();
  int reader() const { return ends_[0].get(); }
  int writer() const { return ends_[1].get(); }
  // Closes one end now: 0 the reader, 1 the writer.
  void close(int end) { ends_[end].reset(); }

 private:
  Fd ends_[2];
};

// A fresh directory under the system's temporary directory, named after
// `prefix`, removed with everything in it when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Both throw std::runtime_error naming the path when they fail.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// Reads `fd` to its end, `piece` bytes at most at a time with a pause of
// `pause` after each: a reader far slower than a writer fills a pipe.
std::string ReadSlowly(int fd, std::size_t piece, std::chrono::microseconds pause);

}  // namespace orvex_test

#endif  // ORVEX_TEST_FILES_HPP
