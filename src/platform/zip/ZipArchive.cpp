/*
 * Reads zip archives strictly and unpacks them, either from a file with random access or from
 * bytes as they arrive. Constructing a ZipArchive runs ReadDirectory, which finds the end record,
 * reads the central directory, compares every entry with its local header and refuses overlaps,
 * double names and excessive sizes; the extracting methods rely on the offsets and sizes settled
 * there. ExtractTo does the unpacking for ExtractToFile and ExtractAll, which write under a
 * scratch name and rename afterwards. ZipStreamExtractor unpacks the member at the front of an
 * archive before its directory is known, and ZipArchive::Streamed later tells whether that result
 * matches the directory.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Zip.h"

namespace platform {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// The end record is 22 bytes plus a comment whose length is a 16-bit field, so it starts at most
// 22 + 65535 = 65557 bytes before the end of a file with nothing after it.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
// A central directory larger than this is not an archive of ours.
constexpr std::uint64_t kMaxCentralDirectory = 64u << 20;
// What a member is written to before it takes its name.
const std::string kScratchSuffix = ".~zip";

// Zip numbers are little-endian whatever the machine: the bytes 50 4B give 0x4B50. The cast to
// unsigned char keeps bytes from 0x80 up from turning negative, and a read past the end throws, so
// Le32 and Le64, built on this one, are bounded too.
std::uint16_t Le16(const std::string& b, std::size_t at) {
    if (at + 2 > b.size()) throw ZipError("Zip archive damaged: record cut short");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t Le32(const std::string& b, std::size_t at) {
    return Le16(b, at) | static_cast<std::uint32_t>(Le16(b, at + 2)) << 16;
}
std::uint64_t Le64(const std::string& b, std::size_t at) {
    return Le32(b, at) | static_cast<std::uint64_t>(Le32(b, at + 4)) << 32;
}

// Unpacks the DOS bit fields. Seconds are stored halved, so the time 0x6C3D is hour 13, minute 33
// and 29 * 2 = 58 seconds. The result may be empty when the fields make no real date, and callers
// test it before they set a file's date.
std::optional<DateTime> FromDos(std::uint16_t time, std::uint16_t date) {
    DateParts p;
    p.year = 1980 + (date >> 9);
    p.month = (date >> 5) & 0x0F;
    p.day = date & 0x1F;
    p.hour = time >> 11;
    p.minute = (time >> 5) & 0x3F;
    p.second = (time & 0x1F) * 2;
    return DateTime::TryEncode(p);
}

// Decodes each sequence and checks the resulting code point, not just the bit patterns. C3 A9
// gives n = 1 and 3 << 6 | 0x29 = 0xE9, which is accepted.
bool IsValidUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The last byte of the sequence is at i + n and must lie inside the string; this keeps the
        // loop below from reading past the end.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // min refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 a three-byte sequence
        // must reach. Surrogates and values above 0x10FFFF are refused as well.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// A name as the established readers take it: UTF-8 when the flag says so;
// else the Info-ZIP Unicode Path field, when its CRC is that of the name it
// stands for; else, from a Unix archiver (which writes its locale's bytes,
// UTF-8 nowadays), the bytes when they are valid UTF-8; else the OEM code
// page, which is what archivers on Windows write.
std::string NameAsUtf8(TextCodec& codec, const std::string& raw, std::uint16_t flags, std::uint16_t madeBy,
                       const std::string& extra) {
    if (flags & 0x0800) return raw;
    for (std::size_t x = 0; x + 4 <= extra.size();) {
        const std::uint16_t id = Le16(extra, x), len = Le16(extra, x + 2);
        if (x + 4 + len > extra.size()) break;
        // The field holds a version byte, the CRC-32 of the raw name in 4 bytes and then the UTF-8
        // name, hence x + 9 and len - 5. A CRC that does not fit means the name was changed after
        // the field was written, so the field is passed over.
        if (id == 0x7075 && len > 5 && extra[x + 4] == 1 &&
            Le32(extra, x + 5) == static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()),
                                                                   static_cast<uInt>(raw.size()))))
            return extra.substr(x + 9, len - 5);
        x += 4 + len;
    }
    if ((madeBy >> 8) == 3 && IsValidUtf8(raw)) return raw;
    return codec.OemToUtf8(raw);
}

// A name as Windows compares it: letter case folded through the ANSI code
// page, and the trailing dots and blanks of every part dropped, as Windows
// drops them when it opens the file.
std::string NormalizedKey(const std::string& name) {
    // The result serves for comparison and is not a path to open. "dir/File.txt. " and
    // "DIR\FILE.TXT" give the same key; trailing separators go too, so a folder "a\" and a file
    // "a" collide.
    std::string k = AnsiUpper(name);
    std::replace(k.begin(), k.end(), '/', '\\');
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(k.find('\\', start), k.size());
        std::string part = k.substr(start, end - start);
        // "." and ".." consist of dots alone and would be trimmed to nothing, so they are kept as
        // they are.
        if (part != "." && part != "..")
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
        out += part;
        if (end == k.size()) break;
        out += '\\';
        start = end + 1;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (with 1252's superscript digits
// too), CONIN$, CONOUT$ and CLOCK$, whatever follows a dot: Windows opens
// the device, not a file.
bool IsDeviceName(const std::string& part) {
    // Cut at the first dot, then trimmed: "nul.txt" gives "NUL" and "con .log" gives "CON", both
    // devices, while "COM10" has five characters and is an ordinary name.
    std::string base = AsciiUpper(part.substr(0, part.find('.')));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
        if (base == device) return true;
    if (base.size() != 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return false;
    const unsigned char d = static_cast<unsigned char>(base[3]);
    return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

}  // namespace

// Tells whether a name, appended to a base folder, stays below it and names a plain file or
// folder. Absolute paths, drive letters, streams, parent references and devices are refused.
// Either slash is accepted as separator, and ExtractAll asks this for every member before it
// writes anything.
bool IsSafeZipMemberName(const std::string& name) {
    if (name.empty()) return false;
    std::string n = name;
    std::replace(n.begin(), n.end(), '/', '\\');
    if (n.front() == '\\') return false;
    for (unsigned char c : n)
        // Drive letters, streams, control characters and what Windows refuses in a name.
        if (c < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    std::size_t start = 0;
    // Runs up to and including n.size(), so that a name ending in a separator yields one last
    // empty part.
    while (start <= n.size()) {
        std::size_t end = n.find('\\', start);
        if (end == std::string::npos) end = n.size();
        const std::string part = n.substr(start, end - start);
        // Windows drops trailing dots and blanks: ".. " and "..." name the parent too.
        std::string trimmed = part;
        while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
        const bool last = end == n.size();
        // An empty part is accepted at the very end, where it marks a folder: "a\" passes, "a\\b"
        // does not. A lone "." is harmless and passes, while "..", "..." and " " trim to nothing
        // and are refused.
        if (!(part.empty() && last) && trimmed.empty() && part != ".") return false;
        if (IsDeviceName(part)) return false;
        start = end + 1;
    }
    return true;
}

ZipArchive::ZipArchive(FileSystem& fs, TextCodec& codec, const std::string& path, ZipLimits limits)
    : fs_(fs), path_(path), in_(fs.OpenRead(path)) {
    ReadDirectory(codec, limits);
}

// Takes over a reader that is already open; name then serves for the error messages.
ZipArchive::ZipArchive(FileSystem& fs, TextCodec& codec, std::unique_ptr<FileReader> in, const std::string& name,
                       ZipLimits limits)
    : fs_(fs), path_(name), in_(std::move(in)) {
    ReadDirectory(codec, limits);
}

// Works from the end of the file to its front: end record, ZIP64 record if there is one, central
// directory, then the local header of each member. It throws at the first contradiction, and since
// the constructors call it, an archive that fails here never becomes an object.
void ZipArchive::ReadDirectory(TextCodec& codec, const ZipLimits& limits) {
    const std::string& path = path_;
    const std::uint64_t fileSize = in_->Size();
    if (fileSize < kEndSize) throw ZipError("Not a zip archive: " + path);
    const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
    const std::uint64_t tailStart = fileSize - tailSize;
    const std::string tail = ReadAt(*in_, tailStart, tailSize);
    if (tail.size() != tailSize) throw ZipError("Zip archive damaged: cannot read its end: " + path);

    // The end record: the last signature whose comment runs exactly to the
    // end; else, as other readers take it, the last one whose comment fits,
    // with padding or a signature appended after it.
    std::optional<std::size_t> endAt;
    for (const bool exact : {true, false}) {
        // Counts down from the last position where 22 bytes fit, so the match nearest the end
        // wins. With a 10-byte comment the exact pass accepts i when i + 22 + 10 equals tailSize.
        for (std::size_t i = tailSize - kEndSize + 1; !endAt && i-- > 0;) {
            const std::size_t end = i + kEndSize + Le16(tail, i + 20);
            if (Le32(tail, i) == kEndSig && (exact ? end == tailSize : end <= tailSize)) endAt = i;
        }
        if (endAt) break;
    }
    if (!endAt) throw ZipError("Not a zip archive (no end of central directory): " + path);
    const std::size_t e = *endAt;
    std::uint64_t entries = Le16(tail, e + 10);
    std::uint64_t cdSize = Le32(tail, e + 12);
    std::uint64_t cdOffset = Le32(tail, e + 16);
    std::uint64_t cdLimit = tailStart + e;  // the central directory ends where the end records start
    // 0xFFFF entries is a count of its own unless a ZIP64 locator says otherwise.
    const bool zip64 =
        cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF || (e >= 20 && Le32(tail, e - 20) == kZip64LocatorSig);
    if (zip64) {
        if (e < 20 || Le32(tail, e - 20) != kZip64LocatorSig)
            throw ZipError("Zip archive damaged: ZIP64 locator missing: " + path);
        // The 20-byte locator sits directly before the end record and holds the offset of the
        // ZIP64 record after its signature and a 4-byte disk number.
        const std::uint64_t recOffset = Le64(tail, e - 20 + 8);
        if (recOffset + 56 > tailStart + e - 20)
            throw ZipError("Zip archive damaged: bad ZIP64 record offset: " + path);
        const std::string rec = ReadAt(*in_, recOffset, 56);
        if (rec.size() != 56 || Le32(rec, 0) != kZip64EndSig)
            throw ZipError("Zip archive damaged: ZIP64 end record missing: " + path);
        entries = Le64(rec, 32);
        cdSize = Le64(rec, 40);
        cdOffset = Le64(rec, 48);
        // With ZIP64 the directory must end where the ZIP64 record begins, not at the old end
        // record.
        cdLimit = recOffset;
    } else if (Le16(tail, e + 4) != 0 || Le16(tail, e + 6) != 0) {
        throw ZipError("Split zip archives are not supported: " + path);
    }
    // The directory must fill the space up to the end records exactly, so no stray bytes can sit
    // between them. An archive with data put in front and its offsets not adjusted fails here too.
    // The offset is compared first, which keeps the subtraction from wrapping.
    if (cdOffset > cdLimit || cdSize != cdLimit - cdOffset || cdSize > kMaxCentralDirectory)
        throw ZipError("Zip archive damaged: central directory out of place: " + path);
    // Member headers, data and descriptors must all lie below this offset; ReadLocalHeader and
    // Streamed measure against it.
    dataLimit_ = cdOffset;

    const std::string cd = ReadAt(*in_, cdOffset, static_cast<std::size_t>(cdSize));
    if (cd.size() != cdSize) throw ZipError("Zip archive damaged: central directory cut short: " + path);
    std::size_t at = 0;
    std::vector<std::string> rawNames;
    // entries comes from the file and may be huge, so nothing is reserved for it: a count that is
    // too high throws as soon as the directory runs out, and one that is too low leaves bytes
    // over, which is caught after the loop.
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (at + 46 > cd.size() || Le32(cd, at) != kCentralSig)
            throw ZipError("Zip archive damaged: central directory entry " + std::to_string(i) + ": " + path);
        ZipMember m;
        const std::uint16_t madeBy = Le16(cd, at + 4);
        m.flags = Le16(cd, at + 8);
        m.method = Le16(cd, at + 10);
        m.modified = FromDos(Le16(cd, at + 12), Le16(cd, at + 14));
        m.crc32 = Le32(cd, at + 16);
        m.compressedSize = Le32(cd, at + 20);
        m.size = Le32(cd, at + 24);
        const std::size_t nameLen = Le16(cd, at + 28), extraLen = Le16(cd, at + 30), commentLen = Le16(cd, at + 32);
        const std::uint32_t external = Le32(cd, at + 38);
        m.localHeaderOffset = Le32(cd, at + 42);
        const std::size_t nameAt = at + 46;
        if (nameAt + nameLen + extraLen + commentLen > cd.size())
            throw ZipError("Zip archive damaged: central directory entry " + std::to_string(i) + ": " + path);
        const std::string raw = cd.substr(nameAt, nameLen);
        // ZIP64 extra field: the 64-bit values of the fields saturated above, in order.
        for (std::size_t x = nameAt + nameLen; x + 4 <= nameAt + nameLen + extraLen;) {
            const std::uint16_t id = Le16(cd, x), len = Le16(cd, x + 2);
            if (x + 4 + len > nameAt + nameLen + extraLen) throw ZipError("Zip archive damaged: extra field: " + path);
            if (id == 0x0001) {
                std::size_t v = x + 4;
                const std::size_t end = v + len;
                // Hands out the next 8 bytes of the field. The field stores no marks of which
                // values it holds, so the order of the three calls below is part of the format:
                // size, compressed size, offset. If only the offset is saturated, it is the first
                // value.
                auto next = [&]() {
                    if (v + 8 > end) throw ZipError("Zip archive damaged: ZIP64 field too short: " + path);
                    const std::uint64_t r = Le64(cd, v);
                    v += 8;
                    return r;
                };
                if (m.size == 0xFFFFFFFF) m.size = next();
                if (m.compressedSize == 0xFFFFFFFF) m.compressedSize = next();
                if (m.localHeaderOffset == 0xFFFFFFFF) m.localHeaderOffset = next();
            }
            x += 4 + len;
        }
        const std::string utf8 = NameAsUtf8(codec, raw, m.flags, madeBy, cd.substr(nameAt + nameLen, extraLen));
        const std::optional<std::string> ansi = codec.Utf8ToAnsiExact(utf8);
        // Windows would write such a name otherwise than it reads, or not at all.
        if (!ansi)
            throw ZipError("Zip member name refused, it has no form in the ANSI code page: " + codec.Utf8ToAnsi(utf8) +
                           ": " + path);
        m.name = *ansi;
        std::replace(m.name.begin(), m.name.end(), '/', '\\');
        // A folder is known by its trailing separator or by the DOS directory attribute, as some
        // archivers write just one of them.
        m.isDirectory = (!m.name.empty() && m.name.back() == '\\') || (external & kAttrDirectory);
        // Unix archivers keep the file type in the high half of the attributes.
        m.isLink = (madeBy >> 8) == 3 && ((external >> 16) & 0xF000) == 0xA000;
        members_.push_back(std::move(m));
        // Kept in the same order as members_, because the local header must repeat the undecoded
        // bytes of the name.
        rawNames.push_back(raw);
        at = nameAt + nameLen + extraLen + commentLen;
    }
    if (at != cd.size()) throw ZipError("Zip archive damaged: central directory size does not match: " + path);
    for (std::size_t i = 0; i < members_.size(); ++i) ReadLocalHeader(members_[i], rawNames[i]);
    // Each member's bytes its own: readers must not find one member's data
    // inside another's.
    std::vector<const ZipMember*> byOffset;
    // The pointers stay valid because members_ no longer grows from here on.
    for (const auto& m : members_) byOffset.push_back(&m);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const ZipMember* a, const ZipMember* b) { return a->localHeaderOffset < b->localHeaderOffset; });
    // Sorted by offset, comparing neighbours is enough: if each member ends before the next
    // begins, no two overlap.
    for (std::size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i - 1]->dataOffset + byOffset[i - 1]->compressedSize > byOffset[i]->localHeaderOffset)
            throw ZipError("Zip archive refused: members " + byOffset[i - 1]->name + " and " + byOffset[i]->name +
                           " overlap: " + path);

    // One name, one member: readers that take the first and readers that take
    // the last must not see different files.
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (const auto& m : members_) {
        if (!names.insert(NormalizedKey(m.name)).second)
            throw ZipError("Zip archive refused: member " + m.name + " appears twice: " + path);
        // total never exceeds maxTotalSize, so the subtraction cannot wrap, whereas adding m.size
        // to total first could overflow with a 64-bit size.
        if (m.size > limits.maxTotalSize - total)
            throw ZipError("Zip archive refused: expands beyond " + std::to_string(limits.maxTotalSize) +
                           " bytes: " + path);
        total += m.size;
        // The division drops the remainder: were maxRatio 100, 1009 bytes from 10 would pass as
        // 100 and 1010 would be refused as 101. The divisor is at least 1 so that a compressed
        // size of 0 does not divide by zero.
        if (m.size > limits.ratioFrom && m.size / std::max<std::uint64_t>(m.compressedSize, 1) > limits.maxRatio)
            throw ZipError("Zip archive refused: member " + m.name + " expands more than " +
                           std::to_string(limits.maxRatio) + " times: " + path);
    }
}

// Compares as Windows would, so letter case and the kind of slash do not matter. Folders are
// passed over, and null means no such file. The pointer leads into members_ and is good as long as
// the archive object lives.
const ZipMember* ZipArchive::Find(const std::string& name) const {
    const std::string key = NormalizedKey(name);
    for (const auto& m : members_)
        if (!m.isDirectory && NormalizedKey(m.name) == key) return &m;
    return nullptr;
}

// The local header must say what the central directory says: readers that
// walk the local headers must not find other names, methods or data.
void ZipArchive::ReadLocalHeader(ZipMember& m, const std::string& rawName) {
    const std::string where = path_ + " (" + m.name + ")";
    const std::string local = m.localHeaderOffset < dataLimit_ ? ReadAt(*in_, m.localHeaderOffset, 30) : std::string();
    if (local.size() != 30 || Le32(local, 0) != kLocalSig)
        throw ZipError("Zip archive damaged: local header missing: " + where);
    const std::size_t nameLen = Le16(local, 26), extraLen = Le16(local, 28);
    // The lengths are taken from the local header because its extra field may differ in length
    // from the one in the central directory.
    m.dataOffset = m.localHeaderOffset + 30 + nameLen + extraLen;
    // Written as a subtraction, after the first test has made sure it cannot wrap, since a sum
    // with a 64-bit size might overflow.
    if (m.dataOffset > dataLimit_ || m.compressedSize > dataLimit_ - m.dataOffset)
        throw ZipError("Zip archive damaged: member runs past its data: " + where);
    const std::string rest = ReadAt(*in_, m.localHeaderOffset + 30, nameLen + extraLen);
    const std::uint16_t flags = Le16(local, 6);
    auto differs = [&](const char* what) {
        return ZipError(std::string("Zip archive damaged: local header and central directory differ (") + what +
                        "): " + where);
    };
    if (rest.compare(0, nameLen, rawName) != 0 || nameLen != rawName.size()) throw differs("name");
    if (Le16(local, 8) != m.method) throw differs("method");
    if ((flags & 0x0001) != (m.flags & 0x0001)) throw differs("encryption");
    // An archiver that could not seek back leaves the sizes and CRC in the header unset, so the
    // descriptor behind the data is compared in their place.
    if (flags & 0x0008) {
        // Sizes and CRC follow the data, after an optional signature, in 4 or 8 bytes.
        const std::uint64_t at = m.dataOffset + m.compressedSize;
        const std::string d = ReadAt(*in_, at, static_cast<std::size_t>(std::min<std::uint64_t>(24, dataLimit_ - at)));
        const std::size_t sig = d.size() >= 4 && Le32(d, 0) == 0x08074b50 ? 4 : 0;
        // Nothing in the descriptor tells its width, so both layouts are tried: CRC and two 4-byte
        // sizes make 12 bytes, CRC and two 8-byte sizes make 20. With the signature the longest is
        // 24, the amount read above.
        const bool small = d.size() >= sig + 12 && Le32(d, sig) == m.crc32 && Le32(d, sig + 4) == m.compressedSize &&
                           Le32(d, sig + 8) == m.size;
        const bool large = d.size() >= sig + 20 && Le32(d, sig) == m.crc32 && Le64(d, sig + 4) == m.compressedSize &&
                           Le64(d, sig + 12) == m.size;
        if (!small && !large) throw differs("data descriptor");
        return;
    }
    std::uint64_t compressed = Le32(local, 18), size = Le32(local, 22);
    for (std::size_t x = nameLen; x + 4 <= rest.size();) {
        const std::uint16_t id = Le16(rest, x), len = Le16(rest, x + 2);
        // In a local header the ZIP64 field carries both sizes, the unpacked one first, hence the
        // 16 bytes asked for.
        if (id == 0x0001 && len >= 16 && x + 4 + 16 <= rest.size()) {
            if (size == 0xFFFFFFFF) size = Le64(rest, x + 4);
            if (compressed == 0xFFFFFFFF) compressed = Le64(rest, x + 12);
        }
        x += 4 + len;
    }
    if (Le32(local, 14) != m.crc32) throw differs("CRC");
    if (compressed != m.compressedSize || size != m.size) throw differs("sizes");
}

// Refuses what ExtractTo cannot turn into a correct file. ExtractAll calls it for every file
// member before the first write, so an unsupported member late in the archive leaves nothing half
// done.
void ZipArchive::CheckExtractable(const ZipMember& m) const {
    const std::string where = path_ + " (" + m.name + ")";
    if (m.flags & 0x0001) throw ZipError("Encrypted zip member: " + where);
    // Written as a file it would hold the link's text in place of what it names.
    if (m.isLink) throw ZipError("Zip member is a symbolic link: " + where);
    if (m.method != 0 && m.method != 8)
        throw ZipError("Unsupported zip compression method " + std::to_string(m.method) + ": " + where);
    if (m.method == 0 && m.compressedSize != m.size)
        throw ZipError("Zip archive damaged: stored member sizes differ: " + where);
}

// Writes the member's unpacked bytes to out and throws unless length and CRC agree with the
// directory. The CRC is known only after the last byte, so out may already hold bad data when this
// throws; the callers here therefore write to a scratch file.
void ZipArchive::ExtractTo(const ZipMember& m, FileWriter& out) {
    const std::string where = path_ + " (" + m.name + ")";
    CheckExtractable(m);
    const std::uint64_t dataStart = m.dataOffset;
    in_->Seek(dataStart);
    std::uint64_t remaining = m.compressedSize, produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    std::vector<char> inBuf(64 * 1024), outBuf(64 * 1024);
    auto emit = [&](const char* data, std::size_t n) {
        produced += n;
        // Tested before the write, so out never receives more than the size the directory
        // promised.
        if (produced > m.size) throw ZipError("Zip archive damaged: member longer than its size: " + where);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
        trace::Scope timed(trace::Stage::ExtractedWrite);
        out.Write(data, n);
    };
    auto readChunk = [&]() -> std::size_t {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, inBuf.size()));
        const std::size_t n = want == 0 ? 0 : in_->Read(inBuf.data(), want);
        // remaining says that more bytes are due, so a read of nothing means the file ended early;
        // without this the stored loop would never finish.
        if (want != 0 && n == 0) throw ZipError("Zip archive damaged: truncated: " + where);
        remaining -= n;
        return n;
    };

    if (m.method == 0) {
        while (remaining > 0) {
            const std::size_t n = readChunk();
            emit(inBuf.data(), n);
        }
    } else {
        z_stream z{};
        // Negative window bits mean raw deflate: zip data carries no zlib header or checksum.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("Cannot start inflate: " + where);
        // Frees the zlib state on every way out, including the throws from readChunk, emit and
        // out.Write.
        struct End {
            z_stream& z;
            ~End() { inflateEnd(&z); }
        } end{z};
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            // With the input used up, inflate may still hold output that did
            // not fit: only a call that can make no progress means the end.
            if (z.avail_in == 0 && remaining > 0) {
                z.avail_in = static_cast<uInt>(readChunk());
                z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
            }
            z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
            z.avail_out = static_cast<uInt>(outBuf.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_BUF_ERROR && z.avail_in == 0 && remaining == 0)
                throw ZipError("Zip archive damaged: compressed data ends early: " + where);
            if (rc != Z_OK && rc != Z_STREAM_END) throw ZipError("Zip archive damaged: bad compressed data: " + where);
            emit(outBuf.data(), outBuf.size() - z.avail_out);
        }
        // The deflate stream marks its own end; compressed bytes left over after it mean that the
        // directory's compressed size is wrong.
        if (z.avail_in != 0 || remaining != 0)
            throw ZipError("Zip archive damaged: compressed size does not match: " + where);
    }
    if (produced != m.size) throw ZipError("Zip archive damaged: member shorter than its size: " + where);
    if (static_cast<std::uint32_t>(crc) != m.crc32) throw ZipError("Zip archive damaged: CRC mismatch: " + where);
}

// True when the streamed output can stand for m without unpacking it again. The stream began at
// byte 0 of the archive, so the member's local header must be there, and header length, method,
// byte counts and CRC must all equal those of the directory, which the extractor had not seen
// while it ran.
bool ZipArchive::Streamed(const ZipMember& m, const ZipStreamExtractor& s) const {
    return s.state_ == ZipStreamExtractor::State::Done && m.localHeaderOffset == 0 && !(m.flags & 0x0001) &&
           !m.isLink && m.method == s.method_ && s.headerSize_ == m.dataOffset && s.headerSize_ <= dataLimit_ &&
           m.compressedSize <= dataLimit_ - s.headerSize_ && s.consumed_ == m.compressedSize && s.produced_ == m.size &&
           s.crc_ == m.crc32;
}

// Keeps the zlib state and its output buffer alive between calls of Feed. Copying is deleted
// because two copies would end the same zlib state twice.
struct ZipStreamExtractor::Inflater {
    z_stream z{};
    std::vector<char> out = std::vector<char>(64 * 1024);
    Inflater() {
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("Cannot start inflate");
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

ZipStreamExtractor::ZipStreamExtractor(FileWriter& out, const ZipLimits& limits, std::uint64_t maxSize)
    : out_(out), limits_(limits), maxSize_(maxSize), crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {}

ZipStreamExtractor::~ZipStreamExtractor() = default;

// A quiet end instead of an exception: later calls of Feed do nothing and Streamed answers false.
// It frees the inflater, so a caller must look at state_ before it touches zlib again.
void ZipStreamExtractor::GiveUp() {
    state_ = State::GaveUp;
    inflater_.reset();
}

void ZipStreamExtractor::Emit(const char* data, std::size_t n) {
    produced_ += n;
    // The final size is not known yet, so the limits are applied to the running counts, before the
    // bytes are written. consumed_ must already include the input behind these bytes, or the ratio
    // would come out too high.
    if (produced_ > maxSize_ ||
        (produced_ > limits_.ratioFrom && produced_ / std::max<std::uint64_t>(consumed_, 1) > limits_.maxRatio)) {
        GiveUp();
        return;
    }
    if (n == 0) return;
    crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
    out_.Write(data, n);
}

// Takes the archive in pieces of any size, cut anywhere. The header is gathered first, then data
// is unpacked as it comes; what follows the end of the member is ignored, as is everything after
// GiveUp.
void ZipStreamExtractor::Feed(const char* data, std::size_t size) {
    while (size > 0 && state_ == State::Header) {
        // The target is first the 30 fixed bytes and then, once the lengths are known, the whole
        // header. With a name of 8 bytes and no extra field headerSize_ becomes 38, so 8 more
        // bytes are gathered.
        const std::size_t want = (headerSize_ ? headerSize_ : 30) - header_.size();
        const std::size_t n = std::min(want, size);
        header_.append(data, n);
        data += n;
        size -= n;
        if (!headerSize_ && header_.size() == 30) {
            const std::uint16_t flags = Le16(header_, 6);
            method_ = Le16(header_, 8);
            if (Le32(header_, 0) != kLocalSig || (flags & 0x0001)) return GiveUp();
            if (method_ == 0) {
                // A stored member's length is known from its header only.
                storedLeft_ = Le32(header_, 18);
                // Stored data has no end mark of its own, so a size left to a descriptor or to a
                // ZIP64 field leaves no way to tell where it stops.
                if ((flags & 0x0008) || storedLeft_ == 0xFFFFFFFF) return GiveUp();
            } else if (method_ == 8) {
                inflater_ = std::make_unique<Inflater>();
            } else {
                return GiveUp();
            }
            headerSize_ = 30 + Le16(header_, 26) + Le16(header_, 28);
        }
        if (headerSize_ && header_.size() == headerSize_) {
            state_ = State::Data;
            // An empty stored member has no data to wait for, and a later call might never come.
            if (method_ == 0 && storedLeft_ == 0) state_ = State::Done;
        }
    }
    if (size == 0 || state_ != State::Data) return;
    if (method_ == 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, storedLeft_));
        consumed_ += n;
        storedLeft_ -= n;
        Emit(data, n);
        // Emit may have given up; testing for Data keeps that from being overwritten with Done.
        if (state_ == State::Data && storedLeft_ == 0) state_ = State::Done;
        return;
    }
    z_stream& z = inflater_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(inflater_->out.data());
        z.avail_out = static_cast<uInt>(inflater_->out.size());
        const uInt before = z.avail_in;
        const int rc = inflate(&z, Z_NO_FLUSH);
        consumed_ += before - z.avail_in;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) return;  // all of this piece taken, nothing more to give
        if (rc != Z_OK && rc != Z_STREAM_END) return GiveUp();
        // Room left in the output means that inflate had nothing more to give. If 100000 bytes
        // come out of one piece, the first round fills all 65536 and goes on, and the second gives
        // 34464 and returns. Both flags are read before Emit, which may free the inflater.
        const bool full = z.avail_out == 0, drained = z.avail_in == 0;
        Emit(inflater_->out.data(), inflater_->out.size() - z.avail_out);
        // After giving up, z refers to a freed object, so the loop must be left here.
        if (state_ != State::Data) return;
        if (rc == Z_STREAM_END) {
            state_ = State::Done;
            inflater_.reset();
            return;
        }
        if (drained && !full) return;
    }
}

// Unpacks beside the target and renames at the end, so a damaged member leaves an existing target
// as it was. False means that the file is in place but its date could not be set; other failures
// throw.
bool ZipArchive::ExtractToFile(const ZipMember& m, const std::string& target) {
    const std::string temp = target + kScratchSuffix;
    bool dated = true;
    try {
        auto w = fs_.OpenWrite(temp, WriteMode::CreateAlways);
        ExtractTo(m, *w);
        // Closed before dating and renaming, as a later write could change the date and an open
        // file may refuse the move.
        w->Close();
        w.reset();
        if (m.modified) dated = fs_.SetLastWriteTime(temp, *m.modified);
        if (!fs_.MoveFileReplace(temp, target)) throw IOError("Cannot move the extracted file to " + target);
    } catch (...) {
        // The writer was local to the try block and is gone by now, so the scratch file is no
        // longer held open by it.
        fs_.DeleteFile(temp);
        throw;
    }
    return dated;
}

// Unpacks the whole archive below baseDir in three passes: check all names and methods, write
// every file under its scratch name, then rename them. Unlike ExtractToFile it treats a date that
// cannot be set as an error.
void ZipArchive::ExtractAll(const std::string& baseDir) {
    // All that can be known without writing is checked first.
    std::set<std::string> keys;
    for (const auto& m : members_) keys.insert(NormalizedKey(m.name));
    for (const auto& m : members_) {
        if (!IsSafeZipMemberName(m.name)) throw ZipError("Zip member name refused: " + m.name + " in " + path_);
        if (m.isDirectory) continue;
        CheckExtractable(m);
        // With members "a.txt" and "a.txt.~zip" the scratch file of the first would be the target
        // of the second, so such an archive is refused.
        if (keys.count(NormalizedKey(m.name + kScratchSuffix)))
            throw ZipError("Zip member name refused: " + m.name + kScratchSuffix + " in " + path_);
    }
    const std::string base = IncludeTrailingBackslash(baseDir);
    fs_.ForceDirectories(base);
    // Every member is written beside its place and checked; only when all
    // are whole do they take their names, so a damaged archive places nothing.
    struct Written {
        std::string scratch, target;
    };
    std::vector<Written> written;
    std::size_t placed = 0;
    try {
        for (const auto& m : members_) {
            std::string rel = m.name;
            while (!rel.empty() && rel.back() == '\\') rel.pop_back();
            const std::string target = base + rel;
            if (m.isDirectory) {
                if (!fs_.DirectoryExists(target) && !fs_.ForceDirectories(target))
                    throw IOError("Cannot create folder " + target);
                continue;
            }
            const std::string folder = ExtractFilePath(target);
            if (!fs_.DirectoryExists(folder) && !fs_.ForceDirectories(folder))
                throw IOError("Cannot create folder " + folder);
            // Recorded before the file is opened, so the cleanup below also finds one that failed
            // while being written.
            written.push_back({target + kScratchSuffix, target});
            auto w = fs_.OpenWrite(written.back().scratch, WriteMode::CreateAlways);
            ExtractTo(m, *w);
            w->Close();
            w.reset();
            // A member without its date would pass for another version of the file.
            if (m.modified && !fs_.SetLastWriteTime(written.back().scratch, *m.modified))
                throw IOError("Cannot set the date of the extracted " + target);
        }
        for (; placed < written.size(); ++placed)
            if (!fs_.MoveFileReplace(written[placed].scratch, written[placed].target))
                throw IOError("Cannot move the extracted file to " + written[placed].target);
    } catch (...) {
        // Files already renamed are removed under their final names, the rest under their scratch
        // names. If the second of three moves fails, placed is 1: the first target and the last
        // two scratch files are deleted.
        for (std::size_t i = 0; i < written.size(); ++i)
            fs_.DeleteFile(i < placed ? written[i].target : written[i].scratch);
        throw;
    }
}

// Opens the archive for one member, with all the checks of the constructor over the whole
// directory. A missing member throws; the result is that of ExtractToFile, false when the date was
// not set.
bool ExtractZipMember(FileSystem& fs, TextCodec& codec, const std::string& archive, const std::string& memberName,
                      const std::string& target) {
    ZipArchive zip(fs, codec, archive);
    const ZipMember* m = zip.Find(memberName);
    if (!m) throw ZipError("Zip archive " + archive + " holds no member " + memberName);
    return zip.ExtractToFile(*m, target);
}

}  // namespace platform
