// Running programs from tests: bounded in time, output captured, and the
// pieces the end-to-end tests stand on (throwaway certificates, namespaces).

#ifndef ORVEX_TEST_PROCESS_HPP
#define ORVEX_TEST_PROCESS_HPP

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvex_test {

struct RunResult {
  int status = -1;         // exit status; 128 + signal when killed by one
  bool timed_out = false;  // killed because it outlived its limit
  std::string out;
  std::string err;
  std::chrono::milliseconds wall{0};
};

// Runs argv[0] (searched in PATH) with the given arguments and no input.
// Kills it and its process group when it runs longer than `limit`. Its
// standard output is captured into `out`, unless `child_stdout` gives a
// descriptor of the caller's to hand it instead, or -1 to start it with its
// standard output closed.
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
              std::optional<int> child_stdout = std::nullopt);

// The command prefix that puts a program into fresh user, network and mount
// namespaces as their root.
std::vector<std::string> Unshared(std::vector<std::string> argv);

// Why such namespaces cannot be made here, or nothing when they can.
std::optional<std::string> NamespacesUnavailable();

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

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// A throwaway CA (ca.pem) and a certificate for `host` signed by it
// (cert.pem, key.pem), written into `dir` with the openssl tool. Throws when
// the tool fails. `name` prefixes the files, so one directory can hold
// several sets.
struct TestCerts {
  std::string ca;
  std::string cert;
  std::string key;
};
TestCerts MakeCerts(const std::string& dir, const std::string& host, const std::string& name = "");

}  // namespace orvex_test

#endif  // ORVEX_TEST_PROCESS_HPP
