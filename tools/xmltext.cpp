// xmltext: the reference host. Extracts the text of XML documents through libxmlfilter.so,
// loaded with dlopen, and shows host developers what the module does (--trace, --resume,
// --info, --xmp). Command line, batch and output here; the host itself is in driver.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/standin.h"
#include "tools/driver.h"

namespace {

using xmltext::Module;
using xmltext::RunOptions;
using xmltext::RunResult;
using xmltext::XmpMode;

constexpr const char* Usage = R"(usage: xmltext [options] FILE...

Extracts the text of XML documents with the XML filter module and writes it as UTF-8 to
standard output. FILE "-" is standard input.

  --module PATH      the module to load (default: libxmlfilter.so built beside xmltext)
  --xmp=MODE         none (default), object or props: how the module hands XMP packets on
                       object: "xmp: FILE: object ID at START length LEN" on standard error
                       props:  "name: value" lines of the common properties on standard error
  --xmp-dir DIR      with --xmp=object: write each packet's bytes to DIR/FILE.ID.xmp
  --xmp-out FILE     with --xmp=props: write the property lines to FILE instead
  --trace            print every host routine call instead of the text
  --resume N         stop at every N-th break and go on from the save block on a fresh context
  --buffer-kb N      the module's read buffer, in KiB (global option 112; default 2)
  --info             print the module's identification and each document's character set
                       on standard error
  -j N               extract N documents at a time (0: one per processor)
  -o DIR             write DIR/NAME.txt for each input instead of standard output
  -h, --help         this text

Output: characters in the document's character set, converted to UTF-8 (U+FFFD where a code
cannot be converted); a tab as a tab; each line end, end tag and CDATA end as a new line; a
NUL inside the text as a new line; nothing for the end of data.
Exit status: 0 when every document was read, 1 when any could not be, 2 for a usage error.
)";

struct Options {
  std::string ModulePath;
  RunOptions Run;
  std::string XmpOut;
  std::optional<uint32_t> BufferKb;
  int Jobs = 1;
  std::string OutDir;
  std::vector<std::string> Files;
};

[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "xmltext: " << message << " (try --help)\n";
  exit(2);
}

long ParseNumber(const std::string& option, const std::string& value, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end || errno || n < low || n > high)
    UsageError(option + " wants a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + value + "'");
  return n;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool filesOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (filesOnly || arg == "-" || arg.empty() || arg[0] != '-') {
      o.Files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      filesOnly = true;
      continue;
    }
    std::string name = arg, value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    auto take = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) UsageError(name + " wants a value");
      return argv[++i];
    };
    auto noValue = [&] {
      if (hasValue) UsageError(name + " takes no value");
    };
    if (name == "-h" || name == "--help") {
      noValue();
      std::cout << Usage;
      exit(0);
    } else if (name == "--module") {
      o.ModulePath = take();
    } else if (name == "--xmp") {
      std::string mode = take();
      if (mode == "none") o.Run.Xmp = XmpMode::None;
      else if (mode == "object") o.Run.Xmp = XmpMode::Object;
      else if (mode == "props") o.Run.Xmp = XmpMode::Props;
      else UsageError("--xmp is none, object or props, not '" + mode + "'");
    } else if (name == "--xmp-dir") {
      o.Run.XmpDir = take();
    } else if (name == "--xmp-out") {
      o.XmpOut = take();
    } else if (name == "--trace") {
      noValue();
      o.Run.Trace = true;
    } else if (name == "--resume") {
      o.Run.ResumeEvery = int(ParseNumber(name, take(), 1, 1000000000));
    } else if (name == "--buffer-kb") {
      o.BufferKb = uint32_t(ParseNumber(name, take(), 0, 16384));
    } else if (name == "--info") {
      noValue();
      o.Run.Info = true;
    } else if (name == "-j" || name == "--jobs") {
      o.Jobs = int(ParseNumber(name, take(), 0, 1024));
    } else if (name.compare(0, 2, "-j") == 0 && name.size() > 2) {
      o.Jobs = int(ParseNumber("-j", name.substr(2), 0, 1024));
    } else if (name == "-o") {
      o.OutDir = take();
    } else {
      UsageError("unknown option " + name);
    }
  }
  if (!o.Run.XmpDir.empty() && o.Run.Xmp != XmpMode::Object)
    UsageError("--xmp-dir goes with --xmp=object");
  if (!o.XmpOut.empty() && o.Run.Xmp != XmpMode::Props)
    UsageError("--xmp-out goes with --xmp=props");
  if (o.Files.empty() && !o.Run.Info) UsageError("no input files");
  if (o.Jobs == 0) o.Jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  o.Run.MultipleInputs = o.Files.size() > 1;
  return o;
}

bool WriteAll(FILE* f, const std::string& s) {
  return s.empty() || fwrite(s.data(), 1, s.size(), f) == s.size();
}

std::string OutputName(const std::string& dir, const std::string& path) {
  std::string base = path == "-" ? "stdin" : path.substr(path.find_last_of('/') + 1);
  return dir + "/" + base + ".txt";
}

// The progress line lives on a terminal's last line; anything else printed clears it first.
struct Progress {
  bool On = false;
  size_t Total = 0;
  bool Shown = false;
  void Clear() {
    if (Shown) fputs("\r\033[K", stderr);
    Shown = false;
  }
  void Show(size_t done) {
    if (!On) return;
    fprintf(stderr, "\r\033[Kxmltext: %zu of %zu documents", done, Total);
    Shown = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  std::string modulePath = o.ModulePath.empty() ? xmltext::DefaultModulePath() : o.ModulePath;
  Module module;
  try {
    module = Module::Load(modulePath);
  } catch (const xmltext::ModuleError& e) {
    std::cerr << "xmltext: " << modulePath << ": " << e.what() << "\n";
    return 1;
  }
  if (o.Run.Info) std::cerr << module.Describe();
  if (o.BufferKb) standin::SetOption112(*o.BufferKb);
  if (o.Run.Xmp == XmpMode::Props || o.Run.Trace) xmltext::InstallPropsHook();

  FILE* props = stderr;
  if (!o.XmpOut.empty()) {
    props = fopen(o.XmpOut.c_str(), "wb");
    if (!props) {
      std::cerr << "xmltext: " << o.XmpOut << ": " << strerror(errno) << "\n";
      return 1;
    }
  }
  if (!o.OutDir.empty()) {
    struct stat st;
    if (stat(o.OutDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::cerr << "xmltext: " << o.OutDir << ": not a directory\n";
      return 1;
    }
  }

  // Standard input is read whole before anything else: every read call of the module begins
  // with a seek, which a pipe cannot do.
  std::string stdinBytes;
  if (std::find(o.Files.begin(), o.Files.end(), "-") != o.Files.end())
    stdinBytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  size_t n = o.Files.size();
  std::vector<std::optional<RunResult>> results(n);
  std::mutex lock;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < n;) {
      RunResult r = xmltext::RunDocument(module, o.Run, o.Files[i], &stdinBytes);
      std::lock_guard<std::mutex> hold(lock);
      results[i] = std::move(r);
      ready.notify_all();
    }
  };
  std::vector<std::thread> workers;
  int jobs = int(std::min<size_t>(size_t(o.Jobs), n));
  if (jobs > 1)
    for (int t = 0; t < jobs; ++t) workers.emplace_back(work);

  Progress progress;
  // Not over text going to the same terminal: the line would land inside it.
  progress.On = isatty(STDERR_FILENO) && n >= 10 && (!o.OutDir.empty() || !isatty(STDOUT_FILENO));
  progress.Total = n;
  bool failed = false;
  for (size_t i = 0; i < n; ++i) {
    RunResult r;
    if (jobs > 1) {
      std::unique_lock<std::mutex> hold(lock);
      ready.wait(hold, [&] { return results[i].has_value(); });
      r = std::move(*results[i]);
      results[i].reset();
    } else {
      r = xmltext::RunDocument(module, o.Run, o.Files[i], &stdinBytes);
    }
    progress.Clear();
    failed |= r.Failed;
    fputs(r.Messages.c_str(), stderr);
    if (!WriteAll(props, r.Props)) {
      std::cerr << "xmltext: " << o.XmpOut << ": write error\n";
      failed = true;
    }
    if (!r.Failed || !r.Output.empty()) {
      if (o.OutDir.empty()) {
        if (!WriteAll(stdout, r.Output)) {
          std::cerr << "xmltext: standard output: write error\n";
          failed = true;
        }
      } else if (!r.Failed) {
        std::string name = OutputName(o.OutDir, o.Files[i]);
        FILE* f = fopen(name.c_str(), "wb");
        bool ok = f && WriteAll(f, r.Output);
        if (f && fclose(f) != 0) ok = false;
        if (!ok) {
          std::cerr << "xmltext: " << name << ": cannot write\n";
          failed = true;
        }
      }
    }
    progress.Show(i + 1);
  }
  for (std::thread& t : workers) t.join();
  progress.Clear();
  if (fflush(stdout) != 0) failed = true;
  if (props != stderr && fclose(props) != 0) failed = true;
  return failed ? 1 : 0;
}
