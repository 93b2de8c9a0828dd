// SPDX-License-Identifier: MIT
// Names below the output directories, and the directories made on the way there.
#include "tools/outfiles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace xmltextcmd {

// A file name as messages show it: on one line, and back to its bytes without doubt.
std::string Shown(const std::string& name) {
  std::string s;
  s.reserve(name.size());
  for (unsigned char c : name) {
    // The backslash is doubled so that an escape can't be confused with the same characters in a
    // name; bytes from 0x80 up pass through unchanged.
    if (c == '\\')
      s += "\\\\";
    else if (c == '\n')
      s += "\\n";
    else if (c == '\t')
      s += "\\t";
    else if (c == '\r')
      s += "\\r";
    else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    } else
      s += char(c);
  }
  return s;
}

// Where an input's outputs go below DIR: its path as written, made relative. A leading "/",
// empty and "." components go, "x/.." folds, and ".." with nothing left to fold goes too, so
// that no name reaches outside DIR. Empty when nothing is left ("/", ".", "a/..": directories).
std::string MirroredName(const std::string& path) {
  if (path == "-") return "stdin";
  std::vector<std::string> parts;
  // The loop runs once more at the end of path to take the last component; at then becomes size +
  // 1 and ends it. For "/a/../b/./c" parts goes [a], [], [b], [b, c], giving "b/c".
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string name;
  for (const std::string& p : parts) name += (name.empty() ? "" : "/") + p;
  return name;
}

// Makes the directory and its missing parents and opens it; the cause on failure.
bool OpenTree(OutputTree& t, std::string& why) {
  // Each prefix that ends before a slash or at the end of Dir is made in turn: "/a/b" gives "/a",
  // then "/a/b". Starting at 1 skips the empty prefix before a leading slash.
  for (size_t at = 1; at <= t.Dir.size(); ++at) {
    if (at < t.Dir.size() && t.Dir[at] != '/') continue;
    std::string prefix = t.Dir.substr(0, at);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      why = std::string("cannot make the directory: ") + strerror(errno);
      return false;
    }
  }
  t.Fd = open(t.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (t.Fd < 0) {
    why = errno == ENOTDIR ? std::string("not a directory") : strerror(errno);
    return false;
  }
  return true;
}

// The directory rel below the tree, made where missing, reached without following a link.
int OpenDirBelow(const OutputTree& tree, DirCache& cache, const std::string& rel,
                 std::string& why) {
  // The descriptor returned stays owned by the tree or the cache, so the caller must not close it.
  if (rel.empty()) return tree.Fd;
  if (cache.Fd >= 0 && cache.Rel == rel) return cache.Fd;
  // The walk opens one component at a time because O_NOFOLLOW guards only the last component of a
  // path.
  int fd = tree.Fd;
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = std::min(rel.find('/', at), rel.size());
    std::string part = rel.substr(at, slash - at), upTo = rel.substr(0, slash);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means that something else made the name since the first open, so it is opened like
      // any other, still without following a link.
      if (mkdirat(fd, part.c_str(), 0777) == 0 || errno == EEXIST)
        next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      // Saved first, since fstatat may overwrite errno.
      int err = errno;
      struct stat st;
      if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        why = Shown(tree.Show(upTo)) + " is a symbolic link, not followed";
      else
        why = Shown(tree.Show(upTo)) + ": " + strerror(err);
      if (fd != tree.Fd) close(fd);
      return -1;
    }
    if (fd != tree.Fd) close(fd);
    fd = next;
    at = slash + 1;
  }
  // The old directory is closed only after the whole walk succeeded, so a failure leaves the cache
  // as it was. An OutFile borrowing that descriptor must be finished by then.
  if (cache.Fd >= 0) close(cache.Fd);
  cache.Rel = rel;
  cache.Fd = fd;
  return fd;
}

bool OutFile::Begin(const OutputTree& tree, DirCache& cache, const std::string& rel,
                    std::string& why) {
  // An unfinished earlier file is dropped while Dir and Temp still describe it.
  Abandon();
  ShownName = Shown(tree.Show(rel));
  size_t slash = rel.rfind('/');
  Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::string cause;
  Dir = OpenDirBelow(tree, cache, slash == std::string::npos ? "" : rel.substr(0, slash), cause);
  if (Dir < 0) return Failed(why, cause);
  Temp.clear();
  // There is no O_TRUNC, because the file may have other hard links; it is emptied only after the
  // fstat check. O_NONBLOCK makes a FIFO without a reader fail with ENXIO instead of blocking.
  Fd = openat(Dir, Name.c_str(),
              O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (Fd >= 0) {
    struct stat st;
    if (fstat(Fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        (st.st_size == 0 || ftruncate(Fd, 0) == 0))
      return true;
    close(Fd);
    Fd = -1;
  } else if (errno != ELOOP && errno != ENXIO && errno != EWOULDBLOCK) {
    return Failed(why, strerror(errno));
  }
  // O_EXCL never opens an existing name, so a clash moves on to the next number; any other error
  // ends the loop with errno kept for the message.
  for (int tries = 0; tries < 100 && Fd < 0; ++tries) {
    Temp = NewTempName();
    Fd = openat(Dir, Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (Fd < 0 && errno != EEXIST) break;
  }
  if (Fd < 0) return Failed(why, strerror(errno));
  return true;
}

bool OutFile::Write(const char* data, size_t size, std::string& why) {
  while (size > 0) {
    ssize_t n = write(Fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO rather than retried forever.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      Abandon();
      return Failed(why, strerror(err));
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool OutFile::Commit(std::string& why) {
  // Needs an open file. Fd is cleared before close, so a later Abandon or the destructor does
  // nothing, even when close fails.
  int fd = Fd;
  Fd = -1;
  if (close(fd) != 0) {
    int err = errno;
    if (!Temp.empty()) unlinkat(Dir, Temp.c_str(), 0);
    return Failed(why, strerror(err));
  }
  // renameat replaces the entry at Name itself, so a symbolic link there goes and its target is
  // untouched.
  if (!Temp.empty() && renameat(Dir, Temp.c_str(), Dir, Name.c_str()) != 0) {
    int err = errno;
    unlinkat(Dir, Temp.c_str(), 0);
    return Failed(why, strerror(err));
  }
  return true;
}

void OutFile::Abandon() {
  if (Fd < 0) return;
  close(Fd);
  Fd = -1;
  if (!Temp.empty()) unlinkat(Dir, Temp.c_str(), 0);
}

bool OutFile::Failed(std::string& why, const std::string& cause) {
  why = "cannot write " + ShownName + ": " + cause;
  return false;
}

std::string NewTempName() {
  // The counter is atomic because threads may draw names at once; the process id keeps concurrent
  // processes apart.
  static std::atomic<unsigned> count{0};
  return ".xmltext-" + std::to_string(getpid()) + "-" + std::to_string(count++) + ".tmp";
}

}  // namespace xmltextcmd
