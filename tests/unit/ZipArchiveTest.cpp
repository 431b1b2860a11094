// The zip reader: good and damaged archives, names, extraction of all members.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "Doubles.h"
#include "MemoryFileSystem.h"
#include "ZipBuilder.h"
#include "platform/Errors.h"
#include "platform/Zip.h"

namespace {

using doubles::BuiltZip;
using doubles::ZipBuilder;
using doubles::ZipEntrySpec;
using platform::DateTime;

// The archive and the target sit in different folders, so a listing of C:\Out shows just what
// extraction put or left there.
const std::string kArchive = "C:\\Trab\\a.zip";
const std::string kTarget = "C:\\Out\\Kal.exe";

// Compressible but not trivial: many inflate rounds of output.
std::string BigPayload() {
    // The factor 7 shares no divisor with 26, so the letters step through the alphabet, and i / 13
    // moves the pattern on by one letter after 13 characters. At i = 13 the sum is 91 + 1 = 92,
    // which leaves 14, an O, where 7 * i alone would give N. The result is the same on each call,
    // so a case can build the archive and its expected bytes separately.
    std::string s;
    for (int i = 0; i < 200000; ++i) s += static_cast<char>('A' + (i * 7 + i / 13) % 26);
    return s;
}

// Sets what nearly all cases vary and leaves the other fields at the defaults of ZipEntrySpec, so
// a caller changes just the field its case is about.
ZipEntrySpec Entry(const std::string& name, const std::string& data, bool deflate) {
    ZipEntrySpec e;
    e.name = name;
    e.data = data;
    e.deflate = deflate;
    return e;
}

// Overwrites four bytes in place, lowest byte first as zip headers store numbers. The length of b
// stays the same, so offsets noted by the builder remain valid; at + 3 must lie inside the string.
void Poke32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t Peek32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    // Starts at the highest byte and shifts it up as lower ones arrive: bytes 01 02 00 00 give
    // 0x0201. The cast matters where char is signed, since a byte such as 0xFF would otherwise
    // extend to a negative number and set the upper bits of v.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Changes a CRC or size field (BuiltZip::kCentral*) of the member in its
// central header and, unless centralOnly, in its local header alike.
void Shift(BuiltZip& z, std::size_t member, std::size_t field, std::int32_t by, bool centralOnly = false) {
    // The central header has one more two-byte field before these than the local one, hence the -
    // 2: the CRC is at 16 there and at 14 here. The central position must come first in the list,
    // because centralOnly stops the loop after one round.
    for (const std::size_t at : {z.members[member].central + field, z.members[member].localHeader + field - 2}) {
        // A negative shift becomes a large unsigned number and the addition wraps: a size of
        // 200000 plus 0xFFFFFFFF is 199999.
        Poke32(z.bytes, at, Peek32(z.bytes, at) + static_cast<std::uint32_t>(by));
        if (centralOnly) break;
    }
}

struct ZipCase {
    // Also becomes the suffix of the generated test name, so it must be unique in the table and
    // hold just letters and digits.
    const char* name;
    // A function rather than a string, so an archive is built when its test runs and not while the
    // tests are being registered.
    std::function<std::string()> archive;
    std::string expected;  // the member's bytes when it extracts
    // Empty selects the success path in both parameterized tests, so a case that must fail needs
    // some text here.
    std::string error;     // else a piece of the failure's message
};

// GoogleTest constructs a new fixture for each test, so files added for one case are not seen by
// the next.
class ZipExtractMemberTest : public ::testing::TestWithParam<ZipCase> {
protected:
    doubles::MemoryFileSystem fs;
    doubles::IconvCodec codec;
};

TEST_P(ZipExtractMemberTest, ExtractsOrRaisesLeavingNothingHalfWritten) {
    const ZipCase& c = GetParam();
    fs.AddDirectory("C:\\Trab");
    fs.AddDirectory("C:\\Out");
    fs.AddFile(kArchive, c.archive());
    if (c.error.empty()) {
        // The case differs from the stored name Kal.exe on purpose: the lookup has to ignore it,
        // as Windows file names do.
        platform::ExtractZipMember(fs, codec, kArchive, "kal.EXE", kTarget);
        EXPECT_EQ(fs.Contents(kTarget), c.expected);
        // No case in the table sets a date of its own, so this is the one the builder gives its
        // members by default.
        EXPECT_EQ(fs.LastWriteTime(kTarget), DateTime::Encode({2024, 6, 17, 10, 30, 0, 0}));
    } else {
        // The file is there before the attempt, so the check below can tell an untouched target
        // from one that was deleted, cut short or overwritten.
        fs.AddFile(kTarget, "old copy");
        try {
            platform::ExtractZipMember(fs, codec, kArchive, "Kal.exe", kTarget);
            ADD_FAILURE() << "no failure";
        } catch (const platform::ZipError& e) {
            // Looks for a piece of the message, so a case passes only when the archive is refused
            // for the expected reason and not for some other damage.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(fs.Contents(kTarget), "old copy");
    }
    // Compares the whole listing after success and failure alike, so a temporary file left beside
    // the target fails the test.
    EXPECT_EQ(fs.List("C:\\Out"), std::vector<std::string>{"Kal.exe"});
}

// Collects in memory what the extractor writes. Close has nothing to do, because the bytes are
// complete after the last Write.
struct StringWriter : platform::FileWriter {
    std::string bytes;
    void Write(const char* data, std::size_t size) override { bytes.append(data, size); }
    void Close() override {}
};

// What is inflated while an archive arrives counts only when the whole
// archive confirms it is what ExtractTo writes: the member at its start,
// whole, with its sizes and CRC. Every damaged case is refused here too.
TEST_P(ZipExtractMemberTest, InflatedOnTheWayCountsOnlyWhenItIsWhatExtractionWrites) {
    const ZipCase& c = GetParam();
    const std::string bytes = c.archive();
    fs.AddDirectory("C:\\Trab");
    fs.AddFile(kArchive, bytes);
    // One byte at a time splits headers and data at every possible place, 4093 puts the cuts at
    // uneven offsets, and a piece longer than the archive delivers it in a single call. The
    // outcome must not depend on the cuts.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, bytes.size() + 1}) {
        StringWriter out;
        // Room for 1 GiB is far more than a case here expands to, so giving up for lack of room
        // cannot be what decides the result.
        platform::ZipStreamExtractor streamer(out, platform::ZipLimits{}, std::uint64_t{1} << 30);
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            streamer.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        // Both stay false when the constructor throws or the member is not found, so a refused
        // archive needs no branch of its own: nothing streamed is then the expected outcome.
        bool streamed = false, streamable = false;
        try {
            // The archive is opened only after all pieces were fed, since its central directory,
            // which has the last word on the member, lies at the end.
            platform::ZipArchive zip(fs, codec, kArchive);
            if (const platform::ZipMember* m = zip.Find("Kal.exe")) {
                streamed = zip.Streamed(*m, streamer);
                // A stored member with a data descriptor has no length up front.
                streamable = m->localHeaderOffset == 0 && !(m->method == 0 && (m->flags & 0x0008));
            }
        } catch (const platform::ZipError&) {}
        // An archive that extracts well can still expect false. In amongOthers, Kal.exe comes
        // after leia.txt and so does not start at offset 0; in zip64DescriptorStored the member is
        // stored with a descriptor. Those have to be extracted from the finished archive instead.
        EXPECT_EQ(streamed, c.error.empty() && streamable) << "pieces of " << piece;
        if (streamed) {
            // Compares inside EXPECT_TRUE, so a mismatch does not print two strings of 200000
            // bytes.
            EXPECT_TRUE(out.bytes == c.expected) << "pieces of " << piece;
        }
    }
}

// Each case goes over one limit and stays clear of the other: the first has 200000 bytes for a
// room of 1000, the second has 3 MiB of zeros, which deflate about a thousand times, with 1 GiB of
// room.
TEST(ZipStreamExtractorTest, GivesUpBeyondItsRoomOrTheRatioLimit) {
    const struct {
        const char* what;
        std::string data;
        std::uint64_t room;
    } cases[] = {
        {"more than the disk may take", BigPayload(), 1000},
        {"expands more than the ratio limit", std::string(3 << 20, '\0'), std::uint64_t{1} << 30},
    };
    for (const auto& c : cases) {
        const std::string bytes = ZipBuilder().Add("Kal.exe", c.data).Bytes();
        StringWriter out;
        platform::ZipStreamExtractor streamer(out, platform::ZipLimits{}, c.room);
        // The loop does not stop when the extractor gives up, so Feed must accept further pieces
        // after that and write nothing more for them.
        for (std::size_t at = 0; at < bytes.size(); at += 512)
            streamer.Feed(bytes.data() + at, std::min<std::size_t>(512, bytes.size() - at));
        EXPECT_TRUE(streamer.GaveUp()) << c.what;
        // For the first case the bound is the room itself, 1000 bytes, with no overshoot allowed.
        // For the second it is the size from which the ratio counts plus 128 KiB, which leaves
        // slack for output written before the ratio is seen to be exceeded.
        EXPECT_LE(out.bytes.size(), std::min<std::uint64_t>(c.room, platform::ZipLimits{}.ratioFrom + (1 << 17)))
            << c.what;
    }
}

// Works on a copy and returns it. XOR with a value other than zero is certain to change the byte,
// whatever it was: P, 0x50, becomes 0x05. The length stays, so the offsets in the headers still
// fit.
std::string Flip(std::string b, std::size_t at) {
    b[at] = static_cast<char>(b[at] ^ 0x55);
    return b;
}

// Both TEST_P bodies run once for each case, so a new entry has to hold for extraction and for
// streaming. The function at the end turns the case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipExtractMemberTest,
    ::testing::Values(
        ZipCase{"stored", [] { return ZipBuilder().Add("Kal.exe", "MZ program", false).Bytes(); }, "MZ program", ""},
        ZipCase{"deflated", [] { return ZipBuilder().Add("Kal.exe", BigPayload()).Bytes(); }, BigPayload(), ""},
        ZipCase{"deflateEndsAsTheBufferFills",
                [] {
                    auto e = Entry("Kal.exe", doubles::BoundaryMember().data, true);
                    // The compressed bytes are given ready-made and must belong to the same data,
                    // because the size and CRC of what comes out are checked against the headers.
                    e.compressed = doubles::BoundaryMember().compressed;
                    return ZipBuilder().Add(e).Bytes();
                },
                doubles::BoundaryMember().data, ""},
        ZipCase{"amongOthers",
                [] { return ZipBuilder().Add("leia.txt", "x").Add("Kal.exe", "MZ").Add("z.dll", "y").Bytes(); }, "MZ",
                ""},
        ZipCase{"dataDescriptor",
                [] {
                    auto e = Entry("Kal.exe", BigPayload(), true);
                    // With a descriptor, the CRC and sizes come after the data. Deflate marks its
                    // own end, so this member can still be inflated on the way.
                    e.dataDescriptor = true;
                    return ZipBuilder().Add(e).Bytes();
                },
                BigPayload(), ""},
        ZipCase{"zip64Member",
                [] {
                    auto e = Entry("Kal.exe", "sixty-four", true);
                    e.zip64 = true;
                    return ZipBuilder().Add(e).Bytes();
                },
                "sixty-four", ""},
        ZipCase{"zip64DescriptorStored",
                [] {
                    auto e = Entry("Kal.exe", "desc64", false);
                    e.zip64 = true;
                    // Stored data has no end mark, so the length has to come from the central
                    // directory. Extraction succeeds here, while the streaming test expects this
                    // case not to count.
                    e.dataDescriptor = true;
                    return ZipBuilder().Add(e).Bytes();
                },
                "desc64", ""},
        ZipCase{"zip64EndRecords", [] { return ZipBuilder().Add("Kal.exe", "MZ").Zip64End().Bytes(); }, "MZ", ""},
        ZipCase{"emptyArchive", [] { return ZipBuilder().Bytes(); }, "", "holds no member"},
        ZipCase{"otherMemberOnly", [] { return ZipBuilder().Add("Outro.exe", "MZ").Bytes(); }, "", "holds no member"},
        ZipCase{"notAZip", [] { return std::string("<html>404</html>"); }, "", "Not a zip"},
        ZipCase{"storedDataFlipped",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ program", false).Build();
                    // Offset 3 of the text is the p of program, which turns into a percent sign. A
                    // stored member has no structure to break and its length is unchanged, so just
                    // the CRC can tell.
                    return Flip(z.bytes, z.members[0].data + 3);
                },
                "", "CRC"},
        ZipCase{"crcWrong",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // Moves the CRC in both headers alike. They still agree with each other, so
                    // the mismatch shows only once the data has been inflated and summed.
                    Shift(z, 0, BuiltZip::kCentralCrc, 1);
                    return z.bytes;
                },
                "", "CRC mismatch"},
        ZipCase{"deflatedDataFlipped",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // Hits the middle of the deflate stream, well away from the headers, so the
                    // archive itself still opens and the failure arises while inflating.
                    return Flip(z.bytes, z.members[0].data + z.members[0].dataSize / 2);
                },
                "", "damaged"},
        ZipCase{"truncatedToHalf",
                [] {
                    std::string b = ZipBuilder().Add("Kal.exe", BigPayload()).Bytes();
                    // The end record is the last thing in the archive and goes with the second
                    // half. Without it there is no way to the central directory, hence the same
                    // message as for a file that is no zip.
                    return b.substr(0, b.size() / 2);
                },
                "", "Not a zip"},
        ZipCase{"dataCutOut",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // Everything behind the cut moves forward by 100 bytes, while the end record
                    // still gives the old place of the central directory. erase returns a
                    // reference into z, but the lambda's deduced return type is a plain string, so
                    // it is copied before z goes away.
                    return z.bytes.erase(z.members[0].data + 10, 100);
                },
                "", "damaged"},
        ZipCase{"sizeTooLarge",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // Both headers now promise 200001 bytes and the stream ends after 200000.
                    Shift(z, 0, BuiltZip::kCentralSize, 1);
                    return z.bytes;
                },
                "", "shorter than its size"},
        ZipCase{"sizeTooSmall",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // Both headers promise 199999 bytes, so the inflater still has one byte to
                    // give when the size is reached; the member must not be cut off there and
                    // accepted.
                    Shift(z, 0, BuiltZip::kCentralSize, -1);
                    return z.bytes;
                },
                "", "longer than its size"},
        ZipCase{"compressedSizeTooSmall",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // The stream is cut five bytes before its end, so the input runs out before
                    // deflate has reported its end.
                    Shift(z, 0, BuiltZip::kCentralCompressed, -5);
                    return z.bytes;
                },
                "", "ends early"},
        ZipCase{"compressedSizeIntoTheNextMember",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ").Add("b.txt", BigPayload()).Build();
                    // The next local header follows the data directly, so five more bytes reach
                    // into b.txt. The stream of Kal.exe would still inflate correctly, which is
                    // why the ranges of the members have to be compared.
                    Shift(z, 0, BuiltZip::kCentralCompressed, 5);
                    return z.bytes;
                },
                "", "overlap"},
        ZipCase{"compressedSizePastCentralDirectory",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ", false).Build();
                    // Size and compressed size get the same value, because a stored member with
                    // two different ones would be refused for that instead. The local header keeps
                    // the old sizes, so the range has to be checked before the headers are
                    // compared.
                    Poke32(z.bytes, z.members[0].central + BuiltZip::kCentralCompressed, 100000);
                    Poke32(z.bytes, z.members[0].central + BuiltZip::kCentralSize, 100000);
                    return z.bytes;
                },
                "", "runs past"},
        ZipCase{"storedSizesDiffer",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ program", false).Build();
                    // The size drops from 10 to 4 in both headers while the compressed size stays
                    // 10. Stored data is not compressed, so the two must be equal.
                    Shift(z, 0, BuiltZip::kCentralSize, -6);
                    return z.bytes;
                },
                "", "sizes differ"},
        // What the local header says against the central directory.
        ZipCase{"centralCrcDisagrees",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    // With centralOnly the local header keeps the right CRC, so the two headers
                    // disagree and the refusal names the field, not the data.
                    Shift(z, 0, BuiltZip::kCentralCrc, 1, true);
                    return z.bytes;
                },
                "", "differ (CRC)"},
        ZipCase{"centralSizeDisagrees",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", BigPayload()).Build();
                    Shift(z, 0, BuiltZip::kCentralSize, 1, true);
                    return z.bytes;
                },
                "", "differ (sizes)"},
        ZipCase{"localNameDisagrees",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ").Build();
                    // The fixed part of a local header is 30 bytes and the name follows it, so
                    // this turns Kal.exe into Qal.exe there and nowhere else.
                    z.bytes[z.members[0].localHeader + 30] = 'Q';
                    return z.bytes;
                },
                "", "differ (name)"},
        ZipCase{"localMethodDisagrees",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ", false).Build();
                    // The method is at offset 8 of the local header. The member is stored, method
                    // 0, and its local header now says 8, deflate.
                    z.bytes[z.members[0].localHeader + 8] = 8;
                    return z.bytes;
                },
                "", "differ (method)"},
        ZipCase{"descriptorDisagrees",
                [] {
                    auto e = Entry("Kal.exe", BigPayload(), true);
                    e.dataDescriptor = true;
                    BuiltZip z = ZipBuilder().Add(e).Build();
                    // Four bytes past the end of the data lies in the descriptor, so the data, the
                    // local header and the central directory all stay intact.
                    return Flip(z.bytes, z.members[0].data + z.members[0].dataSize + 4);
                },
                "", "differ (data descriptor)"},
        // A second central entry whose local header lies inside the first member's data.
        ZipCase{
            "membersOverlap",
            [] {
                const std::string inner = ZipBuilder().Add("Kal.exe", "MZ", false).Build().bytes;
                // A local header of 30 bytes, the 7 letters of Kal.exe and the 2 bytes of MZ: 39
                // bytes that form a complete member without its central directory.
                const std::size_t innerSize = 30 + 7 + 2;
                BuiltZip z =
                    ZipBuilder().Add("capa.bin", inner.substr(0, innerSize), false).Add("Kal.exe", "MZ", false).Build();
                // Offset 42 of a central header holds the position of the local header. It now
                // points to the data of capa.bin, at 30 + 8 = 38, where a valid local header for
                // Kal.exe with the same contents stands. Names, sizes and CRC all agree, so only
                // the overlap gives it away.
                Poke32(z.bytes, z.members[1].central + 42, static_cast<std::uint32_t>(z.members[0].data));
                return z.bytes;
            },
            "", "overlap"},
        ZipCase{"symbolicLink",
                [] {
                    auto e = Entry("Kal.exe", "../../Windows/notepad.exe", false);
                    // The high byte, 3, says the entry was made on Unix, which gives the upper
                    // half of the external attributes their meaning as a Unix file mode.
                    e.madeBy = 0x031E;
                    // Octal 0120000 is the file type of a symbolic link and 0777 its permissions.
                    // The u suffix keeps the shift unsigned, since the result sets the top bit of
                    // 32. The member's data would be the link's destination, not a program.
                    e.external = 0120777u << 16;
                    return ZipBuilder().Add(e).Bytes();
                },
                "", "symbolic link"},
        // Padding or a signature after the end record, as archivers and
        // distribution tools leave them.
        ZipCase{"trailingZeros",
                [] { return ZipBuilder().Add("Kal.exe", BigPayload()).Bytes() + std::string(10240, '\0'); },
                BigPayload(), ""},
        ZipCase{"trailingSignature",
                [] { return ZipBuilder().Add("Kal.exe", "MZ").Bytes() + "-----BEGIN SIGNATURE-----\nAAAA\n"; }, "MZ",
                ""},
        ZipCase{"localHeaderMissing",
                [] {
                    BuiltZip z = ZipBuilder().Add("Kal.exe", "MZ").Build();
                    // Changes the first byte of the local header's signature. The central
                    // directory is intact and still lists the member, so the failure comes from
                    // following its offset.
                    return Flip(z.bytes, z.members[0].localHeader);
                },
                "", "local header"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZipArchiveTest, FailedWriteLeavesNoTemporaryFileAndKeepsTheTarget) {
    doubles::MemoryFileSystem fs;
    doubles::IconvCodec codec;
    fs.AddFile(kArchive, ZipBuilder().Add("Kal.exe", "new").Bytes());
    fs.AddFile(kTarget, "old copy");
    // Extraction writes to this name beside the target and moves it into place at the end, so a
    // failing write never reaches the old copy. The name is part of what the tests rely on here
    // and below.
    fs.FailWriteCallsTo(kTarget + ".~zip");
    EXPECT_THROW(platform::ExtractZipMember(fs, codec, kArchive, "Kal.exe", kTarget), platform::IOError);
    EXPECT_EQ(fs.Contents(kTarget), "old copy");
    EXPECT_EQ(fs.List("C:\\Out"), std::vector<std::string>{"Kal.exe"});
}

// The Info-ZIP Unicode Path field: the UTF-8 name, for the header name whose CRC it carries.
std::string UnicodePath(const std::string& headerName, const std::string& utf8, std::uint32_t crcOff = 0) {
    std::string f = "\x75\x70", body = "\x01";
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(headerName.data()), static_cast<uInt>(headerName.size())));
    // The four blanks hold the place of the CRC behind the version byte, and Poke32 overwrites
    // them at offset 1.
    body += "    " + utf8;
    Poke32(body, 1, crc + crcOff);
    // The length counts the body without id and length, low byte first. A UTF-8 name of 14 bytes
    // gives 1 + 4 + 14 = 19, written as 0x13 0x00.
    f += static_cast<char>(body.size() & 0xFF);
    f += static_cast<char>(body.size() >> 8);
    return f + body;
}

// Names are read as the established archivers write them; a name Windows
// could not write in the ANSI code page refuses the archive.
TEST(ZipArchiveTest, NamesReadAsTheirArchiverWroteThem) {
    // The high byte is the system that made the entry, 0 for DOS and Windows and 3 for Unix. It
    // decides how a name without the UTF-8 flag is read.
    constexpr std::uint16_t kWindows = 0x0014, kUnix = 0x0314;
    const struct {
        const char* what;
        // The bytes as they stand in the header. 0xA2 is an accented o in OEM code page 850 and
        // becomes 0xF3 in the ANSI code page. The UTF-8 pair 0xC3 0xB3 gives the same letter when
        // the entry comes from Unix, but from Windows it is read as two OEM line-drawing
        // characters, which have no ANSI form.
        std::string raw;
        bool utf8Flag;
        std::uint16_t madeBy;
        std::string extra;
        std::string ansi;  // "" when the archive is refused for the name
    } cases[] = {
        {"oem850", "Relat\xA2rio.dll", false, kWindows, "", "Relat\xF3rio.dll"},
        {"oem850NotAs437", "Configura\x87\xC6o.dll", false, kWindows, "", "Configura\xE7\xE3o.dll"},
        {"utf8Flag", "Configura\xC3\xA7\xC3\xA3o.dll", true, kWindows, "", "Configura\xE7\xE3o.dll"},
        {"utf8FlagInAFolder", "pasta/\xE2\x82\xAC.txt", true, kWindows, "", "pasta\\\x80.txt"},
        {"utf8FromUnixWithoutFlag", "Relat\xC3\xB3rio.dll", false, kUnix, "", "Relat\xF3rio.dll"},
        {"oemFromUnix", "Relat\xA2rio.dll", false, kUnix, "", "Relat\xF3rio.dll"},
        {"utf8BytesFromWindowsAreOem", "Relat\xC3\xB3rio.dll", false, kWindows, "", ""},
        {"unicodePathField", "Relat?rio.dll", false, kWindows, UnicodePath("Relat?rio.dll", "Relat\xC3\xB3rio.dll"),
         "Relat\xF3rio.dll"},
        {"unicodePathFieldOfAnotherName", "Relat\xA2rio.dll", false, kWindows,
         UnicodePath("Relat\xA2rio.dll", "Outro.dll", 1), "Relat\xF3rio.dll"},
        {"noAnsiForm", "\xE4\xB8\xAD.dll", true, kWindows, "", ""},
        {"invalidUtf8", "a\xFF.dll", true, kWindows, "", ""},
    };
    for (const auto& c : cases) {
        ZipEntrySpec e = Entry(c.raw, "x", false);
        e.utf8Flag = c.utf8Flag;
        e.madeBy = c.madeBy;
        e.extra = c.extra;
        doubles::MemoryFileSystem fs;
        doubles::IconvCodec codec;
        // A plain member goes first, so the name under test is the second one, and a bad name
        // there must refuse the archive although the first is fine.
        fs.AddFile(kArchive, ZipBuilder().Add("antes.dll", "y").Add(e).Bytes());
        try {
            platform::ZipArchive zip(fs, codec, kArchive);
            // ASSERT rather than EXPECT, because the next line indexes the second member and must
            // not run without one.
            ASSERT_EQ(zip.Members().size(), 2u) << c.what;
            // Also catches a name that should have been refused: c.ansi is then empty and the name
            // read is not.
            EXPECT_EQ(zip.Members()[1].name, c.ansi) << c.what;
        } catch (const platform::ZipError& err) {
            EXPECT_EQ(c.ansi, "") << c.what << ": " << err.what();
            EXPECT_NE(std::string(err.what()).find("no form in the ANSI code page"), std::string::npos) << c.what;
        }
    }
}

TEST(ZipArchiveTest, MemberNameSafety) {
    // The names have backslashes, the form the reader gives them. Windows drops trailing dots and
    // blanks from a path part, so a part of two dots and a blank, or of three dots, counts as a
    // way up, while ..a and a..b are ordinary names. Device names count up to the first dot, so
    // NUL.tar.gz is refused, but COM10 and CONSOLE are longer names and pass.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Kal.exe", true},
        {"pasta\\sub\\a.dll", true},
        {"pasta\\", true},
        {"..a", true},
        {"a..b\\c", true},
        {".\\a", true},
        {"..\\a", false},
        {"a\\..\\..\\b", false},
        {"a\\..", false},
        {"\\windows\\a", false},
        {"\\\\server\\s\\a", false},
        {"C:a", false},
        {"C:\\a", false},
        {"a.txt:stream", false},
        {"a\\.. \\b", false},
        {"...\\b", false},
        {"", false},
        {"a\\\x01.txt", false},
        // Names Windows opens as devices, with any extension and in any folder.
        {"COM1.dll", false},
        {"con", false},
        {"sub\\LPT9.txt", false},
        {"NUL.tar.gz", false},
        {"aux .dll", false},
        {"prn\\a.dll", false},
        {"COM\xB9.dll", false},
        {"COM10.dll", true},
        {"CONSOLE.dll", true},
        {"com.dll", true},
        {"LPT0.dll", false},
        {"com0", false},
        {"CONIN$", false},
        {"sub\\conout$.txt", false},
        {"CLOCK$", false},
        {"CONIN", true},
        {"CLOCK.dll", true},
        {"a<b.dll", false},
        {"a>b.dll", false},
        {"a\"b.dll", false},
        {"a|b.dll", false},
        {"a?.dll", false},
        {"*.dll", false},
        {"a\\COM1x.dll", true},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(platform::IsSafeZipMemberName(name), safe) << name;
}

// Archives refused as a whole when they are read: one name for two members,
// or more than the limits let them expand to.
TEST(ZipArchiveTest, RefusesDuplicateNamesAndArchivesThatExpandTooFar) {
    const std::string zeros(3 << 20, '\0');  // deflates about a thousand times
    struct Case {
        const char* name;
        std::string bytes;
        // Empty braces take the default limits. The cases with 1000 cap the total: 600 + 600 bytes
        // go beyond it and 500 + 500 just fit. Their members are stored, so the ratio limit plays
        // no part in them.
        platform::ZipLimits limits;
        std::string message;  // "" when the archive is read
    } cases[] = {
        {"distinct", ZipBuilder().Add("a.dll", "1").Add("b.dll", "2").Bytes(), {}, ""},
        {"sameName", ZipBuilder().Add("a.dll", "1").Add("a.dll", "2").Bytes(), {}, "appears twice"},
        {"otherCase", ZipBuilder().Add("sub/A.dll", "1").Add("SUB\\a.DLL", "2").Bytes(), {}, "appears twice"},
        {"folderAndFile", ZipBuilder().Add("x/", "", false).Add("x", "2").Bytes(), {}, "appears twice"},
        // Windows drops trailing dots and blanks and folds case beyond ASCII.
        {"trailingDot", ZipBuilder().Add("Kal.exe", "1").Add("Kal.exe.", "2").Bytes(), {}, "appears twice"},
        {"trailingBlank", ZipBuilder().Add("Leia.txt", "1").Add("Leia.txt ", "2").Bytes(), {}, "appears twice"},
        {"folderWithTrailingDot",
         ZipBuilder().Add("pasta./a.dll", "1").Add("pasta/a.dll", "2").Bytes(),
         {},
         "appears twice"},
        {"accentedCase",
         [] {
             // The UTF-8 bytes of a small and a capital e with an acute accent. Folding ASCII
             // letters alone would take them for two names, though Windows would open the same
             // file for both.
             ZipEntrySpec a = Entry("\xC3\xA9.txt", "1", true), b = Entry("\xC3\x89.txt", "2", true);
             a.utf8Flag = b.utf8Flag = true;
             return ZipBuilder().Add(a).Add(b).Bytes();
         }(),
         {},
         "appears twice"},
        {"differentAccents",
         [] {
             // The counterpart: an accented and a plain e stay different names, so the comparison
             // may fold case but not strip accents. The second name is pure ASCII and needs no
             // flag.
             ZipEntrySpec a = Entry("\xC3\xA9.txt", "1", true), b = Entry("e.txt", "2", true);
             a.utf8Flag = true;
             return ZipBuilder().Add(a).Add(b).Bytes();
         }(),
         {},
         ""},
        {"ratio", ZipBuilder().Add("z.bin", zeros).Bytes(), {}, "expands more than 100 times"},
        {"ratioBelowItsThreshold", ZipBuilder().Add("z.bin", std::string(1 << 20, '\0')).Bytes(), {}, ""},
        {"total",
         ZipBuilder().Add("a.bin", std::string(600, 'a'), false).Add("b.bin", std::string(600, 'b'), false).Bytes(),
         {1000, 100, 1 << 20},
         "expands beyond 1000 bytes"},
        {"totalExactly",
         ZipBuilder().Add("a.bin", std::string(500, 'a'), false).Add("b.bin", std::string(500, 'b'), false).Bytes(),
         {1000, 100, 1 << 20},
         ""},
    };
    for (const Case& c : cases) {
        doubles::MemoryFileSystem fs;
        doubles::IconvCodec codec;
        fs.AddFile(kArchive, c.bytes);
        try {
            // Nothing but the constructor is called, so a refusal has to come from reading the
            // directory, before a member is extracted.
            platform::ZipArchive zip(fs, codec, kArchive, c.limits);
            EXPECT_EQ(c.message, "") << c.name;
        } catch (const platform::ZipError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            // An empty message is found in any text, so the search above passes for an archive
            // that should have been read. This line is what fails then.
            EXPECT_NE(c.message, "") << c.name;
        }
    }
}

// 0xFFFF entries in the end record is a count, unless a ZIP64 locator is there.
TEST(ZipArchiveTest, ReadsExactly65535MembersWithoutZip64) {
    ZipBuilder b;
    // The names run from f0 to f65534. The members are empty and stored, which keeps the archive
    // small and leaves the count as the point of the test.
    for (int i = 0; i < 0xFFFF; ++i) b.Add("f" + std::to_string(i), "", false);
    doubles::MemoryFileSystem fs;
    doubles::IconvCodec codec;
    fs.AddFile(kArchive, b.Bytes());
    platform::ZipArchive zip(fs, codec, kArchive);
    // Stops here on a wrong count, so back() is not called on an empty list.
    ASSERT_EQ(zip.Members().size(), 0xFFFFu);
    EXPECT_EQ(zip.Members().back().name, "f65534");
}

TEST(ZipArchiveTest, ExtractToFileSaysWhenTheDateCouldNotBeSet) {
    doubles::MemoryFileSystem fs;
    doubles::IconvCodec codec;
    fs.AddFile(kArchive, ZipBuilder().Add("Kal.exe", "MZ").Bytes());
    fs.AddDirectory("C:\\Out");
    platform::ZipArchive zip(fs, codec, kArchive);
    EXPECT_TRUE(zip.ExtractToFile(zip.Members()[0], kTarget));
    // The date is set on the temporary file, before the move, so the fault has to be placed on
    // that name and not on the target.
    fs.FailDatesOf(kTarget + ".~zip");
    // For a single file a missing date is reported through the result and the file is kept.
    // ExtractAll treats the same fault as a failure.
    EXPECT_FALSE(zip.ExtractToFile(zip.Members()[0], kTarget));
    EXPECT_EQ(fs.Contents(kTarget), "MZ");  // in place all the same, as before
    EXPECT_EQ(fs.List("C:\\Out"), std::vector<std::string>{"Kal.exe"});
}

TEST(ZipArchiveTest, ExtractAllCreatesFoldersAndDates) {
    doubles::MemoryFileSystem fs;
    doubles::IconvCodec codec;
    ZipEntrySpec older = Entry("sub/b.dll", "bbb", true);
    // Zip dates count seconds in steps of two, so the even 8 comes back exactly where an odd
    // number would not.
    older.date = {2021, 3, 4, 5, 6, 8, 0};
    fs.AddFile(kArchive, ZipBuilder().Add("a.exe", "aaa").Add("vazia/", "", false).Add(older).Bytes());
    // Makes the folder exist with an older a.exe in it, which ExtractAll must replace.
    fs.AddFile("C:\\Tmp\\a.exe", "replaced");
    platform::ZipArchive(fs, codec, kArchive).ExtractAll("C:\\Tmp");
    EXPECT_EQ(fs.Contents("C:\\Tmp\\a.exe"), "aaa");
    EXPECT_EQ(fs.Contents("C:\\Tmp\\sub\\b.dll"), "bbb");
    EXPECT_EQ(fs.LastWriteTime("C:\\Tmp\\sub\\b.dll"), DateTime::Encode({2021, 3, 4, 5, 6, 8, 0}));
    EXPECT_TRUE(fs.DirectoryExists("C:\\Tmp\\vazia"));
    // The listing shows the three entries and no scratch file. The empty folder is there because
    // the archive has an entry for it, and sub because its file needed it.
    EXPECT_EQ(fs.List("C:\\Tmp"), (std::vector<std::string>{"a.exe", "sub", "vazia"}));
}

TEST(ZipArchiveTest, ExtractAllRefusesAnUnsafeNameBeforeWritingAnything) {
    for (const std::string bad : {"../fora.dll", "/abs.dll", "C:/drive.dll", "ok/../../fora.dll"}) {
        doubles::MemoryFileSystem fs;
        doubles::IconvCodec codec;
        fs.AddDirectory("C:\\Tmp");
        // The harmless member comes first, so a check made member by member while writing would
        // already have put primeiro.dll in the folder.
        fs.AddFile(kArchive, ZipBuilder().Add("primeiro.dll", "1").Add(bad, "evil").Bytes());
        platform::ZipArchive zip(fs, codec, kArchive);
        // The archive opens despite the name; the refusal belongs to ExtractAll. The destination
        // does not exist yet and must not be created either.
        EXPECT_THROW(zip.ExtractAll("C:\\Tmp\\dentro"), platform::ZipError) << bad;
        // The names with two dots would land here, one level above the destination:
        // ok/../../fora.dll enters ok, leaves it and then leaves dentro.
        EXPECT_EQ(fs.List("C:\\Tmp"), (std::vector<std::string>{})) << bad;
        // A rooted name or one with a drive would land in the root of C:, which should hold just
        // the two folders set up above.
        EXPECT_EQ(fs.List("C:\\"), (std::vector<std::string>{"Tmp", "Trab"})) << bad;
    }
}

// A package installs whole or not at all: whatever fails, at whichever
// member, no file of it is left in the folder (found by the fault campaign:
// a date that could not be set once left the member in place as if it were
// another version).
TEST(ZipArchiveTest, ExtractAllPlacesNothingUnlessEveryMemberIsWhole) {
    // Two good members precede the one under test, so the fault strikes when others are already
    // written out or even moved into place.
    auto withLast = [](ZipEntrySpec last) {
        return ZipBuilder().Add("a.exe", "aaa").Add("sub/b.dll", "bbb").Add(std::move(last)).Build();
    };
    // The header fields are set apart from the data, so the entry can claim a method or flag that
    // its plain three bytes do not have. Flag bit 0 marks an encrypted member.
    auto memberOf = [](std::uint16_t method, std::uint16_t flags) {
        ZipEntrySpec e = Entry("c.dll", "ccc", false);
        e.method = method;
        e.moreFlags = flags;
        return e;
    };
    const struct {
        const char* what;
        BuiltZip zip;
        // The place of the fault chooses the stage. On c.dll.~zip it hits writing or dating the
        // scratch file; on c.dll itself the scratch files succeed and the final move fails, so
        // members already moved must be taken out again. In the last case the member's own name
        // equals the scratch name of a.exe.
        std::function<void(doubles::MemoryFileSystem&)> fault;
        // Empty in writeFails, where the search below then accepts whatever text the error
        // carries.
        std::string message;
    } cases[] = {
        {"crcOfTheLastWrong",
         [&] {
             BuiltZip z = withLast(Entry("c.dll", "ccc", false));
             z.bytes = Flip(z.bytes, z.members[2].data);
             return z;
         }(),
         [](auto&) {}, "CRC"},
        {"unsupportedMethod", withLast(memberOf(12, 0)), [](auto&) {}, "method 12"},
        {"encrypted", withLast(memberOf(0, 0x0001)), [](auto&) {}, "Encrypted"},
        {"dateNotSet", withLast(Entry("c.dll", "ccc", true)), [](auto& fs) { fs.FailDatesOf("C:\\Out\\c.dll.~zip"); },
         "date"},
        {"writeFails", withLast(Entry("c.dll", "ccc", true)),
         [](auto& fs) { fs.FailWriteCallsTo("C:\\Out\\c.dll.~zip"); }, ""},
        {"lastMoveFails", withLast(Entry("c.dll", "ccc", true)), [](auto& fs) { fs.FailWritesTo("C:\\Out\\c.dll"); },
         "move"},
        {"scratchNameTaken", withLast(Entry("a.exe.~zip", "x", true)), [](auto&) {}, "refused"},
    };
    for (const auto& c : cases) {
        doubles::MemoryFileSystem fs;
        doubles::IconvCodec codec;
        fs.AddFile(kArchive, c.zip.bytes);
        fs.AddDirectory("C:\\Out");
        // Comes after the archive and the folder were added, so the fault affects just the
        // extraction.
        c.fault(fs);
        try {
            platform::ZipArchive(fs, codec, kArchive).ExtractAll("C:\\Out");
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_FALSE(fs.EntryExists("C:\\Out\\a.exe") || fs.EntryExists("C:\\Out\\sub\\b.dll") ||
                     fs.EntryExists("C:\\Out\\c.dll"))
            << c.what;
        // Goes beyond the three final names: the folder sub may remain in C:\Out, but a scratch
        // file or other leftover in either folder fails the test.
        for (const char* folder : {"C:\\Out", "C:\\Out\\sub"})
            for (const auto& name : fs.List(folder)) EXPECT_EQ(name, "sub") << c.what << ": " << folder;
    }
}

}  // namespace
