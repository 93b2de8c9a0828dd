// SPDX-License-Identifier: MIT
// Running the built xmltext as a user runs it: arguments, standard input, standard output and
// the working directory as the test sets them up; used by the xmltext_*_test.cpp files.
#ifndef XMLFILTER_TESTS_XMLTEXT_RUN_H
#define XMLFILTER_TESTS_XMLTEXT_RUN_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

// Starts the built program in a child process with posix_spawn and gathers its exit status,
// standard output and standard error into one value. The caller describes a run in a start record;
// a shorter overload fills that record from plain arguments. Output goes to files in a scratch
// directory that lives as long as the call, so both are read back before it returns. The
// environment declared here is copied for the child. The macros at the end skip a test when the
// program or the corpus is absent.
extern char** environ;

namespace xmltexttest {

namespace fs = std::filesystem;

#ifdef XMLTEXT_PATH
inline const std::string XmlText = XMLTEXT_PATH;
#else
// Empty stands for a build without the program; REQUIRE_XMLTEXT tests for that.
inline const std::string XmlText;
#endif
inline const fs::path Corpus = XMLFILTER_CORPUS_DIR;
inline const fs::path SourceDir = XMLFILTER_SOURCE_DIR;

struct Ran {
  // Stays -1 when the program could not be started, a value no exit status or signal gives.
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline void WriteFile(const fs::path& path, std::string_view bytes) {
  // The length comes from the view, so bytes after a NUL are written too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A scratch directory that goes away with the test.
struct TempDir {
  // Empty when the directory could not be made; the destructor then removes nothing.
  fs::path Path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "xmltext-test-XXXXXX").string();
    Path = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  // A copy would remove the same directory a second time, possibly while the other is still in
  // use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // With an error code remove_all reports file errors here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!Path.empty())
      fs::remove_all(Path, ignored);
  }
};

// How the program is started. Standard input: StdinFd when set (a descriptor of the test, its
// offset shared), else PipeBytes through a pipe, else StdinPath. Standard output: captured, or
// StdoutPath, or closed.
struct Start {
  std::vector<std::string> Args;
  std::string StdinPath = "/dev/null";
  // Not owned: the string must outlive the call.
  const std::string* PipeBytes = nullptr;
  int StdinFd = -1;
  // When this is set, Ran::Out stays empty and the caller reads the file.
  std::string StdoutPath;
  bool CloseStdout = false;
  std::string Cwd;
  std::vector<std::string> Env;  // "NAME=value" added to the test's environment
};

// Output goes to files rather than pipes, so the parent can write all of the input and then wait
// without the child blocking on a full output pipe.
inline Ran RunXmlText(const Start& s) {
  TempDir tmp;
  std::string out = s.StdoutPath.empty() ? (tmp.Path / "out").string() : s.StdoutPath;
  std::string err = (tmp.Path / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (s.StdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, s.StdinFd, 0);
  } else if (s.PipeBytes && pipe(pipeFds) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // The child must not keep the write end, or it would itself hold the pipe open and never see
    // the end of its input.
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, s.StdinPath.c_str(), O_RDONLY, 0);
  }
  if (s.CloseStdout)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so relative stdin and stdout paths are resolved in the
  // test's directory, before the change to Cwd.
  if (!s.Cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, s.Cwd.c_str());
  std::vector<std::string> all = {XmlText};
  all.insert(all.end(), s.Args.begin(), s.Args.end());
  // These pointers lead into the strings of all, which must not change until the spawn.
  std::vector<char*> argv;
  for (std::string& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e)
    envStrings.push_back(*e);
  envStrings.insert(envStrings.end(), s.Env.begin(), s.Env.end());
  std::vector<char*> env;
  for (std::string& e : envStrings)
    env.push_back(e.data());
  env.push_back(nullptr);
  Ran ran;
  pid_t pid;
  if (posix_spawn(&pid, XmlText.c_str(), &actions, nullptr, argv.data(), env.data()) == 0) {
    if (pipeFds[1] >= 0) {
      close(pipeFds[0]);
      // A write may take only part of the bytes, so the loop goes on from what was taken.
      for (size_t done = 0; done < s.PipeBytes->size();) {
        ssize_t n = write(pipeFds[1], s.PipeBytes->data() + done, s.PipeBytes->size() - done);
        if (n <= 0)
          break;
        done += size_t(n);
      }
      // Closing ends the child's input; it must come before waitpid, or both processes would wait
      // for each other.
      close(pipeFds[1]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is folded in as a shell does it: signal 11 gives 139.
    ran.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (pipeFds[0] >= 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (s.StdoutPath.empty() && !s.CloseStdout)
    ran.Out = harness::ReadFile(out);
  ran.Err = harness::ReadFile(err);
  return ran;
}

// Runs xmltext with these arguments, standard input from stdinPath (or /dev/null), or from a
// pipe that pipeBytes are written into.
inline Ran RunXmlText(const std::vector<std::string>& args,
                      const std::string& stdinPath = "/dev/null",
                      const std::string* pipeBytes = nullptr) {
  Start s;
  s.Args = args;
  s.StdinPath = stdinPath;
  s.PipeBytes = pipeBytes;
  return RunXmlText(s);
}

// Equal strings give their common size as the position and empty excerpts; for abc and abd the
// position is 2.
inline std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size()) +
         " and " + std::to_string(b.size()) + ": ..." + a.substr(i, 40) + "... vs ..." +
         b.substr(i, 40) + "...";
}

}  // namespace xmltexttest

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself; inside
// a helper it would leave only the helper.
#define REQUIRE_XMLTEXT()                                  \
  do {                                                     \
    if (::xmltexttest::XmlText.empty())                    \
      GTEST_SKIP() << "xmltext is not part of this build"; \
  } while (0)
#define REQUIRE_CORPUS()                                         \
  do {                                                           \
    REQUIRE_XMLTEXT();                                           \
    if (!::xmltexttest::fs::is_directory(::xmltexttest::Corpus)) \
      GTEST_SKIP() << "no corpus at " << ::xmltexttest::Corpus;  \
  } while (0)

#endif
