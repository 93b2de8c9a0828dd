// SPDX-License-Identifier: MIT
// The stand-in host that the other tests and the tools stand on: range objects over both kinds
// of I/O object, the fault knobs, the options, the 16-bit strings and the XMP importer, and
// all of it from several threads and across forks. A fault here would show up as a false
// module failure elsewhere, so the edges are pinned down here.
#include "libxmlhost/xmlhost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness/harness.h"

using namespace std::literals;

namespace {

constexpr std::string_view Digits = "0123456789"sv;

// Restores every process-wide knob, also when a check fails midway.
struct KnobGuard {
  ~KnobGuard() {
    xmlhost::FailAllocAfter(-1);
    xmlhost::SetLockYieldsNull(false);
    xmlhost::ResetOptions();
    xmlhost::FailRangeOpen(false);
    xmlhost::SetImportHook(nullptr);
    xmlhost::TakeImportedPackets();
  }
};

struct IoCloser {
  void operator()(HostIo* io) const { io->Close(io); }
};
using IoPtr = std::unique_ptr<HostIo, IoCloser>;

// One file per process: ctest runs the tests of this program side by side, and a file that one
// of them rewrites while another reads it would look short.
std::string FixturePath() {
  std::string path = testing::TempDir() + "xmlhost_digits." + std::to_string(getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << Digits;
  return path;
}

// Both kinds over the same bytes; every I/O check runs on each.
struct IoKind {
  const char* Name;
  HostIo* (*Make)();
};
const IoKind IoKinds[] = {
    {"memory", [] { return xmlhost::NewMemIo(Digits.data(), Digits.size()); }},
    {"file",
     [] {
       std::string path = FixturePath();
       HostIo* io = xmlhost::NewFileIo(path.c_str());
       std::remove(path.c_str());  // the open object keeps reading it
       return io;
     }},
};

// Reads to the end, 3 bytes at a time so a short last read is exercised.
std::string ReadRest(HostIo* io) {
  std::string out;
  uint8_t buf[3];
  uint32_t count = 0;
  while (io->Read(io, buf, sizeof buf, &count) == 0 && count > 0)
    out.append(reinterpret_cast<const char*>(buf), count);
  return out;
}

IoPtr OpenRange(HostIo* base, uint64_t start, uint64_t end) {
  RangeSpec spec{base, start, end};
  HostIo* out = nullptr;
  EXPECT_EQ(base->Open(&out, HostIoOpenRange, &spec, 1), 0);
  return IoPtr(out);
}

struct RangeCase {
  const char* Name;
  uint64_t Start, End;
  std::string_view Bytes;
};
const RangeCase RangeCases[] = {
    {"inside", 2, 5, "234"sv},        {"whole", 0, 10, Digits},
    {"end clamped", 8, 20, "89"sv},   {"past the end", 12, 15, ""sv},
    {"end before start", 5, 3, ""sv}, {"empty", 4, 4, ""sv},
};

TEST(XmlHostIo, RangeReadsExactlyItsBytes) {
  for (const IoKind& kind : IoKinds) {
    for (const RangeCase& c : RangeCases) {
      SCOPED_TRACE(std::string(kind.Name) + ": " + c.Name);
      IoPtr base(kind.Make());
      ASSERT_TRUE(base);
      IoPtr range = OpenRange(base.get(), c.Start, c.End);
      ASSERT_TRUE(range);
      EXPECT_EQ(xmlhost::IoSize(range.get()), c.Bytes.size());
      EXPECT_EQ(ReadRest(range.get()), c.Bytes);
      uint32_t pos = 99;
      EXPECT_EQ(range->Tell(range.get(), &pos), 0);
      EXPECT_EQ(pos, c.Bytes.size());
      ASSERT_EQ(range->Seek(range.get(), 0, 0), 0);
      EXPECT_EQ(ReadRest(range.get()), c.Bytes);
    }
  }
}

TEST(XmlHostIo, RangeAndBaseKeepTheirOwnPositions) {
  for (const IoKind& kind : IoKinds) {
    SCOPED_TRACE(kind.Name);
    IoPtr base(kind.Make());
    ASSERT_TRUE(base);
    ASSERT_EQ(base->Seek(base.get(), 0, 7), 0);
    IoPtr range = OpenRange(base.get(), 2, 8);
    ASSERT_EQ(range->Seek(range.get(), 0, 1), 0);  // relative to the range's start
    uint8_t b = 0;
    uint32_t count = 0;
    ASSERT_EQ(range->Read(range.get(), &b, 1, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(b, '3');
    EXPECT_EQ(ReadRest(base.get()), "789");
    EXPECT_EQ(ReadRest(range.get()), "4567");
    IoPtr inner = OpenRange(range.get(), 1, 3);  // relative to the outer range
    EXPECT_EQ(ReadRest(inner.get()), "34");
    base.reset();  // the data outlives the base while a range is open
    ASSERT_EQ(inner->Seek(inner.get(), 0, 0), 0);
    EXPECT_EQ(ReadRest(inner.get()), "34");
  }
}

TEST(XmlHostIo, SeeksAndQuestions) {
  for (const IoKind& kind : IoKinds) {
    SCOPED_TRACE(kind.Name);
    IoPtr io(kind.Make());
    ASSERT_TRUE(io);
    EXPECT_EQ(io->GetInfo(io.get(), HostIoInfo64Bit, nullptr), 0);
    EXPECT_NE(io->GetInfo(io.get(), 23, nullptr), 0);
    EXPECT_NE(io->Seek(io.get(), 1, 0), 0);
    EXPECT_NE(io->Seek64(io.get(), 0, -1), 0);
    EXPECT_NE(io->Seek64(io.get(), 2, 0), 0);
    ASSERT_EQ(io->Seek(io.get(), 0, 50), 0);  // past the end: reads give nothing
    uint8_t b = 0;
    uint32_t count = 7;
    EXPECT_EQ(io->Read(io.get(), &b, 1, &count), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(io->Seek64(io.get(), 0, 6), 0);
    int64_t pos64 = -1;
    EXPECT_EQ(io->Tell64(io.get(), &pos64), 0);
    EXPECT_EQ(pos64, 6);
    EXPECT_EQ(ReadRest(io.get()), "6789");
  }
}

TEST(XmlHostIo, RefusedOpensLeaveTheOutputAlone) {
  KnobGuard guard;
  IoPtr base(xmlhost::NewMemIo(Digits.data(), Digits.size()));
  HostIo stranger{};  // not one of ours: its data cannot be reached
  RangeSpec spec{base.get(), 0, 4};
  RangeSpec strangeSpec{&stranger, 0, 4};
  HostIo* const untouched = reinterpret_cast<HostIo*>(uintptr_t(0x1234));
  struct Refusal {
    const char* Name;
    uint32_t Kind;
    RangeSpec* Spec;
    bool FailKnob;
  };
  const Refusal refusals[] = {
      {"other kind", 7, &spec, false},
      {"no spec", HostIoOpenRange, nullptr, false},
      {"foreign base", HostIoOpenRange, &strangeSpec, false},
      {"knob", HostIoOpenRange, &spec, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Name);
    xmlhost::FailRangeOpen(r.FailKnob);
    HostIo* out = untouched;
    EXPECT_NE(base->Open(&out, r.Kind, r.Spec, 1), 0);
    EXPECT_EQ(out, untouched);
  }
}

TEST(XmlHostIo, FileObjectsOnlyForReadableRegularFiles) {
  EXPECT_EQ(xmlhost::NewFileIo(testing::TempDir().c_str()), nullptr);
  EXPECT_EQ(xmlhost::NewFileIo((testing::TempDir() + "xmlhost-no-such-file").c_str()), nullptr);
}

// A file object reads ahead in blocks; whatever the sizes asked for and the seeks between,
// it gives the bytes that are there, as the memory object does.
TEST(XmlHostIo, FileReadsAheadAndGivesTheBytesAtEveryPosition) {
  std::string bytes(300 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : bytes)
    c = char(random());
  std::string path = testing::TempDir() + "xmlhost_ahead." + std::to_string(getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << bytes;
  IoPtr io(xmlhost::NewFileIo(path.c_str()));
  std::remove(path.c_str());
  ASSERT_TRUE(io);
  IoPtr range = OpenRange(io.get(), 1000, 1000 + 70000);
  for (int i = 0; i < 400; ++i) {
    bool inRange = i % 2;
    HostIo* from = inRange ? range.get() : io.get();
    uint64_t size = inRange ? 70000 : bytes.size();
    uint64_t at = random() % (size + 10);
    uint32_t want = uint32_t(random() % 3 == 0 ? random() % 200000 : random() % 5000);
    SCOPED_TRACE(testing::Message() << (inRange ? "range" : "base") << " at " << at << " for "
                                    << want);
    ASSERT_EQ(from->Seek64(from, 0, int64_t(at)), 0);
    std::string got(want, '\0');
    uint32_t count = 0;
    ASSERT_EQ(from->Read(from, reinterpret_cast<uint8_t*>(got.data()), want, &count), 0);
    got.resize(count);
    std::string_view expect = std::string_view(bytes).substr(inRange ? 1000 : 0, size);
    EXPECT_TRUE(got == expect.substr(std::min<uint64_t>(at, size), want));
  }
  EXPECT_EQ(xmlhost::FaultOf(io.get()).Errno, 0);
  EXPECT_FALSE(xmlhost::FaultOf(io.get()).Shrank);
}

// The file is the input's: a read that fails and a file that shrinks are recorded against it,
// for the caller to tell the user, and reading ends where the bytes end.
TEST(XmlHostIo, FailedReadsAndShrinkingFilesAreTheInputsFault) {
  std::string path = testing::TempDir() + "xmlhost_shrink." + std::to_string(getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << std::string(200 * 1024, 'x');
  IoPtr io(xmlhost::NewFileIo(path.c_str()));
  ASSERT_TRUE(io);
  uint8_t buf[2048];
  uint32_t count = 0;
  ASSERT_EQ(io->Read(io.get(), buf, sizeof buf, &count), 0);
  ASSERT_EQ(count, sizeof buf);
  std::filesystem::resize_file(path, 100 * 1024);
  std::string rest = ReadRest(io.get());
  EXPECT_EQ(rest.size(), 100u * 1024 - sizeof buf);
  xmlhost::IoFault fault = xmlhost::FaultOf(io.get());
  EXPECT_TRUE(fault.Shrank);
  EXPECT_EQ(fault.SizeNow, 100u * 1024);
  EXPECT_EQ(fault.Errno, 0);

  int writeOnly = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writeOnly, 0);
  IoPtr unreadable(xmlhost::NewFdIo(writeOnly));
  close(writeOnly);
  ASSERT_TRUE(unreadable);
  EXPECT_NE(unreadable->Read(unreadable.get(), buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(xmlhost::FaultOf(unreadable.get()).Errno, EBADF);
  std::remove(path.c_str());
}

TEST(XmlHostNative, HandleIsNotTheAddressAndFreesAreChecked) {
  KnobGuard guard;
  int live = xmlhost::LiveNativeBlocks();
  int misuses = xmlhost::NativeMisuses();
  void* handle = SYSNativeAlloc(16);
  ASSERT_NE(handle, nullptr);
  void* block = SYSNativeLock(handle);
  ASSERT_NE(block, nullptr);
  EXPECT_NE(block, handle);
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live + 1);
  xmlhost::SetLockYieldsNull(true);
  EXPECT_EQ(SYSNativeLock(handle), nullptr);
  xmlhost::SetLockYieldsNull(false);
  SYSNativeUnlock(handle);
  SYSNativeFree(handle);
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live);
  EXPECT_EQ(xmlhost::NativeMisuses(), misuses);
  SYSNativeFree(handle);
  EXPECT_EQ(SYSNativeLock(handle), nullptr);
  EXPECT_EQ(xmlhost::NativeMisuses(), misuses + 2);
}

// Blocks live in their thread's shard; a block made on one thread is locked and freed on
// another, and a shard handed to a new thread never gives a handle out twice.
TEST(XmlHostNative, BlocksCrossThreadsAndHandlesNeverRepeat) {
  KnobGuard guard;
  int live = xmlhost::LiveNativeBlocks();
  int misuses = xmlhost::NativeMisuses();
  std::set<uintptr_t> seen;
  std::vector<void*> fromThreads;
  for (int t = 0; t < 4; ++t)  // one after the other: each takes the shard the last one left
    std::thread([&] {
      for (int i = 0; i < 3; ++i) {
        void* h = SYSNativeAlloc(8);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(h)).second) << "a handle came twice";
        EXPECT_NE(reinterpret_cast<uintptr_t>(h) >> 63, 0u) << "a handle that could be an address";
        fromThreads.push_back(h);
      }
      SYSNativeFree(fromThreads.back());
    }).join();
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live + 8);
  for (size_t i = 0; i < fromThreads.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(SYSNativeLock(fromThreads[i]), nullptr) << "freed on its own thread";
      continue;
    }
    EXPECT_NE(SYSNativeLock(fromThreads[i]), nullptr);
    SYSNativeUnlock(fromThreads[i]);
    SYSNativeFree(fromThreads[i]);
  }
  EXPECT_EQ(xmlhost::LiveNativeBlocks(), live);
  EXPECT_EQ(xmlhost::NativeMisuses(), misuses + 4);
  EXPECT_EQ(SYSNativeLock(reinterpret_cast<void*>(uintptr_t(1) << 63 | 0x3FF)), nullptr)
      << "a shard that was never made";
}

TEST(XmlHostNative, FailAllocAfterFailsExactlyOneAllocation) {
  KnobGuard guard;
  for (int n : {0, 2}) {
    SCOPED_TRACE(n);
    xmlhost::FailAllocAfter(n);
    std::string pattern;
    void* handles[4];
    for (void*& h : handles) {
      h = SYSNativeAlloc(8);
      pattern += h ? 'y' : 'n';
    }
    EXPECT_EQ(pattern, n == 0 ? "nyyy" : "yyny");
    for (void* h : handles)
      if (h)
        SYSNativeFree(h);
  }
}

TEST(XmlHostOptions, BufferSizeOnlyWhenSetAndRoomy) {
  KnobGuard guard;
  struct OptionCase {
    const char* Name;
    bool Set, Fails;
    uint32_t Id, Size;
    bool Answers;
  };
  const OptionCase cases[] = {
      {"unset", false, false, OptionBufferKb, 16, false},
      {"set", true, false, OptionBufferKb, 16, true},
      {"exact room", true, false, OptionBufferKb, 4, true},
      {"too little room", true, false, OptionBufferKb, 3, false},
      {"other id", true, false, 111, 16, false},
      {"failing", true, true, OptionBufferKb, 16, false},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    xmlhost::ResetOptions();
    if (c.Set)
      xmlhost::SetBufferKb(4);
    xmlhost::SetOptionFails(c.Fails);
    uint32_t value[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    uint32_t size = c.Size;
    int32_t rc = UTGetGlobalOption(c.Id, value, &size);
    EXPECT_EQ(rc == 0, c.Answers);
    EXPECT_EQ(value[0], c.Answers ? 4u : 0xEEEEEEEEu);
    EXPECT_EQ(value[1], 0xEEEEEEEEu);
    EXPECT_EQ(size, c.Answers ? 4u : c.Size);
  }
}

int Sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(XmlHostStrings, CopyZeroExtendsAndComparesUnsigned) {
  uint16_t dst[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  UTwsstrcpy(dst, "a\xE9");
  EXPECT_EQ(dst[0], u'a');
  EXPECT_EQ(dst[1], 0x00E9);  // not sign-extended
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 0xEEEE);

  struct CompareCase {
    std::u16string_view A, B;
    uint32_t N;
    int Full, Bounded;  // signs of _UTwstrcmp and of _UTwstrncmp over N
  };
  const CompareCase cases[] = {
      {u"abc", u"abc", 3, 0, 0},
      {u"abc", u"abd", 2, -1, 0},
      {u"ab", u"abc", 3, -1, -1},
      {u"abc", u"ab", 2, 1, 0},
      {u"\xFFFF", u"a", 1, 1, 1},  // the end-of-data unit sorts above
                                   // text
      {u"a", u"b", 0, -1, 0},
  };
  for (const CompareCase& c : cases) {
    std::u16string a(c.A), b(c.B);
    const auto* pa = reinterpret_cast<const uint16_t*>(a.c_str());
    const auto* pb = reinterpret_cast<const uint16_t*>(b.c_str());
    EXPECT_EQ(Sign(_UTwstrcmp(pa, pb)), c.Full);
    EXPECT_EQ(Sign(_UTwstrncmp(pa, pb, c.N)), c.Bounded);
  }
}

TEST(XmlHostImporter, ReadsTheWholeObjectAndKeepsTheArguments) {
  KnobGuard guard;
  xmlhost::TakeImportedPackets();
  IoPtr base(xmlhost::NewMemIo(Digits.data(), Digits.size()));
  IoPtr range = OpenRange(base.get(), 1, 9);
  ASSERT_EQ(range->Seek(range.get(), 0, 5), 0);  // the importer starts from 0 regardless
  std::string hooked;
  xmlhost::SetImportHook([&](const std::string& bytes, void*, void* user1, void*) {
    hooked = bytes + "/" + static_cast<const char*>(user1);
  });
  int routines = 0;
  char user1[] = "u1";
  EXPECT_EQ(XMPSPutDocPropsImp(range.get(), &routines, user1, &routines), 0);
  EXPECT_EQ(hooked, "12345678/u1");
  auto packets = xmlhost::TakeImportedPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].Bytes, "12345678");
  EXPECT_EQ(packets[0].Routines, &routines);
  EXPECT_EQ(packets[0].User1, user1);
  EXPECT_EQ(packets[0].User2, &routines);
  EXPECT_TRUE(xmlhost::TakeImportedPackets().empty());
}

// A host library's claim takes the packets of its contexts as they come; the importer keeps
// nothing of them, and of the others only the latest, within a bound of bytes.
TEST(XmlHostImporter, ClaimedPacketsAreNotKeptAndKeptOnesAreBounded) {
  KnobGuard guard;
  static int tag;
  static std::vector<std::string> claimed;
  claimed.clear();
  ASSERT_TRUE(xmlhost::ClaimImports(&tag, [](const std::string& bytes, void*, void* user1) {
    claimed.push_back(bytes + "/" + static_cast<const char*>(user1));
  }));
  int hooked = 0;
  xmlhost::SetImportHook([&](const std::string&, void*, void*, void*) { ++hooked; });
  IoPtr base(xmlhost::NewMemIo(Digits.data(), Digits.size()));
  char user1[] = "u1";
  int routines = 0, otherTag = 0;
  EXPECT_EQ(XMPSPutDocPropsImp(base.get(), &routines, user1, &tag), 0);
  EXPECT_EQ(claimed, std::vector<std::string>{"0123456789/u1"});
  EXPECT_EQ(hooked, 0);
  EXPECT_TRUE(xmlhost::TakeImportedPackets().empty());

  std::string big(xmlhost::MaxKeptBytes / 2 + 1, 'p');
  IoPtr large(xmlhost::NewMemIo(big.data(), big.size()));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(XMPSPutDocPropsImp(large.get(), &routines, user1, &otherTag), 0);
  EXPECT_EQ(XMPSPutDocPropsImp(base.get(), &routines, user1, &otherTag), 0);
  EXPECT_EQ(hooked, 4);
  auto kept = xmlhost::TakeImportedPackets();
  ASSERT_EQ(kept.size(), 2u) << "only the latest that fit are kept";
  EXPECT_EQ(kept[0].Bytes.size(), big.size());
  EXPECT_EQ(kept[1].Bytes, Digits);
  EXPECT_EQ(claimed.size(), 1u);
  EXPECT_FALSE(xmlhost::ClaimImports(nullptr, [](const std::string&, void*, void*) {}));
}

// Threads that allocate, read options and import while the process forks: every child finds
// every lock free and does the same. A child that hangs is ended by its alarm and fails.
TEST(XmlHostFork, LocksAreFreeInTheChildWhateverTheThreadsHeld) {
  // A child forked from threads hangs in the sanitizers' allocator, and under valgrind finds
  // the other threads' blocks lost.
  if (!harness::heap::CanFail())
    GTEST_SKIP() << "the allocator is a tool's, which a forked child cannot use";
  KnobGuard guard;
  xmlhost::SetBufferKb(4);
  std::atomic<bool> stop{false};
  auto work = [] {
    void* h = SYSNativeAlloc(64);
    if (h) {
      SYSNativeUnlock(h);
      SYSNativeLock(h);
      SYSNativeFree(h);
    }
    uint32_t kb = 0, size = sizeof kb;
    UTGetGlobalOption(OptionBufferKb, &kb, &size);
    IoPtr io(xmlhost::NewMemIo(Digits.data(), Digits.size()));
    int routines = 0;
    XMPSPutDocPropsImp(io.get(), &routines, nullptr, nullptr);
    xmlhost::TakeImportedPackets();
    return xmlhost::LiveNativeBlocks() >= 0 && kb == 4;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load())
        work();
    });
  int hung = 0, failed = 0;
  for (int i = 0; i < 60 && !hung; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(3);
      bool ok = true;
      for (int j = 0; j < 20; ++j)
        ok = work() && ok;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    hung += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  stop.store(true);
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
