// SPDX-License-Identifier: MIT
// Temporary files for the spools.
#include "tools/streams.h"

#include <fcntl.h>

#include <cstdlib>

namespace xmltextcmd {

// An unlinked file in $TMPDIR, else /tmp; -1 with errno set when none can be made.
int NewTempFd() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string pattern = dir + "/xmltext-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

}  // namespace xmltextcmd
