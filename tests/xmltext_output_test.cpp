// SPDX-License-Identifier: MIT
// Where xmltext writes: the mirrored tree of -o and --xmp-dir and what it refuses, symbolic
// links below the output directory, write failures with their causes, the order of parallel
// output, standard input at an offset, and file names that would break a message line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "xmltext_run.h"

namespace {

using namespace xmltexttest;
using harness::ReadFile;

// Every file and link below root, as paths relative to it ("a/x.txt", "link -> target").
std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      names.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (!it->is_directory())
      names.insert(rel);
  }
  return names;
}

// The packet of --xmp tests: one common property, dc:format, with this value.
std::string Packet(const std::string& format) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
         "<dc:format>" +
         format + "</dc:format></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// ---- -o and --xmp-dir: the mirrored tree. ----------------------------------------------------

// Each input's path, made relative, gives its place below DIR: "/" and "." components and
// leading ".." go, "x/.." folds, "-" is "stdin". DIR and its missing parents are made; an
// earlier output is replaced.
TEST(XmlTextOutput, OutputDirectoryMirrorsEachInputsPath) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  fs::path work = tmp.Path / "work";
  for (const char* dir : {"a", "b", "c", "abs"})
    fs::create_directories(work / dir);
  WriteFile(work / "a" / "x.xml", "<a>a/x</a>");
  WriteFile(work / "b" / "x.xml", "<a>b/x</a>");
  WriteFile(work / "c" / "y.xml", "<a>c/y</a>");
  WriteFile(work / "z.xml", "<a>z</a>");
  WriteFile(work / "abs" / "q.xml", "<a>q</a>");
  std::string abs = (work / "abs" / "q.xml").string();
  struct MirrorCase {
    std::string Input;
    std::string Output;  // below DIR
  };
  const MirrorCase cases[] = {
      {"a/x.xml", "a/x.xml.txt"},
      {"b/x.xml", "b/x.xml.txt"},
      {"./c//y.xml", "c/y.xml.txt"},
      {"a/../z.xml", "z.xml.txt"},
      {"../work/a/x.xml", "work/a/x.xml.txt"},
      {abs, abs.substr(1) + ".txt"},
      {"-", "stdin.txt"},
  };
  std::string stdinDoc = "<a>from standard input</a>";
  Start s;
  s.Cwd = work.string();
  s.PipeBytes = &stdinDoc;
  s.Args = {"-j", "3", "-o", "new/out"};
  std::set<std::string> want;
  for (const MirrorCase& c : cases) {
    s.Args.push_back(c.Input);
    want.insert(c.Output);
  }
  Ran ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 0) << ran.Err;
  EXPECT_EQ(ran.Err, "");
  EXPECT_EQ(TreeOf(work / "new" / "out"), want);
  EXPECT_EQ(ReadFile(work / "new/out/a/x.xml.txt"), "a/x\n");
  EXPECT_EQ(ReadFile(work / "new/out/b/x.xml.txt"), "b/x\n");
  EXPECT_EQ(ReadFile(work / "new/out/z.xml.txt"), "z\n");
  EXPECT_EQ(ReadFile(work / "new/out/stdin.txt"), "from standard input\n");
  EXPECT_EQ(ReadFile(work / "new/out" / (abs.substr(1) + ".txt")), "q\n");

  WriteFile(work / "new" / "out" / "z.xml.txt", "a longer output of an earlier run\n");
  ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 0) << ran.Err;
  EXPECT_EQ(ReadFile(work / "new/out/z.xml.txt"), "z\n");

  // The packets of --xmp-dir go to the same places, below a directory of their own.
  WriteFile(work / "a" / "p.xml", "<a>" + Packet("p") + "</a>");
  s.Args = {"--xmp=object", "--xmp-dir", "new/xmp", "a/p.xml", "../work/a/p.xml"};
  ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 0) << ran.Err;
  EXPECT_EQ(TreeOf(work / "new" / "xmp"),
            (std::set<std::string>{"a/p.xml.1.xmp", "work/a/p.xml.1.xmp"}));
  EXPECT_EQ(ReadFile(work / "new/xmp/a/p.xml.1.xmp"), Packet("p"));
}

// Two inputs that would write one file, or a file where another needs a directory, are refused
// before anything is read or made.
TEST(XmlTextOutput, InputsThatWouldWriteTheSameFileAreRefused) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  fs::create_directories(tmp.Path / "a");
  fs::create_directories(tmp.Path / "x.xml.txt");
  WriteFile(tmp.Path / "a" / "x.xml", "<a/>");
  WriteFile(tmp.Path / "x.xml", "<a/>");
  WriteFile(tmp.Path / "stdin", "<a/>");
  WriteFile(tmp.Path / "x.xml.txt" / "y.xml", "<a/>");
  struct RefuseCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const RefuseCase cases[] = {
      {{"-o", "out", "a/x.xml", "./a/x.xml"},
       "-o out: a/x.xml and ./a/x.xml would both be written to out/a/x.xml.txt"},
      {{"-o", "out", "x.xml", "a/../x.xml"},
       "-o out: x.xml and a/../x.xml would both be written to out/x.xml.txt"},
      {{"-o", "out", "../" + tmp.Path.filename().string() + "/x.xml",
        tmp.Path.filename().string() + "/x.xml"},
       "-o out: ../" + tmp.Path.filename().string() + "/x.xml and " + tmp.Path.filename().string() +
           "/x.xml would both be written to out/" + tmp.Path.filename().string() + "/x.xml.txt"},
      {{"-o", "out", "stdin", "-"}, "-o out: stdin and - would both be written to out/stdin.txt"},
      {{"-o", "out", "x.xml", "x.xml.txt/y.xml"},
       "-o out: out/x.xml.txt would be the text of x.xml and a directory for x.xml.txt/y.xml"},
      {{"--xmp=object", "--xmp-dir", "out", "a/x.xml", "a//x.xml"},
       "--xmp-dir out: the packets of a/x.xml and a//x.xml would both be written to "
       "out/a/x.xml.ID.xmp"},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.Message);
    Start s;
    s.Cwd = tmp.Path.string();
    s.Args = c.Args;
    Ran ran = RunXmlText(s);
    EXPECT_EQ(ran.Status, 2);
    EXPECT_EQ(ran.Err, "xmltext: " + c.Message + " (try --help)\n");
    EXPECT_EQ(ran.Out, "");
    EXPECT_FALSE(fs::exists(tmp.Path / "out")) << "nothing is made";
  }
}

// A link at an output name is replaced, not followed, and so is a second hard link of another
// file or a FIFO; a link where a directory below DIR would be is refused. DIR itself is the
// user's to choose and may be a link.
TEST(XmlTextOutput, SymbolicLinksBelowTheOutputDirectoryAreNotFollowed) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  fs::path work = tmp.Path / "work";
  fs::create_directories(work / "a");
  fs::create_directories(tmp.Path / "out");
  fs::create_directories(tmp.Path / "elsewhere");
  WriteFile(tmp.Path / "victim", "keep");
  WriteFile(work / "x.xml",
            "<a>x<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><p/><?xpacket end='w'?></a>");
  WriteFile(work / "a" / "y.xml", "<a>y</a>");
  WriteFile(work / "h.xml", "<a>h</a>");
  WriteFile(work / "f.xml", "<a>f</a>");
  WriteFile(tmp.Path / "victim2", "keep");
  fs::create_hard_link(tmp.Path / "victim2", tmp.Path / "out" / "h.xml.txt");
  ASSERT_EQ(mkfifo((tmp.Path / "out" / "f.xml.txt").c_str(), 0600), 0);
  fs::create_directory_symlink("out", tmp.Path / "outlink");
  fs::create_symlink("../victim", tmp.Path / "out" / "x.xml.txt");
  fs::create_directory_symlink("../elsewhere", tmp.Path / "out" / "a");
  fs::create_symlink("../victim", tmp.Path / "out" / "x.xml.1.xmp");

  Start s;
  s.Cwd = work.string();
  s.Args = {"-o", "../outlink", "x.xml", "a/y.xml", "h.xml", "f.xml"};
  Ran ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 1);
  EXPECT_EQ(ran.Err,
            "xmltext: a/y.xml: cannot write ../outlink/a/y.xml.txt: ../outlink/a is a symbolic "
            "link, not followed\n");
  EXPECT_EQ(ReadFile(tmp.Path / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp.Path / "out" / "x.xml.txt"));
  EXPECT_EQ(ReadFile(tmp.Path / "out" / "x.xml.txt"), "x\n");
  EXPECT_EQ(ReadFile(tmp.Path / "victim2"), "keep");
  EXPECT_EQ(ReadFile(tmp.Path / "out" / "h.xml.txt"), "h\n");
  EXPECT_EQ(ReadFile(tmp.Path / "out" / "f.xml.txt"), "f\n");
  EXPECT_TRUE(fs::is_empty(tmp.Path / "elsewhere"));

  s.Args = {"--xmp=object", "--xmp-dir", "../outlink", "x.xml"};
  ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 0) << ran.Err;
  EXPECT_EQ(ReadFile(tmp.Path / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp.Path / "out" / "x.xml.1.xmp"));
  EXPECT_EQ(ReadFile(tmp.Path / "out" / "x.xml.1.xmp"),
            "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><p/><?xpacket end='w'?>");
  s.Args = {"--xmp=object", "--xmp-dir", "../outlink", "a/y.xml"};
  WriteFile(work / "a" / "y.xml", ReadFile(work / "x.xml"));
  ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 1);
  EXPECT_NE(ran.Err.find("xmltext: a/y.xml: cannot write ../outlink/a/y.xml.1.xmp: ../outlink/a "
                         "is a symbolic link, not followed\n"),
            std::string::npos)
      << ran.Err;
  EXPECT_TRUE(fs::is_empty(tmp.Path / "elsewhere"));
  EXPECT_EQ(TreeOf(tmp.Path / "out"),
            (std::set<std::string>{"a -> ../elsewhere", "x.xml.txt", "x.xml.1.xmp", "h.xml.txt",
                                   "f.xml.txt"}))
      << "no temporary file is left";
}

// "cannot write" says why; a failed document leaves no file, and the others are still written.
TEST(XmlTextOutput, WriteFailuresNameTheirCause) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  std::string longName(251, 'n');  // + ".xml.txt": past the 255 bytes of a file name
  longName += ".xml";
  WriteFile(tmp.Path / longName, "<a/>");
  WriteFile(tmp.Path / "ok.xml", "<a>ok</a>");
  WriteFile(tmp.Path / "file", "");
  fs::create_directories(tmp.Path / "sub");
  WriteFile(tmp.Path / "sub" / "x.xml", "<a/>");
  struct CauseCase {
    std::vector<std::string> Args;
    std::string Err;
  };
  std::vector<CauseCase> cases = {
      {{"-o", "out", longName, "ok.xml"},
       "xmltext: " + longName + ": cannot write out/" + longName + ".txt: File name too long\n"},
      {{"-o", "file", "ok.xml"}, "xmltext: -o file: not a directory\n"},
      {{"-o", "out", "sub/x.xml", "ok.xml"},
       "xmltext: sub/x.xml: cannot write out/sub/x.xml.txt: out/sub: Not a directory\n"},
  };
  if (geteuid() != 0) {  // root writes whatever the mode says
    fs::create_directories(tmp.Path / "locked");
    chmod((tmp.Path / "locked").c_str(), 0500);
    cases.push_back({{"-o", "locked", "ok.xml"},
                     "xmltext: ok.xml: cannot write locked/ok.xml.txt: Permission denied\n"});
  }
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.Err);
    if (c.Args[1] == "out") {
      fs::remove_all(tmp.Path / "out");
      fs::create_directories(tmp.Path / "out");
      WriteFile(tmp.Path / "out" / "sub", "");
    }
    Start s;
    s.Cwd = tmp.Path.string();
    s.Args = c.Args;
    Ran ran = RunXmlText(s);
    EXPECT_EQ(ran.Status, 1);
    EXPECT_EQ(ran.Err, c.Err);
    if (c.Args[1] == "out") {
      EXPECT_EQ(ReadFile(tmp.Path / "out" / "ok.xml.txt"), "ok\n");
    }
  }
}

// ---- Standard output. -----------------------------------------------------------------------

// A failure that shows only when the last bytes go out is still named; a closed standard
// output is a failure, and no temporary file takes its place.
TEST(XmlTextOutput, StandardOutputFailuresAreNamed) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  std::vector<std::string> docs;
  for (int i = 0; i < 4; ++i) {
    fs::path doc = tmp.Path / ("doc" + std::to_string(i) + ".xml");
    WriteFile(doc, "<a>" + std::string(size_t(i) * 700000 + 1, char('a' + i)) + "</a>");
    docs.push_back(doc.string());
  }
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    Start full;
    full.Args = {"-j", jobs, docs[0]};
    full.StdoutPath = "/dev/full";
    Ran ran = RunXmlText(full);
    EXPECT_EQ(ran.Status, 1);
    EXPECT_EQ(ran.Err, "xmltext: standard output: No space left on device\n");

    Start closed;
    closed.Args = {"-j", jobs};
    closed.Args.insert(closed.Args.end(), docs.begin(), docs.end());
    closed.CloseStdout = true;
    ran = RunXmlText(closed);
    EXPECT_EQ(ran.Status, 1);
    EXPECT_EQ(ran.Err, "xmltext: standard output: Bad file descriptor\n");
  }
}

// With -j, what each document writes to standard error comes in the order of the inputs, as
// without it; XMP property lines too, streamed as the packets come.
TEST(XmlTextOutput, ParallelMessagesAndPropertiesKeepTheOrderOfTheInputs) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  std::vector<std::string> args = {"--info", "--xmp=props"};
  for (int i = 0; i < 24; ++i) {
    fs::path doc = tmp.Path / ("doc" + std::to_string(i) + ".xml");
    std::string text(size_t(i % 5) * 300000, 'x');
    if (i % 7 == 3)
      doc = tmp.Path / ("missing" + std::to_string(i) + ".xml");
    else
      WriteFile(doc, "<a>" + text + Packet("doc " + std::to_string(i)) + "</a>");
    args.push_back(doc.string());
  }
  Ran serial = RunXmlText(args);
  EXPECT_EQ(serial.Status, 1);
  EXPECT_NE(serial.Err.find("# " + args[2] + "\ndc:format: doc 0\n"), std::string::npos)
      << serial.Err;
  fs::path serialProps = tmp.Path / "serial.props";
  std::vector<std::string> toFile = {"--xmp-out", serialProps.string()};
  toFile.insert(toFile.end(), args.begin() + 1, args.end());
  EXPECT_EQ(RunXmlText(toFile).Status, 1);
  for (const char* jobs : {"2", "5"}) {
    SCOPED_TRACE(jobs);
    std::vector<std::string> parallel = {"-j", jobs};
    parallel.insert(parallel.end(), args.begin(), args.end());
    Ran ran = RunXmlText(parallel);
    EXPECT_EQ(ran.Status, 1);
    EXPECT_TRUE(ran.Out == serial.Out) << FirstDifference(ran.Out, serial.Out);
    EXPECT_EQ(ran.Err, serial.Err);

    fs::path props = tmp.Path / (jobs + std::string(".props"));
    parallel = {"-j", jobs, "--xmp-out", props.string()};
    parallel.insert(parallel.end(), args.begin() + 1, args.end());
    EXPECT_EQ(RunXmlText(parallel).Status, 1);
    EXPECT_EQ(ReadFile(props), ReadFile(serialProps));
  }
  EXPECT_NE(ReadFile(serialProps).find("# " + args[2] + "\ndc:format: doc 0\n"), std::string::npos);
}

// Property lines go out as each packet is read, not when the document ends: a packet that
// cannot be parsed is noted between the lines of the packets around it.
TEST(XmlTextOutput, PropertyLinesStreamAsThePacketsCome) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  fs::path doc = tmp.Path / "p.xml";
  WriteFile(doc, "<a>" + Packet("one") +
                     "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:a></x:b>"
                     "<?xpacket end='w'?>" +
                     Packet("three") + "</a>");
  Ran ran = RunXmlText({"--xmp=props", doc.string()});
  EXPECT_EQ(ran.Status, 0);
  EXPECT_EQ(ran.Err, "dc:format: one\nxmp: " + doc.string() +
                         ": packet 2 is not well-formed XML: line 1: unbound prefix\n"
                         "dc:format: three\n");
}

// ---- Inputs. --------------------------------------------------------------------------------

// "-" on a regular file reads from where the descriptor stands, as any reader of a stream does.
TEST(XmlTextOutput, StandardInputIsReadFromItsOffset) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  fs::path doc = tmp.Path / "doc.xml";
  WriteFile(doc, "skipped<a>read</a>");
  int fd = open(doc.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (off_t offset : {off_t(0), off_t(7)}) {
    SCOPED_TRACE(offset);
    lseek(fd, offset, SEEK_SET);
    Start s;
    s.Args = {"-"};
    s.StdinFd = fd;
    Ran ran = RunXmlText(s);
    EXPECT_EQ(ran.Status, 0) << ran.Err;
    EXPECT_EQ(ran.Out, offset ? "read\n" : "skippedread\n");
  }
  close(fd);
}

// A file name with a new line or another control character is written escaped, so that each
// message stays one line.
TEST(XmlTextOutput, ControlCharactersInFileNamesAreEscapedInMessages) {
  REQUIRE_XMLTEXT();
  TempDir tmp;
  WriteFile(tmp.Path / "ok\tname.xml", "<a>x</a>");
  struct EscapeCase {
    std::string Name;
    std::string Shown;
  };
  const EscapeCase cases[] = {
      {"new\nline.xml", "new\\nline.xml"},   {"tab\there.xml", "tab\\there.xml"},
      {"esc\x1b[2J.xml", "esc\\x1B[2J.xml"}, {"back\\slash.xml", "back\\\\slash.xml"},
      {"del\x7f.xml", "del\\x7F.xml"},
  };
  Start s;
  s.Cwd = tmp.Path.string();
  s.Args = {"--info"};
  std::string want;
  for (const EscapeCase& c : cases) {
    s.Args.push_back(c.Name);
    want += "xmltext: " + c.Shown + ": No such file or directory\n";
  }
  s.Args.push_back("ok\tname.xml");
  Ran ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 1);
  EXPECT_NE(ran.Err.find(want), std::string::npos) << ran.Err;
  EXPECT_NE(ran.Err.find("info: ok\\tname.xml: character set unicode"), std::string::npos)
      << ran.Err;
  EXPECT_EQ(ran.Out, "x\n");

  s.Args = {"-o", "out", "new\nline.xml", "./new\nline.xml"};
  ran = RunXmlText(s);
  EXPECT_EQ(ran.Status, 2);
  EXPECT_EQ(ran.Err,
            "xmltext: -o out: new\\nline.xml and ./new\\nline.xml would both be written to "
            "out/new\\nline.xml.txt (try --help)\n");
}

}  // namespace
