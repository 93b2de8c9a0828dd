// SPDX-License-Identifier: MIT
// Unlinked temporary files, for the spools of libxmltext and xmltext: nothing is left behind
// when the process ends, however it ends.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace xmltext {

// An unlinked file in $TMPDIR, else /tmp; -1 with errno set when none can be made. Where the
// file system has no O_TMPFILE, a file named after stem is made and unlinked at once.
inline int NewUnlinkedFile(const char* stem) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT))
    return fd;
  std::string pattern = dir + "/" + stem + "-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0)
    unlink(pattern.c_str());
  return fd;
}

}  // namespace xmltext
