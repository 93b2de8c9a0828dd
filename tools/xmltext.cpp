// SPDX-License-Identifier: MIT
// xmltext: the reference host. Extracts the text of XML documents through libxmlfilter.so,
// loaded with dlopen, and shows host developers what the module does (--trace, --resume,
// --info, --xmp). The command line and the batch here (output files in outfiles.h, streams and
// spools in streams.h, JSON strings in jsonl.h); the host itself is libxmltext.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/jsonl.h"
#include "tools/outfiles.h"
#include "tools/streams.h"
#include "xmlfilter/xmlfilter.h"
#include "xmlfilter/xmltext.h"

namespace {

using namespace xmltextcmd;

constexpr const char* Usage = R"(usage: xmltext [options] FILE...

Extracts the text of XML documents with the XML filter module and writes it as UTF-8 to
standard output. FILE "-" is standard input.

  --module PATH      the module to load (default: libxmlfilter.so.8 beside libxmltext)
  --xmp=MODE         none (default), object or props: how the module hands XMP packets on
                       object: "xmp: FILE: object ID at START length LEN" on standard error
                       props:  "name: value" lines of the common properties on standard error
  --xmp-dir DIR      with --xmp=object: write each packet's bytes to DIR/NAME.ID.xmp
  --xmp-out FILE     with --xmp=props: write the property lines to FILE instead
  --trace            print every host routine call instead of the text
  --resume N         stop at every N-th break and go on from the save block on a fresh context
  --buffer-kb N      the module's read buffer, in KiB (global option 112; default 2)
  --info             print the version, the module's identification and each document's
                       character set on standard error
  --jsonl            write one JSON object per document and line instead of the text: path,
                       charset, encoding, label, size, and text or error
  -j N, --jobs N     extract N documents at a time (0: one per processor), output in order
  -o DIR             write the text of each FILE to DIR/NAME.txt instead of standard output
  --version          the version of xmltext
  -h, --help         this text

NAME is FILE's path made relative: "/", "." and leading ".." left out, "a/../b" read as "b",
"stdin" for "-"; DIR and the directories below it are made when missing. Nothing is written
outside DIR, no symbolic link below it is followed, and two FILEs that would write the same
file are refused before anything is read.

Output: characters in the document's character set, converted to UTF-8 (U+FFFD where a code
cannot be converted); a tab as a tab; each line end, end tag and CDATA end as a new line; a
NUL inside the text as a new line; nothing for the end of data. In messages, a control
character or backslash in a file name is written as \n, \t, \r, \xHH or \\.
Exit status: 0 when every document was read, 1 when any could not be (also one longer than
the module's 4 GiB) or the output failed, 2 for a usage error.
)";

// ---- Options. -------------------------------------------------------------------------------

struct CommandOptions {
  std::string ModulePath;
  XmlTextOptions Run{};
  std::string XmpDir;
  std::string XmpOut;
  bool Info = false;
  bool Jsonl = false;
  int Jobs = 1;
  std::string OutDir;
  std::vector<std::string> Files;
  bool MultipleInputs = false;  // props output then names the document before its packets
};

[[noreturn]] void UsageError(const std::string& message) {
  fprintf(stderr, "xmltext: %s (try --help)\n", message.c_str());
  exit(2);
}

long ParseNumber(const std::string& option, const std::string& value, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(value.c_str(), &end, 10);
  if (value.empty() || *end || errno || n < low || n > high)
    UsageError(option + " wants a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + Shown(value) + "'");
  return n;
}

// The processors this process may run on, which a CPU mask or a container may make fewer than
// the machine has.
int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

CommandOptions ParseOptions(int argc, char** argv) {
  CommandOptions o;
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
      fputs(Usage, stdout);
      exit(fflush(stdout) == 0 ? 0 : 1);
    } else if (name == "--version") {
      noValue();
      printf("xmltext %s\n", XMLFILTER_VERSION_STRING);
      if (strcmp(XmlTextVersion(), XMLFILTER_VERSION_STRING) != 0)
        printf("libxmltext %s\n", XmlTextVersion());
      exit(fflush(stdout) == 0 ? 0 : 1);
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
        UsageError("--xmp is none, object or props, not '" + Shown(mode) + "'");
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
      o.Run.BufferKb = uint32_t(ParseNumber(name, take(), 0, MaxBufferKb));
    } else if (name == "--info") {
      noValue();
      o.Info = true;
    } else if (name == "--jsonl") {
      noValue();
      o.Jsonl = true;
    } else if (name == "-j" || name == "--jobs") {
      o.Jobs = int(ParseNumber(name, take(), 0, 1024));
    } else if (name.compare(0, 2, "-j") == 0 && name.size() > 2) {
      o.Jobs = int(ParseNumber("-j", name.substr(2), 0, 1024));
    } else if (name == "-o") {
      o.OutDir = take();
    } else {
      UsageError("unknown option " + Shown(name));
    }
  }
  if (!o.XmpDir.empty() && o.Run.Xmp != XmlTextXmpObject)
    UsageError("--xmp-dir goes with --xmp=object");
  if (!o.XmpOut.empty() && o.Run.Xmp != XmlTextXmpProps)
    UsageError("--xmp-out goes with --xmp=props");
  if (o.Jsonl && !o.OutDir.empty()) UsageError("--jsonl writes to standard output, not with -o");
  if (o.Files.empty() && !o.Info) UsageError("no input files");
  if (o.Jobs == 0) o.Jobs = UsableProcessors();
  o.MultipleInputs = o.Files.size() > 1;
  return o;
}

// ---- Output names. ---------------------------------------------------------------------------

// Refuses, before anything is read, inputs whose outputs would be one file, or a file where
// another input needs a directory. suffix follows each name ("" for the packet trees, whose
// ids are not known yet: there the names alone must differ).
void RefuseCollisions(const CommandOptions& o, const std::string& option, const OutputTree& tree,
                      const std::string& suffix, bool packets) {
  std::map<std::string, const std::string*> files, dirs;
  for (const std::string& f : o.Files) {
    std::string name = MirroredName(f);
    if (name.empty()) continue;
    std::string file = name + suffix;
    auto [at, fresh] = files.emplace(file, &f);
    if (!fresh) {
      if (packets)
        UsageError(option + " " + Shown(tree.Dir) + ": the packets of " + Shown(*at->second) +
                   " and " + Shown(f) + " would both be written to " +
                   Shown(tree.Show(name + ".ID.xmp")));
      UsageError(option + " " + Shown(tree.Dir) + ": " + Shown(*at->second) + " and " + Shown(f) +
                 " would both be written to " + Shown(tree.Show(file)));
    }
    if (auto d = dirs.find(file); d != dirs.end() && !packets)
      UsageError(option + " " + Shown(tree.Dir) + ": " + Shown(tree.Show(file)) +
                 " would be the text of " + Shown(f) + " and a directory for " + Shown(*d->second));
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      std::string dir = name.substr(0, slash);
      dirs.emplace(dir, &f);
      if (auto c = files.find(dir); c != files.end() && !packets)
        UsageError(option + " " + Shown(tree.Dir) + ": " + Shown(tree.Show(dir)) +
                   " would be the text of " + Shown(*c->second) + " and a directory for " +
                   Shown(f));
    }
  }
}

// ---- The batch. -------------------------------------------------------------------------------

enum Channel { ToOut, ToErr, ToProps, Channels };

// How many documents may be begun past the one being written. A slow document at the head
// must not stall the others: while a large one is read, hundreds of small ones finish. Each
// may hold a temporary file for each stream, so the descriptors bound it too.
size_t WindowFor(int jobs) {
  size_t window = std::clamp<size_t>(32 * size_t(jobs), 64, 4096);
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    window = std::min(window, std::max<size_t>(files.rlim_cur, 128) / Channels - 32);
  return window;
}

// One document in flight. Slot i % Window serves document i; it is handed on to document
// i + Window when document i has been written whole.
struct Slot {
  std::mutex Lock;  // Done, the spools, and whether the document holds the turn
  size_t Index = 0;
  bool Done = false;
  Spool Spools[Channels];
  std::string Closing;  // its last lines for standard error: info and failure
  bool Failed = false;
  bool StreamLost = false;  // a shared stream failed under it; the batch reports that
  std::string WriteError;   // why the text could not be kept or written
  bool TextBegun = false;   // --jsonl: the record is open up to its text
  bool PropsBegun = false;  // the "# FILE" line before the properties is written
  std::string Scratch;

  void Reset(size_t index) {
    Index = index;
    Done = false;
    for (Spool& s : Spools) s.Clear();
    Closing.clear();
    Failed = StreamLost = TextBegun = PropsBegun = false;
    WriteError.clear();
    if (Scratch.capacity() > (256 << 10)) std::string().swap(Scratch);
  }
};

class Batch;

// What one thread keeps from one document to the next.
struct Worker {
  Batch* Owner = nullptr;   // the batch it runs documents of
  Slot* Current = nullptr;  // the document being read: its slot
  std::string Path;         // and its path
  DirCache TextDir, XmpDir;
  OutFile Text;
  bool TextFailed = false;
};

class Batch {
 public:
  Batch(const CommandOptions& o, const XmlTextModule* m, Stream& out, Stream& err, Stream* props)
      : Options(o), Module(m), Window(WindowFor(o.Jobs)), Slots(Window) {
    Streams[ToOut] = &out;
    Streams[ToErr] = &err;
    Streams[ToProps] = props ? props : &err;
    PropsToErr = !props;
    for (size_t i = 0; i < Window; ++i) Slots[i].Reset(i);
  }
  const CommandOptions& Options;
  const XmlTextModule* Module;
  OutputTree TextTree, XmpTree;
  Progress Prog;

  // Runs documents until none is left; any number of threads at once.
  void Work() {
    Worker w;
    w.Owner = this;
    for (;;) {
      if (Abort.load()) return;
      size_t i = Next.fetch_add(1);
      if (i >= Options.Files.size()) return;
      if (!WaitForRoom(i)) return;
      w.Current = &Slots[i % Window];
      w.Path = Options.Files[i];
      RunDocument(w);
      bool holds;
      {
        std::lock_guard<std::mutex> hold(w.Current->Lock);
        w.Current->Done = true;
        holds = Head.load() == i;
      }
      if (holds) Complete(i);
    }
  }

  // Bytes of the running document for a shared stream: written now if it holds the turn, else
  // kept until it does. False when they cannot be.
  bool Put(Slot& s, Channel c, const char* data, size_t size) {
    if (c == ToProps && PropsToErr) c = ToErr;
    std::lock_guard<std::mutex> hold(s.Lock);
    if (Head.load() == s.Index) {
      // Standard error failing is no document's failure: nothing could report it.
      if (Streams[c]->Write(data, size) || c == ToErr) return true;
      s.StreamLost = true;
      return false;
    }
    std::string why;
    if (s.Spools[c].Write(data, size, why)) return true;
    if (s.WriteError.empty()) s.WriteError = why;
    return false;
  }
  bool Put(Slot& s, Channel c, const std::string& bytes) {
    return Put(s, c, bytes.data(), bytes.size());
  }

  // After the last document: the streams' last bytes, and whether all went well.
  bool Finish() {
    Prog.Clear();
    Streams[ToOut]->Flush();
    if (!PropsToErr) Streams[ToProps]->Close();
    ReportStreams();
    Streams[ToErr]->Flush();
    return !AnyFailed.load();
  }

 private:
  std::atomic<size_t> Next{0};
  std::atomic<size_t> Head{0};  // the document that holds the turn: its bytes go out directly
  std::atomic<bool> Abort{false};
  std::atomic<bool> AnyFailed{false};
  std::atomic<int> Waiting{0};
  std::mutex WaitLock;
  std::condition_variable Moved;
  bool PropsToErr = false;
  bool Reported[Channels] = {};
  Stream* Streams[Channels] = {};
  const size_t Window;
  std::vector<Slot> Slots;

  void RunDocument(Worker& w);

  // A document begins only within Window of the one being written: its slot is free then.
  bool WaitForRoom(size_t i) {
    if (i < Head.load() + Window) return true;
    std::unique_lock<std::mutex> hold(WaitLock);
    ++Waiting;
    Moved.wait(hold, [&] { return i < Head.load() + Window || Abort.load(); });
    --Waiting;
    return !Abort.load();
  }
  void Wake() {
    if (Waiting.load() == 0) return;
    std::lock_guard<std::mutex> hold(WaitLock);
    Moved.notify_all();
  }

  // A failed output stream is reported once and ends the batch: nothing more could be written.
  void ReportStreams() {
    for (Channel c : {ToOut, ToProps}) {
      if (Reported[c] || !Streams[c]->Error() || (c == ToProps && PropsToErr)) continue;
      Reported[c] = true;
      std::string line =
          "xmltext: " + Streams[c]->Label() + ": " + strerror(Streams[c]->Error()) + "\n";
      Streams[ToErr]->Write(line);
      AnyFailed = true;
      Abort = true;
      Wake();
    }
  }

  // Document i, which holds the turn, is done: its last lines go out, and the turn passes on
  // to the next document, with what that one has kept so far.
  void Complete(size_t i) {
    const size_t n = Options.Files.size();
    for (;;) {
      Slot& s = Slots[i % Window];
      Streams[ToErr]->Write(s.Closing);
      if (s.Failed) AnyFailed = true;
      ReportStreams();
      Streams[ToErr]->Flush();
      Prog.Show(i + 1);
      s.Reset(i + Window);
      if (++i >= n) {
        Head.store(i);
        Wake();
        return;
      }
      Slot& t = Slots[i % Window];
      bool done;
      {
        std::lock_guard<std::mutex> hold(t.Lock);
        for (Channel c : {ToOut, ToErr, ToProps}) {
          std::string why;
          if (!t.Spools[c].CopyTo(*Streams[c], why) && !why.empty()) {
            Streams[ToErr]->Write("xmltext: " + Shown(Options.Files[i]) + ": " + why + "\n");
            AnyFailed = true;
          }
          t.Spools[c].Clear();
        }
        Head.store(i);
        done = t.Done;
      }
      Wake();
      if (!done) return;
    }
  }
};

// ---- One document. ------------------------------------------------------------------------------

void Message(Worker& w, const std::string& line) { w.Owner->Put(*w.Current, ToErr, line + "\n"); }

void Fail(Worker& w, const std::string& cause) {
  w.Current->Closing += "xmltext: " + Shown(w.Path) + ": " + cause + "\n";
  w.Current->Failed = true;
}

// --jsonl: the record up to the opening quote of its text.
void BeginRecord(Worker& w, std::string& out) {
  out += "{\"path\":\"";
  bool utf8 = AppendJson(out, w.Path.data(), w.Path.size());
  out += '"';
  if (!utf8) {
    out += ",\"path_base64\":\"";
    out += Base64(w.Path);
    out += '"';
  }
}

int32_t OnText(void* user, const char* utf8, uint32_t size) {
  Worker& w = *static_cast<Worker*>(user);
  Slot& s = *w.Current;
  const CommandOptions& o = w.Owner->Options;
  if (o.Jsonl) {
    s.Scratch.clear();
    if (!s.TextBegun) {
      BeginRecord(w, s.Scratch);
      s.Scratch += ",\"text\":\"";
      s.TextBegun = true;
    }
    AppendJson(s.Scratch, utf8, size);
    return w.Owner->Put(s, ToOut, s.Scratch) ? 0 : 1;
  }
  if (o.OutDir.empty()) return w.Owner->Put(s, ToOut, utf8, size) ? 0 : 1;
  if (w.TextFailed) return 1;
  std::string why;
  bool ok = (w.Text.IsOpen() ||
             w.Text.Begin(w.Owner->TextTree, w.TextDir, MirroredName(w.Path) + ".txt", why)) &&
            w.Text.Write(utf8, size, why);
  if (ok) return 0;
  w.TextFailed = true;
  s.WriteError = why;
  return 1;
}

int32_t OnPacket(void* user, uint32_t id, uint64_t offset, const char* bytes, uint32_t size) {
  Worker& w = *static_cast<Worker*>(user);
  Message(w, "xmp: " + Shown(w.Path) + ": object " + std::to_string(id) + " at " +
                 std::to_string(offset) + " length " + std::to_string(size));
  if (w.Owner->Options.XmpDir.empty()) return 0;
  std::string rel = MirroredName(w.Path) + "." + std::to_string(id) + ".xmp", why;
  OutFile f;
  if (!f.Begin(w.Owner->XmpTree, w.XmpDir, rel, why) || !f.Write(bytes, size, why) ||
      !f.Commit(why))
    Fail(w, why);
  return 0;
}

int32_t OnProperty(void* user, const char* name, const char* value) {
  Worker& w = *static_cast<Worker*>(user);
  std::string line;
  if (w.Owner->Options.MultipleInputs && !w.Current->PropsBegun) line = "# " + Shown(w.Path) + "\n";
  w.Current->PropsBegun = true;
  line += name;
  line += ": ";
  line += value;
  line += '\n';
  return w.Owner->Put(*w.Current, ToProps, line) ? 0 : 1;
}

void OnNote(void* user, uint32_t kind, const char* line) {
  Worker& w = *static_cast<Worker*>(user);
  if (kind == XmlTextNoteXmp)
    Message(w, "xmp: " + Shown(w.Path) + ": " + line);
  else if (w.Owner->Options.Info)
    Message(w, "info: " + Shown(w.Path) + ": " + line);
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Copies from's bytes from offset at to its end into to.
bool CopyRest(int from, off_t at, int to, std::string& why) {
  for (;;) {
    ssize_t n = copy_file_range(from, &at, to, nullptr, size_t(1) << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    why = std::string("cannot copy it to a temporary file: ") + strerror(errno);
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t got = pread(from, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = strerror(errno);
      return false;
    }
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buf + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        why = std::string("cannot copy it to a temporary file: ") + strerror(put < 0 ? errno : EIO);
        return false;
      }
      done += put;
    }
    at += got;
  }
}

// Standard input on a regular file is read from where its offset stands: a shell's "read"
// or a program before this one may have taken the first bytes. The rest is copied aside,
// since libxmltext reads a regular descriptor from its start.
int32_t ExtractStdin(const XmlTextModule* module, const XmlTextOptions* options,
                     const XmlTextSink* sink, XmlTextResult* r) {
  struct stat st;
  off_t at = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? lseek(STDIN_FILENO, 0, SEEK_CUR)
                                                                  : off_t(0);
  if (at <= 0) return XmlTextExtractFd(module, STDIN_FILENO, options, sink, r);
  std::string why;
  int copy = xmltext::NewUnlinkedFile("xmltext");
  if (copy < 0)
    why = std::string("cannot make a temporary file to copy it to: ") + strerror(errno);
  else if (CopyRest(STDIN_FILENO, at, copy, why))
    r->Code = XmlTextExtractFd(module, copy, options, sink, r);
  if (copy >= 0) close(copy);
  if (!why.empty()) {
    r->Code = XmlTextErrorInput;
    snprintf(r->Message, sizeof r->Message, "%s", why.c_str());
  }
  return r->Code;
}

void Batch::RunDocument(Worker& w) {
  Slot& s = *w.Current;
  XmlTextSink sink{};
  sink.User = &w;
  sink.Text = OnText;
  sink.Packet = OnPacket;
  sink.Property = OnProperty;
  sink.Note = OnNote;
  w.TextFailed = false;
  XmlTextResult r{};
  if (w.Path == "-")
    ExtractStdin(Module, &Options.Run, &sink, &r);
  else
    XmlTextExtractPath(Module, w.Path.c_str(), &Options.Run, &sink, &r);
  // The section announces the set; a document read whole may still have announced none.
  bool opened = r.CharSet != 0 || r.Code == XmlTextOk;
  if (Options.Info && opened) {
    std::string line = "info: " + Shown(w.Path) + ": ";
    if (!r.CharSet)
      line += "no character set announced";
    else
      line += std::string("character set ") + (r.CharSetName[0] ? r.CharSetName : "unknown") +
              " (" + Hex(r.CharSet) + ")";
    if (r.CharSet == UnicodeCharSet && r.ReadAs != XmlTextReadAsCharSet)
      line += std::string(", read as ") +
              (r.ReadAs == XmlTextReadAsTable ? "a table into Unicode" : r.ReadAsName);
    s.Closing += line + "\n";
    s.Closing += "info: " + Shown(w.Path) + ": " + Shown(r.Reading) + "\n";
  }
  // A sink that stopped the extraction did so for a write failure: named by the output, or
  // reported once for the batch when a shared stream failed. cause is shown as it stands,
  // raw goes into a JSON record.
  std::string cause, raw;
  if (r.Code == XmlTextErrorStopped && s.StreamLost) {
  } else if (r.Code != XmlTextOk && (r.Code != XmlTextErrorStopped || s.WriteError.empty())) {
    raw = r.Message;
    cause = Shown(raw);
  } else if (!s.WriteError.empty()) {
    cause = raw = s.WriteError;
  }

  if (!Options.OutDir.empty() && !w.TextFailed) {
    std::string why;
    if (!w.Text.IsOpen() && r.Code == XmlTextOk)  // read whole with no text: an empty file
      w.Text.Begin(TextTree, w.TextDir, MirroredName(w.Path) + ".txt", why);
    if (w.Text.IsOpen() && !w.Text.Commit(why)) w.TextFailed = true;
    if (!why.empty() && cause.empty()) cause = raw = why;
  }
  w.Text.Abandon();

  if (Options.Jsonl && !s.StreamLost) {
    std::string& rec = s.Scratch;
    rec.clear();
    if (!s.TextBegun) {
      BeginRecord(w, rec);
      if (opened) rec += ",\"text\":\"";
    }
    if (s.TextBegun || opened) rec += '"';
    if (opened) {
      AppendJsonField(rec, "charset", r.CharSetName);
      AppendJsonField(rec, "encoding", r.ReadAsName);
      AppendJsonField(rec, "label", r.Label);
      rec += ",\"size\":" + std::to_string(r.Size);
    }
    if (!cause.empty()) AppendJsonField(rec, "error", raw);
    rec += "}\n";
    Put(s, ToOut, rec);
  }
  if (!cause.empty()) Fail(w, cause);
}

// Descriptors 0, 1 and 2 closed at start would be taken by the first files opened, and one
// document's text would then land in a temporary file or another document. Each is held by
// /dev/null opened the wrong way round, so that using it fails as using a closed one does.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (held >= 0 && held != fd) close(held);
    }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardDescriptors();
  CommandOptions o = ParseOptions(argc, argv);

  OutputTree textTree, xmpTree;
  textTree.Dir = o.OutDir;
  xmpTree.Dir = o.XmpDir;
  if (!o.OutDir.empty()) RefuseCollisions(o, "-o", textTree, ".txt", false);
  if (!o.XmpDir.empty()) RefuseCollisions(o, "--xmp-dir", xmpTree, "", true);

  XmlTextModule* module = nullptr;
  XmlTextResult loaded{};
  if (XmlTextLoad(o.ModulePath.empty() ? nullptr : o.ModulePath.c_str(), &module, &loaded) !=
      XmlTextOk) {
    fprintf(stderr, "xmltext: %s\n", Shown(loaded.Message).c_str());
    return 1;
  }
  std::unique_ptr<XmlTextModule, void (*)(XmlTextModule*)> unload(module, XmlTextUnload);
  Stream out(STDOUT_FILENO, "standard output", 256 << 10);
  Stream err(STDERR_FILENO, "standard error", 64 << 10);
  if (o.Info) {
    std::string text(XmlTextDescribe(module, nullptr, 0) + 1, '\0');
    XmlTextDescribe(module, text.data(), uint32_t(text.size()));
    text.pop_back();
    // The module answers VwGetInfo's date and time with one stamp for every build.
    size_t built = text.find("\nbuilt: ");
    if (built != std::string::npos && (built = text.find('\n', built + 1)) != std::string::npos)
      text.insert(built, " (the module's fixed identification stamp, the same in every build)");
    err.Write("version: " + std::string(XmlTextVersion()) + "\n" + text);
    err.Flush();
  }

  for (auto [tree, option] : {std::pair{&textTree, "-o"}, std::pair{&xmpTree, "--xmp-dir"}}) {
    std::string why;
    if (!tree->Dir.empty() && !OpenTree(*tree, why)) {
      fprintf(stderr, "xmltext: %s %s: %s\n", option, Shown(tree->Dir).c_str(), why.c_str());
      return 1;
    }
  }
  std::unique_ptr<Stream> props;
  if (!o.XmpOut.empty()) {
    int fd = open(o.XmpOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      fprintf(stderr, "xmltext: %s: %s\n", Shown(o.XmpOut).c_str(), strerror(errno));
      return 1;
    }
    props = std::make_unique<Stream>(fd, Shown(o.XmpOut), 64 << 10);
  }

  size_t n = o.Files.size();
  o.Jobs = int(std::min<size_t>(size_t(std::max(o.Jobs, 1)), std::max<size_t>(n, 1)));
  Batch batch(o, module, out, err, props.get());
  batch.TextTree = textTree;
  batch.XmpTree = xmpTree;
  // Not over text going to the same terminal: the line would land inside it.
  batch.Prog.On = isatty(STDERR_FILENO) && n >= 10 && (!o.OutDir.empty() || !isatty(STDOUT_FILENO));
  batch.Prog.Total = n;
  err.ClearsFirst = &batch.Prog;

  std::vector<std::thread> workers;
  for (int t = 1; t < o.Jobs; ++t) workers.emplace_back([&] { batch.Work(); });
  batch.Work();
  for (std::thread& t : workers) t.join();
  return batch.Finish() ? 0 : 1;
}
