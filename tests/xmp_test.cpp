// SPDX-License-Identifier: MIT
// XMP packets as a host sees them: which packets are found, the exact byte range or bytes that
// are handed over and the calls around them, and that the text of the document comes out the
// same whether packets are handed off or not.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"
#include "libxmlhost/xmlhost.h"

using namespace std::literals;
using namespace harness;

namespace {

constexpr uint32_t ToObject = OpenXmpToObject;
constexpr uint32_t ToProps = OpenXmpToProps;
// Expected both in the range call and in the open of the range, so the two hand-offs must name it
// with the same kind.
constexpr uint32_t RangeKind = 8;

// ---- What the host saw -----------------------------------------------------------------------

CallList HandOffs(const CallList& calls) {
  // Keeps the order of the calls, so a comparison also checks the sequence within a hand-off.
  CallList out;
  for (const Call& c : calls)
    if (IsHandOff(c))
      out.push_back(c);
  return out;
}

std::vector<IoCall> Opens(const MemIo& io) {
  // Failed opens are in the log too, and the log grows until it is taken, so a test that reads in
  // two steps sees the opens of both.
  std::vector<IoCall> out;
  for (const IoCall& c : io.Log())
    if (c.Op == IoOp::Open)
      out.push_back(c);
  return out;
}

// One packet handed off as an object is these four calls in this order; RealDocuments counts on
// four per packet.
CallList ObjectHandOff(uint32_t start, uint32_t length, uint32_t id = FakeHost::DefaultObjectId) {
  return {ObjectBegin(), ObjectRange(RangeKind, start, length), ObjectEnd(), ObjectRef(id)};
}

// The bytes of every range the host was told of, in order.
std::vector<std::string> RangeBytes(const CallList& calls, std::string_view doc) {
  // B is the start and C the length of the range. A start past the end of the document makes
  // substr throw.
  std::vector<std::string> out;
  for (const Call& c : calls)
    if (c.Id == EmitObjectRangeId)
      out.emplace_back(doc.substr(c.B, c.C));
  return out;
}

// Takes the packets imported since the last call, so a test that ignores the result uses it to
// start from an empty list.
std::vector<std::string> ImportedBytes() {
  std::vector<std::string> out;
  for (const xmlhost::ImportedPacket& p : xmlhost::TakeImportedPackets())
    out.push_back(p.Bytes);
  return out;
}

// ---- Documents in each encoding ----------------------------------------------------------------

std::string SingleBytes(std::u16string_view s) {
  std::string out;
  // Keeps the low byte of each unit, so only characters up to U+00FF survive: U+00E9 gives E9, but
  // U+FEFF would turn into FF.
  for (char16_t u : s)
    out.push_back(char(uint8_t(u)));
  return out;
}

std::string Utf8(std::u16string_view s) {  // the fixtures hold no surrogates
  std::string out;
  for (char16_t u : s) {
    if (u < 0x80) {
      out.push_back(char(u));
    } else if (u < 0x800) {
      // U+00E9 gives C3 A9: 0xE9 shifted right by 6 is 3, and its low six bits are 0x29.
      out.push_back(char(0xC0 | u >> 6));
      out.push_back(char(0x80 | (u & 0x3F)));
    } else {
      // U+FEFF gives EF BB BF, from the pieces 0xF, 0x3B and 0x3F.
      out.push_back(char(0xE0 | u >> 12));
      out.push_back(char(0x80 | (u >> 6 & 0x3F)));
      out.push_back(char(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

template <bool HighFirst>
std::string Utf16(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    // U+003C gives 00 3C with the high byte first and 3C 00 otherwise. The zero bytes are kept
    // because the string is built from characters, not from a C string.
    char hi = char(u >> 8), lo = char(u & 0xFF);
    out += HighFirst ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

struct Encoding {
  const char* Name;
  // Already bytes: Compose puts it in front as it stands and does not pass it through Encode.
  std::string_view Lead;  // a byte-order mark or a declaration naming the encoding
  std::string (*Encode)(std::u16string_view);
  // False where Encode cannot hold characters above U+00FF; HeaderVariants leaves out such cases
  // then.
  bool Unicode;
};
// Some tests pick a row by index: 0 for single-byte, 1 for UTF-8 without a mark. A new row belongs
// at the end.
const Encoding Encodings[] = {
    {"single-byte", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"sv, SingleBytes, false},
    {"UTF-8", ""sv, Utf8, true},
    {"UTF-8 with mark", "\xEF\xBB\xBF"sv, Utf8, true},
    {"UTF-16LE", "\xFF\xFE"sv, Utf16<false>, true},
    {"UTF-16BE", "\xFE\xFF"sv, Utf16<true>, true},
};

// A document and where the packet lies in it, found from the pieces it was made of.
struct Doc {
  std::string Bytes;
  // Both count bytes of the encoded document, not characters.
  uint32_t Start = 0, Length = 0;
  std::string Packet() const { return Bytes.substr(Start, Length); }
};

// The start is the size of everything put before the packet, so it needs no search. In UTF-16LE
// with a three-character start tag that is 2 for the mark plus 6, so 8.
Doc Compose(const Encoding& e, std::u16string_view before, std::u16string_view packet,
            std::u16string_view after) {
  Doc d;
  d.Bytes = std::string(e.Lead) + e.Encode(before);
  d.Start = uint32_t(d.Bytes.size());
  std::string p = e.Encode(packet);
  d.Length = uint32_t(p.size());
  d.Bytes += p + e.Encode(after);
  return d;
}

constexpr std::u16string_view Header = u"<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
// The same length as Header but other bytes, so a packet that opens with it can be told from one
// that opens with Header.
constexpr std::u16string_view HeaderApos = u"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>";
// Holds one character beyond ASCII, which takes one byte in the single-byte set and two in the
// others, so byte lengths and character counts differ. Its text is the T and E9 that StandardRead
// expects.
constexpr std::u16string_view Body = u"<x:xmpmeta><d>T\u00E9</d></x:xmpmeta>";
constexpr std::u16string_view Trailer = u"<?xpacket end='w'?>";

std::u16string Cat(std::initializer_list<std::u16string_view> parts) {
  std::u16string out;
  for (std::u16string_view p : parts)
    out += p;
  return out;
}

const std::u16string Packet = Cat({Header, Body, Trailer});

// The read of "<a>", some filler, Packet, "z</a>", with the hand-off where the trailer ends.
CallList StandardRead(const CallList& handOff, size_t filler = 0) {
  // The two breaks before the hand-off are the end tags inside the packet. After the z come the
  // break of the outer end tag and the one for the end of the data.
  return {ReadStart(), Text(std::string(filler, 'f')),
          Char('T'),   Char(0xE9),
          Break(1),    Break(1),
          handOff,     Char('z'),
          Break(1),    Break(2)};
}

// Filler lengths that put the packet's header across the end of the first 1 KiB buffer in each
// encoding, so the look-ahead crosses a refill and the seek back leaves the buffer.
constexpr size_t Fillers[] = {0, 470, 490, 970, 990};

// The header is 50 characters long. With 990 fillers in plain UTF-8 it runs from byte 993 to 1043,
// and with 490 in UTF-16LE from 988 to 1088; both cross 1024.
std::u16string StartWithFiller(size_t filler) { return u"<a>" + std::u16string(filler, u'f'); }

// Each call has a host of its own, so two reads of the same bytes with different flags can be
// compared without shared state.
CallList ReadWithFlags(std::string_view bytes, uint32_t flags) {
  FakeHost host(bytes);
  return host.OpenAndReadAll(flags);
}

// ---- The two hand-offs -------------------------------------------------------------------------

TEST(XmpPacket, ObjectHandOffNamesExactlyThePacketsBytes) {
  for (const Encoding& e : Encodings) {
    for (size_t filler : Fillers) {
      SCOPED_TRACE(testing::Message() << e.Name << ", " << filler << " characters before");
      Doc doc = Compose(e, StartWithFiller(filler), Packet, u"z</a>");
      ForEachCondition(doc.Bytes, [&](FakeHost& host) {
        // The id set here must come back in the last call of the hand-off.
        host.ObjectId(0x4D2);
        CallList calls = host.OpenAndRead(ToObject);
        EXPECT_EQ(calls, StandardRead(ObjectHandOff(doc.Start, doc.Length, 0x4D2), filler));
        // Checked apart from the numbers: cutting the document at the named range must give the
        // encoded packet.
        EXPECT_EQ(RangeBytes(calls, doc.Bytes), std::vector{e.Encode(Packet)});
        // An object hand-off names a range and nothing more; no new object is opened and the
        // importer stays idle.
        EXPECT_TRUE(Opens(host.Io()).empty());
        EXPECT_TRUE(ImportedBytes().empty());
      });
    }
  }
}

// The importer is given an opened range of the document. The hook looks at the state while it
// runs; the checks after the read look at what is left when the range has been closed.
TEST(XmpPacket, PropertiesHandOffGivesTheImporterTheRangeAsANewObject) {
  for (const Encoding& e : Encodings) {
    for (size_t filler : Fillers) {
      SCOPED_TRACE(testing::Message() << e.Name << ", " << filler << " characters before");
      Doc doc = Compose(e, StartWithFiller(filler), Packet, u"z</a>");
      ForEachCondition(doc.Bytes, [&](FakeHost& host) {
        int imports = 0;
        // While the importer runs: the range is open and not yet closed, and the properties
        // have just begun.
        xmlhost::SetImportHook([&](const std::string&, void*, void*, void*) {
          ++imports;
          EXPECT_EQ(host.Calls().back(), PropsBegin());
          // Inside the hook ASSERT leaves just the hook, and the read goes on.
          ASSERT_EQ(host.Io().Opened().size(), 1u);
          EXPECT_FALSE(host.Io().Opened()[0]->Closed());
        });
        EXPECT_EQ(host.OpenAndRead(ToProps), StandardRead({PropsBegin(), PropsEnd()}, filler));
        // Without this count the checks inside the hook would pass unnoticed if it never ran.
        EXPECT_EQ(imports, 1);
        // The open takes the start and the end of the range, where the object call takes the start
        // and the length.
        EXPECT_EQ(Opens(host.Io()),
                  std::vector{io::Open(RangeKind, doc.Start, doc.Start + doc.Length, 1)});
        ASSERT_EQ(host.Io().Opened().size(), 1u);
        const MemIo& range = *host.Io().Opened()[0];
        EXPECT_TRUE(range.Closed());
        ASSERT_FALSE(range.Log().empty());
        // The close must be the last operation on the range, so nothing touches it afterwards.
        EXPECT_EQ(range.Log().back(), io::Close());
        EXPECT_GE(range.Count(IoOp::Read), 1) << "the importer did not read the new object";
        std::vector<xmlhost::ImportedPacket> packets = xmlhost::TakeImportedPackets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].Bytes, e.Encode(Packet));
        // The importer gets the host's own routine table and both user pointers unchanged.
        EXPECT_EQ(packets[0].Routines, static_cast<void*>(&host.Proc()->Routines[0]));
        EXPECT_EQ(packets[0].User1, static_cast<void*>(&host));
        EXPECT_EQ(packets[0].User2, static_cast<const void*>(&UserTag));
      });
    }
  }
}

TEST(XmpPacket, OpenFlagsChooseTheHandOff) {
  struct FlagCase {
    uint32_t Flags;
    bool Object, Props;
  };
  const FlagCase cases[] = {
      {0, false, false},
      {ToObject, true, false},
      {ToProps, false, true},
      {ToObject | ToProps, false, true},  // the open keeps only the properties choice then
  };
  Doc doc = Compose(Encodings[1], u"<a>", Packet, u"z</a>");
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.Flags);
    FakeHost host(doc.Bytes);
    // Left empty for flags 0, so the same expected read covers a document whose packet is not
    // handed off.
    CallList handOff;
    if (c.Object)
      handOff = ObjectHandOff(doc.Start, doc.Length);
    if (c.Props)
      handOff = {PropsBegin(), PropsEnd()};
    EXPECT_EQ(host.OpenAndRead(c.Flags), StandardRead(handOff));
    EXPECT_EQ(Opens(host.Io()).size(), c.Props ? 1u : 0u);
    EXPECT_EQ(ImportedBytes().size(), c.Props ? 1u : 0u);
  }
}

// The first trailer's Open fails; the read stops at the end tag after it, the host lets Open
// succeed, and the second trailer opens again from the same start.
TEST(XmpPacket, FailedOpenLeavesThePacketOpenForTheNextTrailer) {
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(e.Name);
    // Composed only for its numbers: both documents begin with the same bytes, so its range is
    // where the first trailer ends.
    Doc first = Compose(e, u"<a>", Cat({Header, u"m", Trailer}), u"</a>");
    Doc doc = Compose(e, u"<a>", Cat({Header, u"m", Trailer, u"</a><b>n", Trailer}), u"</b>");
    FakeHost host(doc.Bytes);
    host.Io().FailOpen(true);
    // Answering the first such break with 7 makes the read stop there and return 7, which gives
    // the test a point at which to change the host.
    host.AnswerBreak(1, 7);  // the "</a>" after the first trailer
    ASSERT_EQ(host.Open(ToProps), 0);
    host.Section();
    EXPECT_EQ(host.Read(), 7);
    EXPECT_TRUE(HandOffs(host.Calls()).empty());
    EXPECT_TRUE(ImportedBytes().empty());
    EXPECT_EQ(Opens(host.Io()),
              std::vector{io::Open(RangeKind, first.Start, first.Start + first.Length, 1)});

    // The filter still holds the start of the packet, so the second trailer gives a longer range
    // from the same place.
    host.Io().FailOpen(false);
    EXPECT_EQ(HandOffs(host.ReadAll()), (CallList{PropsBegin(), PropsEnd()}));
    EXPECT_EQ(Opens(host.Io()),
              (std::vector{io::Open(RangeKind, first.Start, first.Start + first.Length, 1),
                           io::Open(RangeKind, doc.Start, doc.Start + doc.Length, 1)}));
    // The imported packet includes the first trailer and the markup between the two.
    EXPECT_EQ(ImportedBytes(), std::vector{doc.Packet()});
  }
}

// Here the host does not stop the read: a failed open must neither end it nor forget the start, so
// both attempts begin at the same offset.
TEST(XmpPacket, OpenThatKeepsFailingIsTriedAgainAtEveryTrailer) {
  Doc first = Compose(Encodings[0], u"<a>", Cat({Header, u"m", Trailer}), u"</a>");
  Doc doc = Compose(Encodings[0], u"<a>", Cat({Header, u"m", Trailer, u"n", Trailer}), u"</a>");
  FakeHost host(doc.Bytes);
  host.Io().FailOpen(true);
  EXPECT_TRUE(HandOffs(host.OpenAndReadAll(ToProps)).empty());
  EXPECT_EQ(Opens(host.Io()),
            (std::vector{io::Open(RangeKind, first.Start, first.Start + first.Length, 1),
                         io::Open(RangeKind, doc.Start, doc.Start + doc.Length, 1)}));
  EXPECT_TRUE(ImportedBytes().empty());
}

TEST(XmpPacket, TwoPacketsAreHandedOffEachWithItsOwnRange) {
  // Differs from the first packet in quotes and content, so handing the same one off twice would
  // show.
  const std::u16string second = Cat({HeaderApos, u"<e>two</e>", Trailer});
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(e.Name);
    // Gives the range of the first packet; the second document starts with the same bytes.
    Doc one = Compose(e, u"<a>", Packet, u"");
    Doc two = Compose(e, Cat({u"<a>", Packet, u"b"}), second, u"</a>");
    FakeHost objects(two.Bytes);
    EXPECT_EQ(
        HandOffs(objects.OpenAndReadAll(ToObject)),
        (CallList{ObjectHandOff(one.Start, one.Length), ObjectHandOff(two.Start, two.Length)}));
    FakeHost props(two.Bytes);
    EXPECT_EQ(HandOffs(props.OpenAndReadAll(ToProps)),
              (CallList{PropsBegin(), PropsEnd(), PropsBegin(), PropsEnd()}));
    EXPECT_EQ(ImportedBytes(), (std::vector{one.Packet(), two.Packet()}));
  }
}

TEST(XmpPacket, SecondHeaderReplacesTheStart) {
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(e.Name);
    // The first header and its m are composed as text before the packet, so the expected range
    // starts at the second header.
    Doc doc = Compose(e, Cat({u"<a>", Header, u"m"}), Cat({HeaderApos, u"n", Trailer}), u"</a>");
    EXPECT_EQ(HandOffs(ReadWithFlags(doc.Bytes, ToObject)), ObjectHandOff(doc.Start, doc.Length));
  }
}

// A host that stops inside packet 1, reads on past packet 2's header and then goes back into
// packet 1 (restoring the save block, or writing SavedPos and seeking): the open packet of the
// excursion is not packet 1's, so packet 1's trailer hands nothing off, and packet 2 is handed
// off once more, as read again. No range outside the document is ever named.
TEST(XmpPacket, GoingBackIntoAPacketHandsOffNoStaleRange) {
  struct BackCase {
    const char* Name;
    // A plain function pointer, so the lambdas below can capture nothing and get all they need as
    // arguments.
    void (*GoBack)(FakeHost& host, const SaveBlock& save);
  };
  const BackCase cases[] = {
      {"save block restored", [](FakeHost& h, const SaveBlock& save) { h.SetData(save); }},
      {"SavedPos written, then a seek",
       [](FakeHost& h, const SaveBlock& save) {
         // The position is taken from the first bytes of the save block, so this writes back just
         // that part of it.
         std::memcpy(&h.Proc()->SavedPos, save.data(), sizeof h.Proc()->SavedPos);
         EXPECT_EQ(h.Seek(), 0);
       }},
  };
  for (const Encoding& e : Encodings) {
    // The line end inside the second packet gives the host a stop after that header and before its
    // trailer.
    const std::u16string second = Cat({HeaderApos, u"n\n", Trailer});
    Doc one = Compose(e, u"<a>", Cat({Header, u"<x>\n</x>", Trailer}), u"");
    Doc two = Compose(e, Cat({u"<a>", Header, u"<x>\n</x>", Trailer, u"\n"}), second, u"</a>");
    const uint32_t afterSecondHeader = two.Start + uint32_t(e.Encode(HeaderApos).size());
    for (const BackCase& c : cases) {
      for (uint32_t flags : {ToObject, ToProps}) {
        SCOPED_TRACE(testing::Message() << e.Name << ", " << c.Name << ", flags " << flags);
        FakeHost host(two.Bytes);
        host.StopAtEveryBreak();
        ASSERT_EQ(host.Open(flags), 0);
        host.Section();
        host.Read();  // stops at the line end inside packet 1
        // The test means something only if the stop lies inside packet 1, so the position is
        // checked on both sides.
        ASSERT_GT(host.Proc()->SavedPos, one.Start);
        ASSERT_LT(host.Proc()->SavedPos, one.Start + one.Length);
        SaveBlock save = host.GetData();
        // Reads on from stop to stop until the second header has been passed; the check after the
        // loop makes sure its trailer has not.
        while (host.Proc()->SavedPos < afterSecondHeader)
          host.Read();
        ASSERT_LT(host.Proc()->SavedPos, two.Start + two.Length);
        // Calls, imports and the log are all emptied here, so the checks below see only what
        // follows the way back.
        host.TakeCalls();
        ImportedBytes();
        host.Io().TakeLog();

        c.GoBack(host, save);
        CallList calls = host.ReadAll();
        // Packet 1's trailer is read again but must add nothing; only the complete packet 2 shows
        // up.
        if (flags == ToObject) {
          EXPECT_EQ(HandOffs(calls), ObjectHandOff(two.Start, two.Length));
        } else {
          EXPECT_EQ(Opens(host.Io()),
                    std::vector{io::Open(RangeKind, two.Start, two.Start + two.Length, 1)});
          EXPECT_EQ(ImportedBytes(), std::vector{two.Packet()});
        }
      }
    }
  }
}

// ---- Which headers count ---------------------------------------------------------------------

TEST(XmpPacket, HeaderVariants) {
  struct HeaderCase {
    const char* Name;
    std::u16string_view Header;
    bool Recognised;
    // Set where the header holds a character that a single-byte set cannot carry.
    bool UnicodeOnly = false;
  };
  // The start must match exactly and the id must follow the begin value. The leeway accepted is in
  // the quotes, the begin value, the space around the id's name and what follows the id. The row
  // with three characters spells the UTF-8 bytes of U+FEFF, one character for each.
  const HeaderCase cases[] = {
      {"quotation marks, empty begin", Header, true},
      {"apostrophes", HeaderApos, true},
      {"a mark as begin", u"<?xpacket begin='\uFEFF' id='W5M0MpCehiHzreSzNTczkc9d'?>", true, true},
      {"three characters as begin",
       u"<?xpacket begin=\"\u00EF\u00BB\u00BF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>", true},
      {"mixed quotes", u"<?xpacket begin=\"\" id='W5M0MpCehiHzreSzNTczkc9d'?>", true},
      {"space before id's =", u"<?xpacket begin='' id ='W5M0MpCehiHzreSzNTczkc9d'?>", true},
      {"no space before id", u"<?xpacket begin=''id='W5M0MpCehiHzreSzNTczkc9d'?>", true},
      {"more after the id", u"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d' x='y'?>", true},
      {"space after id's =", u"<?xpacket begin='' id= 'W5M0MpCehiHzreSzNTczkc9d'?>", false},
      {"id not quoted", u"<?xpacket begin='' id=W5M0MpCehiHzreSzNTczkc9d?>", false},
      {"attribute between begin and id",
       u"<?xpacket begin='' x='1' id='W5M0MpCehiHzreSzNTczkc9d'?>", false},
      {"other id", u"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9e'?>", false},
      {"id in lower case", u"<?xpacket begin='' id='w5m0mpcehihzresznTczkc9d'?>", false},
      {"short id", u"<?xpacket begin='' id='W5M0'?>", false},
      {"begin followed by another character than =",
       u"<?xpacket begin:'' id='W5M0MpCehiHzreSzNTczkc9d'?>", false},
      {"space before begin's =", u"<?xpacket begin ='' id='W5M0MpCehiHzreSzNTczkc9d'?>", false},
      {"two spaces after xpacket", u"<?xpacket  begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>", false},
      {"upper case", u"<?XPACKET begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>", false},
      {"no = at all", u"<?xpacket begin?>", false},
      {"XML declaration", u"<?xml version='1.0'?>", false},
  };
  for (const Encoding& e : Encodings) {
    for (const HeaderCase& c : cases) {
      if (c.UnicodeOnly && !e.Unicode)
        continue;
      SCOPED_TRACE(std::string(e.Name) + ": " + c.Name);
      // Body and trailer are the same in all rows, so the header alone decides.
      Doc doc = Compose(e, u"<a>", Cat({c.Header, Body, Trailer}), u"z</a>");
      CallList calls = ReadWithFlags(doc.Bytes, ToObject);
      EXPECT_EQ(HandOffs(calls), c.Recognised ? ObjectHandOff(doc.Start, doc.Length) : CallList{});
      // Recognised or not, the header must leave the rest of the calls as they are with no
      // hand-off asked for.
      EXPECT_EQ(WithoutHandOffs(calls), ReadWithFlags(doc.Bytes, 0));
    }
  }
}

// Where a header and a trailer stand does not matter, except inside CDATA content, which is text.
TEST(XmpPacket, PlaceOfThePacket) {
  struct PlaceCase {
    const char* Name;
    // Owned strings, since Cat returns temporaries that a view would outlive.
    std::u16string Before, Packet, After;
    bool HandedOff;
  };
  // A hand-off closes the packet, so the second trailer after it adds none. Markup inside an open
  // packet that merely resembles a trailer does not end it.
  const PlaceCase cases[] = {
      {"in a comment", u"<a><!-- ", Cat({Header, Body, Trailer}), u" -->z</a>", true},
      {"in an attribute value", u"<a v=\"", Cat({HeaderApos, u"m", Trailer}), u"\">z</a>", true},
      {"header in a comment, trailer in the text", u"<a><!--", Cat({Header, u"-->", Body, Trailer}),
       u"z</a>", true},
      {"in CDATA content", u"<a><![CDATA[", Cat({Header, Body, Trailer}), u"]]>z</a>", false},
      {"trailer without a header", u"<a>", Cat({Body, Trailer}), u"z</a>", false},
      {"header without a trailer", u"<a>", Cat({Header, Body}), u"z</a>", false},
      {"a second trailer after the hand-off", u"<a>", Packet, Cat({Trailer, u"z</a>"}), true},
      {"<?> and a ? before > inside an open packet", u"<a>",
       Cat({Header, u"<?>m<b c?>n<?x?>", Trailer}), u"z</a>", true},
  };
  for (const Encoding& e : Encodings) {
    for (const PlaceCase& c : cases) {
      SCOPED_TRACE(std::string(e.Name) + ": " + c.Name);
      // Where no hand-off is expected the composed range goes unused.
      Doc doc = Compose(e, c.Before, c.Packet, c.After);
      CallList calls = ReadWithFlags(doc.Bytes, ToObject);
      EXPECT_EQ(HandOffs(calls), c.HandedOff ? ObjectHandOff(doc.Start, doc.Length) : CallList{});
      EXPECT_EQ(WithoutHandOffs(calls), ReadWithFlags(doc.Bytes, 0));
      // The same expectation is checked through the importer, which must get the same bytes or
      // nothing.
      FakeHost props(doc.Bytes);
      props.OpenAndReadAll(ToProps);
      EXPECT_EQ(ImportedBytes(),
                c.HandedOff ? std::vector{doc.Packet()} : std::vector<std::string>{});
    }
  }
}

TEST(XmpPacket, TextAroundAPacketIsUnchanged) {
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(e.Name);
    // The packet carries an entity, a tab and a line end besides its markup, so text inside it is
    // compared as well as text around it.
    Doc doc = Compose(e, u"<a>x", Cat({Header, u"y&amp;\t\n", Body, Trailer}), u"z</a>");
    CallList plain = ReadWithFlags(doc.Bytes, 0);
    EXPECT_EQ(WithoutHandOffs(ReadWithFlags(doc.Bytes, ToObject)), plain);
    EXPECT_EQ(WithoutHandOffs(ReadWithFlags(doc.Bytes, ToProps)), plain);
  }
}

// A header check that reads to the end of the data, far past the buffer, still gives the reader
// back just after the "?".
TEST(XmpPacket, ReaderIsBackAfterTheQuestionMarkAfterALongLookAhead) {
  // Longer than the 1 KiB buffer by far, so the look-ahead refills it and the way back needs a
  // seek.
  const std::string text(3000, 'q');
  // No "=" after the begin value: the skip runs to the end of the data. Or the next "=" is
  // far on, and the 24 characters after it are read there.
  for (std::string_view tail : {""sv, "<b c='1'>"sv}) {
    SCOPED_TRACE(tail);
    std::string doc = "<a><?xpacket begin=''?>" + text + std::string(tail);
    ForEachCondition(doc, [&](FakeHost& host) {
      // Exactly 3000 characters: fewer would mean the reader came back too late, and more that it
      // read some twice.
      EXPECT_EQ(host.OpenAndRead(ToObject), (CallList{ReadStart(), Text(text), Break(2)}));
    });
  }
}

TEST(XmpPacket, ObjectRefGetsZeroWhenTheHostStoresNoId) {
  Doc doc = Compose(Encodings[1], u"<a>", Packet, u"z</a>");
  FakeHost host(doc.Bytes);
  host.StoreNoObjectId();
  // The reference call is still made, with 0 as its id, and the range is unaffected.
  EXPECT_EQ(HandOffs(host.OpenAndReadAll(ToObject)), ObjectHandOff(doc.Start, doc.Length, 0));
}

// ---- Where the range begins and ends ---------------------------------------------------------

// The range begins at the header's "<" and ends just after the trailer's ">", whatever the widths
// of the characters there; without a ">" it ends just after the "?".
TEST(XmpPacket, RangeRunsFromTheHeadersLessThanToTheTrailersEnd) {
  const std::string header = Utf8(Header), trailer = Utf8(Trailer);
  const std::string header16 = Utf16<false>(Header), trailer16 = Utf16<false>(Trailer);
  struct RangeCase {
    const char* Name;
    std::string Bytes;
    uint32_t Start;
    uint32_t After;  // bytes after the range
  };
  // The starts are byte counts: a three-character tag and a four-byte character put the header at
  // 7. In the row with the over-long form, its two bytes and the four of the end tag make the 6
  // left after the range. The m in UTF-16 needs the string suffix to keep its zero byte.
  const RangeCase cases[] = {
      {"sidecar: header at offset 0", header + "m" + trailer, 0, 0},
      {"UTF-8 mark, then the header", "\xEF\xBB\xBF" + header + "m" + trailer, 3, 0},
      {"UTF-16LE mark, then the header", "\xFF\xFE" + header16 + "m\0"s + trailer16, 2, 0},
      {"UTF-16BE mark, then the header", "\xFE\xFF" + Utf16<true>(Cat({Header, u"m", Trailer})), 2,
       0},
      {"UTF-16LE, three-character start tag first",
       "\xFF\xFE" + Utf16<false>(Cat({u"<a>", Header, u"m", Trailer, u"</a>"})), 8, 8},
      {"a supplementary character before the header",
       "<a>\xF0\x9F\x98\x80" + header + "m" + trailer, 7, 0},
      {"a supplementary character inside the packet",
       "<a>" + header + "\xF0\x9F\x98\x80" + trailer + "</a>", 3, 4},
      // An over-long form is no ">": the range ends after the "?".
      {"over-long >", header + "m" + trailer.substr(0, trailer.size() - 1) + "\xC0\xBE</a>", 0, 6},
      {"data ends right after the trailer's ?", header + trailer.substr(0, trailer.size() - 1), 0,
       0},
      {"UTF-16 data ends right after the trailer's ?",
       "\xFF\xFE" + header16 + trailer16.substr(0, trailer16.size() - 2), 2, 0},
      {"UTF-16 data ends inside the trailer's >",
       "\xFF\xFE" + header16 + trailer16.substr(0, trailer16.size() - 1), 2, 1},
      {"a space between the trailer's ? and >",
       header + trailer.substr(0, trailer.size() - 1) + " >", 0, 2},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Taken from what lies outside the range, so it holds for any width of the characters inside.
    uint32_t length = uint32_t(c.Bytes.size()) - c.Start - c.After;
    EXPECT_EQ(HandOffs(ReadWithFlags(c.Bytes, ToObject)), ObjectHandOff(c.Start, length));
    FakeHost host(c.Bytes);
    host.OpenAndReadAll(ToProps);
    EXPECT_EQ(Opens(host.Io()), std::vector{io::Open(RangeKind, c.Start, c.Start + length, 1)});
    EXPECT_EQ(ImportedBytes(), std::vector{c.Bytes.substr(c.Start, length)});
  }
}

// Every prefix of a document that ends with its packet: a packet cut off anywhere before the
// trailer's "?" (right after «<?xpacket begin=» or «<?xpacket end» too) is not handed off, and
// a range never reaches past the end of the data.
TEST(XmpPacket, EndOfDataAnywhereInAPacket) {
  for (const Encoding& e : Encodings) {
    SCOPED_TRACE(e.Name);
    Doc doc = Compose(e, u"<a>", Cat({Header, u"m", Trailer}), u"");
    const uint32_t end = uint32_t(doc.Bytes.size());
    // The closing sign takes one byte, or two in UTF-16, so this is the shortest prefix that holds
    // the whole question mark.
    const uint32_t afterQuestion = end - uint32_t(e.Encode(u">").size());
    for (uint32_t n = 0; n <= end; ++n) {
      SCOPED_TRACE(testing::Message() << "prefix of " << n << " bytes");
      std::string prefix = doc.Bytes.substr(0, n);
      // A prefix that ends inside a two-byte closing sign counts as one without it: the range then
      // ends after the question mark, not in the middle of a character.
      uint32_t length = (n == end ? end : afterQuestion) - doc.Start;
      for (uint32_t flags : {ToObject, ToProps}) {
        FakeHost host(prefix);
        // In the single-byte encoding a short prefix can cut the leading declaration, and the open
        // may then refuse the document.
        if (host.Open(flags) != 0)
          continue;  // a cut-off declaration
        host.Section();
        CallList calls = host.ReadAll();
        if (n < afterQuestion) {
          EXPECT_TRUE(HandOffs(calls).empty());
          EXPECT_TRUE(Opens(host.Io()).empty());
        } else if (flags == ToObject) {
          EXPECT_EQ(HandOffs(calls), ObjectHandOff(doc.Start, length));
        } else {
          EXPECT_EQ(Opens(host.Io()),
                    std::vector{io::Open(RangeKind, doc.Start, doc.Start + length, 1)});
        }
        // Runs for both flags, so an import during the object hand-off would be caught too.
        EXPECT_EQ(ImportedBytes(), flags == ToProps && n >= afterQuestion
                                       ? std::vector{prefix.substr(doc.Start, length)}
                                       : std::vector<std::string>{});
      }
    }
  }
}

// ---- Real documents ----------------------------------------------------------------------------

std::string ReadCorpusFile(const std::string& name) {
  std::ifstream in(std::string(XMLFILTER_CORPUS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The packets as found by searching the bytes: header's "<" to the trailer's "?>".
std::vector<std::string> PacketsIn(std::string_view doc) {
  // A byte search that does not use the filter gives the expected packets. It works on documents
  // whose markup is ASCII bytes.
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = doc.find("<?xpacket begin", at)) != std::string_view::npos) {
    size_t trailer = doc.find("<?xpacket end", at);
    // A missing trailer is passed on as the not-found value, so the one check below covers both a
    // missing trailer and a missing close.
    size_t close = trailer == std::string_view::npos ? trailer : doc.find("?>", trailer);
    if (close == std::string_view::npos)
      break;
    out.emplace_back(doc.substr(at, close + 2 - at));
    // Going on after the close keeps packets from overlapping and lets the loop end.
    at = close + 2;
  }
  return out;
}

TEST(XmpPacket, RealDocuments) {
  SKIP_WITHOUT_CORPUS();
  struct CorpusCase {
    const char* File;
    size_t Packets;
  };
  const CorpusCase cases[] = {
      {"xmptk-BlueSquare.xmp", 1},    {"xmptk-BlueSquare450.xmp", 1}, {"xmptk-sig05-002a.xmp", 1},
      {"simpleidml-metadata.xml", 1}, {"xmptk-test1.xmp", 0},  // XMP without the packet wrapper
  };
  for (const CorpusCase& c : cases) {
    SCOPED_TRACE(c.File);
    std::string doc = ReadCorpusFile(c.File);
    std::vector<std::string> expected = PacketsIn(doc);
    // Holds the search to the known count first; otherwise a search that finds nothing would agree
    // with a filter that finds nothing.
    ASSERT_EQ(expected.size(), c.Packets);

    // The read without flags is the reference for the text of both hand-offs.
    CallList plain = ReadWithFlags(doc, 0);
    EXPECT_TRUE(HandOffs(plain).empty());
    CallList objects = ReadWithFlags(doc, ToObject);
    EXPECT_EQ(RangeBytes(objects, doc), expected);
    // Four calls make up one object hand-off, so a stray or missing call shows in the number.
    EXPECT_EQ(HandOffs(objects).size(), 4 * c.Packets);
    EXPECT_EQ(WithoutHandOffs(objects), plain);
    CallList props = ReadWithFlags(doc, ToProps);
    EXPECT_EQ(ImportedBytes(), expected);
    EXPECT_EQ(WithoutHandOffs(props), plain);
    for (const std::string& p : expected) {
      // Checks the expected packets themselves, so an error in the search cannot pass as a match.
      EXPECT_TRUE(p.starts_with("<?xpacket begin"));
      EXPECT_TRUE(p.ends_with("?>"));
    }
  }
}

}  // namespace
