#include "trust.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#include "trust_pem.hpp"

namespace orvex::trust {
namespace {

// GnuTLS builds each entry's path in a buffer of _POSIX_PATH_MAX bytes: a
// longer one is cut short, and some other file read.
constexpr std::size_t kGnutlsPathMax = 256;

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct CloseDir {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// A file as fstat shows it: the same identity and times, the same bytes.
struct FileId {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
};

bool operator==(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileId IdOf(const struct stat& st) noexcept {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const FileId& a, const FileId& b) noexcept {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

// `name` (under `dir`, a descriptor or AT_FDCWD) read as GnuTLS reads a CA
// file, fopen and read to the end, links followed: a regular file into
// `bytes` (and what fstat said of it into `id`); kNothing where GnuTLS gets
// no file to read (nothing behind the name, or a directory); kDoubt for the
// rest. Anything GnuTLS would open there, it opens on every fresh handle:
// opening it here once adds nothing, and O_NONBLOCK keeps a pipe from
// holding this up where it would hold up GnuTLS.
Entry::Kind ReadAsGnuTls(int dir, const char* name, std::string& bytes, std::optional<FileId>& id) {
  const Descriptor fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? Entry::Kind::kNothing : Entry::Kind::kDoubt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Entry::Kind::kDoubt;
  if (S_ISDIR(st.st_mode)) return Entry::Kind::kNothing;
  if (!S_ISREG(st.st_mode)) return Entry::Kind::kDoubt;
  bytes.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  const auto size = static_cast<std::size_t>(st.st_size);
  for (;;) {
    if (have == bytes.size()) bytes.resize(2 * bytes.size());
    const std::size_t asked = bytes.size() - have;
    const ssize_t n = ::read(fd.get(), &bytes[have], asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Entry::Kind::kDoubt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    // Short of what was asked, at the size fstat gave: a regular file's end,
    // without a read more to see it.
    if (static_cast<std::size_t>(n) < asked && have == size) break;
  }
  bytes.resize(have);
  // Read to the end at the size fstat gave: read again unchanged, it gives
  // these bytes.
  if (have == size) id = IdOf(st);
  return Entry::Kind::kFile;
}

// Runs `each(i)` for every i of `todo`, on this thread and on up to five
// more where there are many: each read is a few system calls, most of them
// the kernel walking a path, and those run side by side. Throws
// std::bad_alloc when any ran out of memory; a thread that cannot be
// started leaves its share to the others.
template <class Each>
void Spread(const std::vector<std::size_t>& todo, const Each& each) {
  constexpr std::size_t kHelpers = 5;
  constexpr std::size_t kEach = 24;  // fewer reads than this to a thread cost more than they save
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&]() noexcept {
    for (std::size_t k = next++; k < todo.size(); k = next++) {
      try {
        each(todo[k]);
      } catch (...) {
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    const std::size_t wanted = std::min(kHelpers, todo.size() / kEach);
    helpers.reserve(wanted);
    while (helpers.size() < wanted) helpers.emplace_back(work);
  } catch (...) {
    // fewer helpers
  }
  work();
  for (auto& helper : helpers) helper.join();
  if (failed) throw std::bad_alloc();
}

// The names update-ca-certificates (openssl rehash) gives its links by a
// certificate's hash, "89abcdef.0": each leads to another entry.
bool HashName(std::string_view name) noexcept {
  constexpr std::size_t kHex = 8;
  if (name.size() < kHex + 2 || name[kHex] != '.') return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + kHex, hex) &&
         std::all_of(name.begin() + kHex + 1, name.end(), digit);
}

}  // namespace

Store Read(const std::string& dir) {
  Store store;
  std::string bytes;
  std::optional<FileId> unused;
  if (ReadAsGnuTls(AT_FDCWD, (dir + "/" + std::string(kBundleName)).c_str(), bytes, unused) !=
      Entry::Kind::kFile) {
    return store;
  }
  store.bundle = std::move(bytes);
  const std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (listing == nullptr) return store;
  // Debian reaches each CA's file twice, by its name and by its hash: each
  // file is read once, by name first, and a hash whose link leads to a file
  // read already, unchanged, is that entry again. What is read first is no
  // matter; where it comes, the listing says.
  std::vector<std::size_t> by_name;
  std::vector<std::size_t> by_hash;
  for (;;) {
    errno = 0;
    const dirent* const d = ::readdir(listing.get());
    if (d == nullptr) {
      if (errno != 0) return store;
      break;
    }
    // What GnuTLS's load_dir_certs reads.
    if (d->d_type != DT_REG && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    Entry entry;
    entry.name = static_cast<const char*>(d->d_name);
    if (dir.size() + 1 + entry.name.size() >= kGnutlsPathMax) {
      entry.kind = Entry::Kind::kDoubt;
    } else if (entry.name == kBundleName) {
      entry.kind = Entry::Kind::kBundle;
    } else {
      (HashName(entry.name) ? by_hash : by_name).push_back(store.entries.size());
    }
    store.entries.push_back(std::move(entry));
  }
  store.listed = true;
  const int at = ::dirfd(listing.get());
  // What fstat said of each regular file read whole, by entry.
  std::vector<std::optional<FileId>> ids(store.entries.size());
  // The same file as GnuTLS's dir + "/" + name, at fewer lookups.
  const auto read_entry = [&](std::size_t i) {
    Entry& entry = store.entries[i];
    entry.kind = ReadAsGnuTls(at, entry.name.c_str(), entry.bytes, ids[i]);
  };
  Spread(by_name, read_entry);
  // A hash's link names its entry ("89abcdef.0" -> "Name.pem"): GnuTLS's
  // open follows it to that entry, and on as that entry's own open did.
  // Not in a sticky directory anyone may write to, where the kernel may
  // refuse to follow another user's link.
  struct stat here {};
  const bool follow =
      ::fstat(at, &here) == 0 && !((here.st_mode & S_ISVTX) != 0 && (here.st_mode & S_IWOTH) != 0);
  std::unordered_map<std::string_view, std::size_t> named;
  if (follow) {
    named.reserve(by_name.size());
    for (const std::size_t i : by_name) {
      if (store.entries[i].kind == Entry::Kind::kFile) named.emplace(store.entries[i].name, i);
    }
  }
  const auto reach = [&](std::size_t i) {
    Entry& entry = store.entries[i];
    if (follow) {
      std::array<char, kGnutlsPathMax> target{};
      const ssize_t n = ::readlinkat(at, entry.name.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        const auto to = named.find(std::string_view(target.data(), static_cast<std::size_t>(n)));
        if (to != named.end()) {
          entry.kind = Entry::Kind::kAgain;
          entry.same_as = to->second;
          return;
        }
      }
    }
    struct stat st {};
    // Where the stat finds the file, GnuTLS's open does: every directory on
    // the way may be searched, and the file was opened and read here.
    if (::fstatat(at, entry.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      const FileId id = IdOf(st);
      const auto same = std::find_if(by_name.begin(), by_name.end(),
                                     [&](std::size_t j) { return ids[j] && *ids[j] == id; });
      if (same != by_name.end()) {
        entry.kind = Entry::Kind::kAgain;
        entry.same_as = *same;
        return;
      }
    }
    read_entry(i);
  };
  Spread(by_hash, reach);
  return store;
}

}  // namespace orvex::trust
