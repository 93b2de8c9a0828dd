// SPDX-License-Identifier: MIT
// xmltext: the reference host. Extracts the text of XML documents through libxmlfilter.so,
// loaded with dlopen, and shows host developers what the module does (--trace, --resume,
// --info, --xmp). Command line, batch and output here; the host itself is libxmltext.
#include <fcntl.h>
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xmlfilter/xmlfilter.h"
#include "xmlfilter/xmltext.h"

namespace {

constexpr const char* Usage = R"(usage: xmltext [options] FILE...

Extracts the text of XML documents with the XML filter module and writes it as UTF-8 to
standard output. FILE "-" is standard input.

  --module PATH      the module to load (default: libxmlfilter.so.8 beside libxmltext)
  --xmp=MODE         none (default), object or props: how the module hands XMP packets on
                       object: "xmp: FILE: object ID at START length LEN" on standard error
                       props:  "name: value" lines of the common properties on standard error
  --xmp-dir DIR      with --xmp=object: write each packet's bytes to DIR/NAME.ID.xmp
                       (NAME the input's file name with its extension, "stdin" for -)
  --xmp-out FILE     with --xmp=props: write the property lines to FILE instead
  --trace            print every host routine call instead of the text
  --resume N         stop at every N-th break and go on from the save block on a fresh context
  --buffer-kb N      the module's read buffer, in KiB (global option 112; default 2)
  --info             print the module's identification and each document's character set
                       on standard error
  -j N               extract N documents at a time (0: one per processor)
  -o DIR             write DIR/NAME.txt for each input instead of standard output; two
                       inputs with the same NAME are refused
  -h, --help         this text

Output: characters in the document's character set, converted to UTF-8 (U+FFFD where a code
cannot be converted); a tab as a tab; each line end, end tag and CDATA end as a new line; a
NUL inside the text as a new line; nothing for the end of data.
Exit status: 0 when every document was read, 1 when any could not be (also one longer than
the module's 4 GiB), 2 for a usage error.
)";

struct Options {
  std::string ModulePath;
  XmlTextOptions Run{};
  std::string XmpDir;
  std::string XmpOut;
  bool Info = false;
  int Jobs = 1;
  std::string OutDir;
  std::vector<std::string> Files;
  bool MultipleInputs = false;  // props output then names the document before its packets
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
      if (mode == "none")
        o.Run.Xmp = XmlTextXmpNone;
      else if (mode == "object")
        o.Run.Xmp = XmlTextXmpObject;
      else if (mode == "props")
        o.Run.Xmp = XmlTextXmpProps;
      else
        UsageError("--xmp is none, object or props, not '" + mode + "'");
    } else if (name == "--xmp-dir") {
      o.XmpDir = take();
    } else if (name == "--xmp-out") {
      o.XmpOut = take();
    } else if (name == "--trace") {
      noValue();
      o.Run.Flags |= XmlTextTrace;
    } else if (name == "--resume") {
      o.Run.ResumeEvery = uint32_t(ParseNumber(name, take(), 1, 1000000000));
    } else if (name == "--buffer-kb") {
      o.Run.BufferKb = uint32_t(ParseNumber(name, take(), 0, 16384));
    } else if (name == "--info") {
      noValue();
      o.Info = true;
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
  if (!o.XmpDir.empty() && o.Run.Xmp != XmlTextXmpObject)
    UsageError("--xmp-dir goes with --xmp=object");
  if (!o.XmpOut.empty() && o.Run.Xmp != XmlTextXmpProps)
    UsageError("--xmp-out goes with --xmp=props");
  if (o.Files.empty() && !o.Info) UsageError("no input files");
  if (o.Jobs == 0) o.Jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  o.MultipleInputs = o.Files.size() > 1;
  return o;
}

bool WriteAll(FILE* f, const std::string& s) {
  return s.empty() || fwrite(s.data(), 1, s.size(), f) == s.size();
}

std::string BaseName(const std::string& path) {
  return path == "-" ? "stdin" : path.substr(path.find_last_of('/') + 1);
}

std::string OutputName(const std::string& dir, const std::string& path) {
  return dir + "/" + BaseName(path) + ".txt";
}

// -o puts every output in one directory by file name, so two inputs of the same name would
// overwrite each other (or, with -j, write one file at once). Mirroring their paths instead
// would need a rule for absolute paths and "..", and a tree a user did not ask for; refusing
// before anything is read says plainly what is wrong.
void RefuseSameNames(const Options& o) {
  std::map<std::string, const std::string*> seen;
  for (const std::string& f : o.Files) {
    auto [at, fresh] = seen.emplace(BaseName(f), &f);
    if (!fresh)
      UsageError("-o " + o.OutDir + ": " + *at->second + " and " + f +
                 " would both be written to " + OutputName(o.OutDir, f));
  }
}

// An unlinked file in $TMPDIR, else /tmp; null when none can be made.
FILE* NewTempFile() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string pattern = dir + "/xmltext-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  FILE* f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (!f && fd >= 0) close(fd);
  return f;
}

// With -j, a document's text waits for the documents before it: in memory up to SpillBound,
// then in a temporary file. At most Window documents are between the one being written and
// the last one begun, so waiting text holds at most Window * SpillBound bytes of memory.
constexpr size_t SpillBound = 1 << 20;

// Where one document's text goes: straight to a stream, to DIR/NAME.txt (made with the first
// text, so a document that fails before giving any leaves no file), or to a spool.
struct Output {
  FILE* Direct = nullptr;  // standard output
  std::string FileName;    // -o
  FILE* File = nullptr;
  bool Spooled = false;  // -j to standard output
  std::string Memory;
  FILE* Spill = nullptr;
  bool Failed = false;  // a write failed; the cause is in WriteError
  std::string WriteError;

  bool Write(const char* data, size_t size) {
    if (Failed) return false;
    FILE* to = Direct;
    if (!FileName.empty()) {
      if (!File && !(File = fopen(FileName.c_str(), "wb")))
        return Broken(FileName + ": cannot write");
      to = File;
    } else if (Spooled) {
      if (!Spill && Memory.size() + size <= SpillBound) {
        Memory.append(data, size);
        return true;
      }
      if (!Spill) {
        if (!(Spill = NewTempFile()))
          return Broken("cannot make a temporary file for the text waiting its turn");
        if (!WriteAll(Spill, Memory)) return Broken("cannot write a temporary file");
        Memory.clear();
        Memory.shrink_to_fit();
      }
      to = Spill;
    }
    if (fwrite(data, 1, size, to) != size)
      return Broken(to == Direct ? "standard output: write error"
                    : to == File ? FileName + ": cannot write"
                                 : "cannot write a temporary file");
    return true;
  }
  bool Broken(const std::string& why) {
    Failed = true;
    WriteError = why;
    return false;
  }
  // -o: a document read whole with no text still gets its (empty) file.
  bool Finish(bool read) {
    if (!FileName.empty() && read && !File) Write("", 0);
    if (File && fclose(File) != 0 && !Failed) Broken(FileName + ": cannot write");
    File = nullptr;
    return !Failed;
  }
  // Spooled text, to standard output in its turn.
  bool CopyOut() {
    if (!WriteAll(stdout, Memory)) return Broken("standard output: write error");
    if (Spill) {
      rewind(Spill);
      char buf[1 << 16];
      for (size_t n; (n = fread(buf, 1, sizeof buf, Spill)) > 0;)
        if (fwrite(buf, 1, n, stdout) != n) return Broken("standard output: write error");
      fclose(Spill);
      Spill = nullptr;
    }
    return true;
  }
};

// What one document gives besides its text, kept until the document's turn.
struct Job {
  const Options* O = nullptr;
  std::string Path;
  Output Out;
  std::string Messages;  // lines for standard error, in the order they arose
  std::string Props;     // --xmp=props lines
  XmlTextResult Result{};
  bool Failed = false;

  void Message(const std::string& line) {
    Messages += line;
    Messages += '\n';
  }
  void Fail(const std::string& cause) {
    Message("xmltext: " + Path + ": " + cause);
    Failed = true;
  }
};

int32_t OnText(void* user, const char* utf8, uint32_t size) {
  return static_cast<Job*>(user)->Out.Write(utf8, size) ? 0 : 1;
}

int32_t OnPacket(void* user, uint32_t id, uint64_t offset, const char* bytes, uint32_t size) {
  Job& j = *static_cast<Job*>(user);
  j.Message("xmp: " + j.Path + ": object " + std::to_string(id) + " at " + std::to_string(offset) +
            " length " + std::to_string(size));
  if (j.O->XmpDir.empty()) return 0;
  std::string name = j.O->XmpDir + "/" + BaseName(j.Path) + "." + std::to_string(id) + ".xmp";
  FILE* f = fopen(name.c_str(), "wb");
  bool ok = f && fwrite(bytes, 1, size, f) == size;
  if (f && fclose(f) != 0) ok = false;
  if (!ok) j.Fail("cannot write " + name);
  return 0;
}

int32_t OnProperty(void* user, const char* name, const char* value) {
  Job& j = *static_cast<Job*>(user);
  if (j.O->MultipleInputs && j.Props.empty()) j.Props += "# " + j.Path + "\n";
  j.Props += std::string(name) + ": " + value + "\n";
  return 0;
}

void OnNote(void* user, uint32_t kind, const char* line) {
  Job& j = *static_cast<Job*>(user);
  if (kind == XmlTextNoteXmp)
    j.Message("xmp: " + j.Path + ": " + line);
  else if (j.O->Info)
    j.Message("info: " + j.Path + ": " + line);
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

void Run(const XmlTextModule* module, Job& j) {
  XmlTextSink sink{};
  sink.User = &j;
  sink.Text = OnText;
  sink.Packet = OnPacket;
  sink.Property = OnProperty;
  sink.Note = OnNote;
  if (j.Path == "-")
    XmlTextExtractFd(module, STDIN_FILENO, &j.O->Run, &sink, &j.Result);
  else
    XmlTextExtractPath(module, j.Path.c_str(), &j.O->Run, &sink, &j.Result);
  const XmlTextResult& r = j.Result;
  // The section announces the set; a document read whole may still have announced none.
  bool opened = r.CharSet != 0 || r.Code == XmlTextOk;
  if (j.O->Info && opened) {
    std::string line = "info: " + j.Path + ": ";
    if (!r.CharSet)
      line += "no character set announced";
    else
      line += std::string("character set ") + (r.CharSetName[0] ? r.CharSetName : "unknown") +
              " (" + Hex(r.CharSet) + ")";
    if (r.CharSet == UnicodeCharSet && r.ReadAs != XmlTextReadAsCharSet)
      line += std::string(", read as ") +
              (r.ReadAs == XmlTextReadAsTable ? "a table into Unicode" : r.ReadAsName);
    j.Message(line);
    j.Message("info: " + j.Path + ": " + r.Reading);
  }
  // A sink that stopped the extraction did so for a write failure, named by the output.
  if (r.Code == XmlTextErrorStopped && j.Out.Failed)
    j.Fail(j.Out.WriteError);
  else if (r.Code != XmlTextOk)
    j.Fail(r.Message);
  if (!j.Out.Finish(r.Code == XmlTextOk) && r.Code != XmlTextErrorStopped) j.Fail(j.Out.WriteError);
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
  XmlTextModule* module = nullptr;
  XmlTextResult loaded;
  if (XmlTextLoad(o.ModulePath.empty() ? nullptr : o.ModulePath.c_str(), &module, &loaded) !=
      XmlTextOk) {
    std::cerr << "xmltext: " << loaded.Message << "\n";
    return 1;
  }
  if (o.Info) {
    std::string text(XmlTextDescribe(module, nullptr, 0) + 1, '\0');
    XmlTextDescribe(module, text.data(), uint32_t(text.size()));
    text.pop_back();
    std::cerr << text;
  }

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
    RefuseSameNames(o);
  }

  size_t n = o.Files.size();
  int jobs = int(std::min<size_t>(size_t(o.Jobs), n));
  std::vector<Job> all(n);
  for (size_t i = 0; i < n; ++i) {
    all[i].O = &o;
    all[i].Path = o.Files[i];
    if (!o.OutDir.empty())
      all[i].Out.FileName = OutputName(o.OutDir, o.Files[i]);
    else if (jobs > 1)
      all[i].Out.Spooled = true;
    else
      all[i].Out.Direct = stdout;
  }

  const size_t window = 2 * size_t(std::max(jobs, 1));
  std::mutex lock;
  std::condition_variable changed;
  std::vector<char> done(n, 0);
  size_t next = 0, written = 0;
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return next >= n || next < written + window; });
        if (next >= n) return;
        i = next++;
      }
      Run(module, all[i]);
      std::lock_guard<std::mutex> hold(lock);
      done[i] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  if (jobs > 1)
    for (int t = 0; t < jobs; ++t) workers.emplace_back(work);

  Progress progress;
  // Not over text going to the same terminal: the line would land inside it.
  progress.On = isatty(STDERR_FILENO) && n >= 10 && (!o.OutDir.empty() || !isatty(STDOUT_FILENO));
  progress.Total = n;
  bool failed = false;
  for (size_t i = 0; i < n; ++i) {
    Job& j = all[i];
    if (jobs > 1) {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return done[i] != 0; });
    } else {
      Run(module, j);
    }
    if (j.Out.Spooled && !j.Out.CopyOut()) j.Fail(j.Out.WriteError);
    progress.Clear();
    failed |= j.Failed;
    fputs(j.Messages.c_str(), stderr);
    if (!WriteAll(props, j.Props)) {
      std::cerr << "xmltext: " << o.XmpOut << ": write error\n";
      failed = true;
    }
    j = Job();  // its memory goes now, not at the end of the batch
    {
      std::lock_guard<std::mutex> hold(lock);
      written = i + 1;
      changed.notify_all();
    }
    progress.Show(i + 1);
  }
  for (std::thread& t : workers) t.join();
  progress.Clear();
  if (fflush(stdout) != 0) failed = true;
  if (props != stderr && fclose(props) != 0) failed = true;
  XmlTextUnload(module);
  return failed ? 1 : 0;
}
