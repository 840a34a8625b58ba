/*
 * Ties descriptors, pipes and temporary directories to object lifetimes, and reports failed calls
 * as exceptions carrying errno or the path.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace orvex_test {

std::system_error SystemError(const std::string& what) {
  // Reads errno as it stands, so call this before any cleanup that could overwrite it.
  return std::system_error(errno, std::generic_category(), what);
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, a self-move would close the descriptor and end up holding -1.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError("pipe2");
  ends_[0] = Fd(fds[0]);
  ends_[1] = Fd(fds[1]);
}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so the pattern must be writable and is copied to path_
  // only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw SystemError("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here exposes write errors the destructor would swallow; a failed open also lands
  // here.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ReadSlowly(int fd, std::size_t piece, std::chrono::microseconds pause) {
  std::string got;
  std::vector<char> buf(piece);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // End of input and errors other than EINTR both return what has arrived so far.
    if (n <= 0) return got;
    got.append(buf.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace orvex_test
