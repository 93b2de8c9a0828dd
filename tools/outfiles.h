// SPDX-License-Identifier: MIT
// Files below xmltext's output directories: each input's name there, the directories made on
// the way, and files written so that no link below the directory is ever followed.
#ifndef XMLFILTER_TOOLS_OUTFILES_H
#define XMLFILTER_TOOLS_OUTFILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace xmltextcmd {

// A file name as messages show it: on one line, and back to its bytes without doubt.
std::string Shown(const std::string& name);

// Where an input's outputs go below DIR: its path as written, made relative. A leading "/",
// empty and "." components go, "x/.." folds, and ".." with nothing left to fold goes too, so
// that no name reaches outside DIR. Empty when nothing is left ("/", ".", "a/..": directories).
std::string MirroredName(const std::string& path);

// A directory that outputs are written below, opened once; the user chose it, so a link there
// is followed, but none below it.
struct OutputTree {
  std::string Dir;  // as given
  int Fd = -1;
  std::string Show(const std::string& rel) const {
    std::string d = Dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d == "/" ? d + rel : d + "/" + rel;
  }
};

// Makes the directory and its missing parents and opens it; the cause on failure.
bool OpenTree(OutputTree& t, std::string& why);

// The last directory one thread wrote into, kept open: a batch writes many files in a row into
// the same directory.
struct DirCache {
  std::string Rel;
  int Fd = -1;
  DirCache() = default;
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;
  ~DirCache() {
    if (Fd >= 0) close(Fd);
  }
};

// The directory rel below the tree, made where missing, reached without following a link.
int OpenDirBelow(const OutputTree& tree, DirCache& cache, const std::string& rel, std::string& why);

// A name for a new file beside an output, unique in this process: ".xmltext-PID-N.tmp".
std::string NewTempName();

// One output file below a tree, never written through a link. A regular file of one link at
// the name (a former output) is rewritten in place, or one is created there; anything else at
// the name (a symbolic link, a file with other hard links, a FIFO) is replaced: the output is
// written as a new file beside it and renamed into place. why, on failure: "cannot write
// NAME: cause".
class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() { Abandon(); }

  bool IsOpen() const { return Fd >= 0; }
  bool Begin(const OutputTree& tree, DirCache& cache, const std::string& rel, std::string& why);
  bool Write(const char* data, size_t size, std::string& why);
  bool Commit(std::string& why);
  // A new file goes; a file rewritten in place keeps what was written.
  void Abandon();

 private:
  int Fd = -1;
  int Dir = -1;      // the cache's or the tree's
  std::string Temp;  // the new file beside Name; empty when Name itself is written
  std::string Name, ShownName;
  bool Failed(std::string& why, const std::string& cause);
};

}  // namespace xmltextcmd

#endif
