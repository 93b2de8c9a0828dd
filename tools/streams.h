// SPDX-License-Identifier: MIT
// xmltext's shared output streams, written through buffers of their own, and the spools that
// keep what a document writes while the documents before it are still being written.
#ifndef XMLFILTER_TOOLS_STREAMS_H
#define XMLFILTER_TOOLS_STREAMS_H

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libxmltext/tempfile.h"

namespace xmltextcmd {

// The progress line lives on a terminal's last line; anything else written there clears it
// first.
struct Progress {
  bool On = false;
  bool Visible = false;
  size_t Total = 0;
  timespec Last{};
  void Clear() {
    if (Visible) {
      ssize_t ignored = write(STDERR_FILENO, "\r\033[K", 4);  // a terminal that fails shows nothing
      (void)ignored;
    }
    Visible = false;
  }
  void Show(size_t done) {
    if (!On) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - Last.tv_sec) * 1000 + (now.tv_nsec - Last.tv_nsec) / 1000000;
    if (ms < 100 && done < Total) return;
    Last = now;
    char line[96];
    int n = snprintf(line, sizeof line, "\r\033[Kxmltext: %zu of %zu documents", done, Total);
    if (write(STDERR_FILENO, line, size_t(n)) > 0) Visible = true;
  }
};

// A descriptor written through a buffer of its own, which knows why it failed. Only the thread
// that holds the turn writes to a stream.
class Stream {
 public:
  Stream(int fd, std::string name, size_t buffer) : Fd(fd), Name(std::move(name)), Buf(buffer) {}
  const std::string& Label() const { return Name; }
  int Error() const { return Err; }
  Progress* ClearsFirst = nullptr;

  bool Write(const char* data, size_t size) {
    if (Err) return false;
    if (Used + size > Buf.size()) {
      if (!Flush()) return false;
      if (size >= Buf.size()) return Out(data, size);
    }
    memcpy(Buf.data() + Used, data, size);
    Used += size;
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  // A file of its own: flushed and closed, and a failure of either kept.
  void Close() {
    Flush();
    if (close(Fd) != 0 && !Err) Err = errno;
  }
  bool Flush() {
    if (Err) return false;
    size_t n = Used;
    Used = 0;
    return n == 0 || Out(Buf.data(), n);
  }
  // Copies what fd holds from offset 0 to its end.
  bool CopyFrom(int fd, std::string& why) {
    char buf[1 << 16];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot read back a temporary file: ") + strerror(errno);
        return false;
      }
      if (n == 0) return true;
      if (!Write(buf, size_t(n))) return false;
      at += n;
    }
  }

 private:
  int Fd;
  std::string Name;
  std::vector<char> Buf;
  size_t Used = 0;
  int Err = 0;
  bool Out(const char* data, size_t size) {
    if (ClearsFirst) ClearsFirst->Clear();
    while (size > 0) {
      ssize_t n = write(Fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Err = n < 0 ? errno : EIO;
        return false;
      }
      data += n;
      size -= size_t(n);
    }
    return true;
  }
};

// What a document writes to a stream while documents before it are still being written: in
// memory up to SpillBound while all documents together keep less than SpoolBudget there, then
// in a temporary file.
constexpr size_t SpillBound = 1 << 20;
constexpr size_t SpoolBudget = 32 << 20;

class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() { Clear(); }

  // The bytes all spools keep in memory.
  static inline std::atomic<size_t> InMemory{0};

  bool Write(const char* data, size_t size, std::string& why) {
    if (Fd < 0 && Memory.size() + size <= SpillBound) {
      if (InMemory.fetch_add(size) + size <= SpoolBudget) {
        Memory.append(data, size);
        return true;
      }
      InMemory -= size;
    }
    if (Fd < 0) {
      Fd = xmltext::NewUnlinkedFile("xmltext");
      if (Fd < 0) {
        why = std::string("cannot make a temporary file for the text waiting its turn: ") +
              strerror(errno);
        return false;
      }
      if (!Append(Memory.data(), Memory.size(), why)) return false;
      InMemory -= Memory.size();
      Memory.clear();
    }
    return Append(data, size, why);
  }
  // Into the stream, in its turn; the stream's own failure leaves why empty.
  bool CopyTo(Stream& to, std::string& why) {
    if (!to.Write(Memory)) return false;
    return Fd < 0 || to.CopyFrom(Fd, why);
  }
  void Clear() {
    InMemory -= Memory.size();
    if (Memory.capacity() > (64 << 10)) std::string().swap(Memory);
    Memory.clear();
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }

 private:
  std::string Memory;
  int Fd = -1;
  bool Append(const char* data, size_t size, std::string& why) {
    while (size > 0) {
      ssize_t n = write(Fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::string("cannot write a temporary file: ") + strerror(n < 0 ? errno : EIO);
        return false;
      }
      data += n;
      size -= size_t(n);
    }
    return true;
  }
};

}  // namespace xmltextcmd

#endif
