// Files for tests: a throwaway directory, whole files read and written in
// one call, and pipes.

#ifndef ORVEX_TEST_FILES_HPP
#define ORVEX_TEST_FILES_HPP

#include <chrono>
#include <cstddef>
#include <string>

namespace orvex_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object ends.
class TempDir {
 public:
  TempDir();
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

// A pipe whose ends close with the object. Throws std::system_error when
// none can be made.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  // Closes one end now: 0 the reader, 1 the writer.
  void close(int end);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace orvex_test

#endif  // ORVEX_TEST_FILES_HPP
