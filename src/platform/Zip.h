#pragma once
// Reading zip archives: stored and deflated members, data descriptors, names
// in UTF-8 or the OEM code page, ZIP64 sizes. Works on the FileSystem interface,
// so the same code runs on Windows and in the native tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/TextCodec.h"

namespace platform {

// A damaged or unsupported archive, or a member that may not be extracted.
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ZipMember {
    std::string name;  // ANSI, backslashes as separators, as stored otherwise
    bool isDirectory = false;
    bool isLink = false;       // a symbolic link, never extracted
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;      // where its data starts, after the local header
    std::optional<DateTime> modified;  // the member's MS-DOS date and time, local
};

// True when the name stays below the folder it is extracted into: not
// absolute, no drive letter or stream, no ".." (nor a name Windows would read
// as one, such as ".. "), no character Windows refuses in a name, and no part
// that Windows opens as a device (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9,
// CONIN$, CONOUT$, CLOCK$, with any extension).
bool IsSafeZipMemberName(const std::string& name);

// What an archive may expand to: a small archive must not fill the disk.
struct ZipLimits {
    std::uint64_t maxTotalSize = std::uint64_t{1} << 30;  // all members together
    std::uint64_t maxRatio = 100;                         // size / compressed size of one member...
    std::uint64_t ratioFrom = std::uint64_t{1} << 20;     // ...once it is larger than this
};

// Inflates the member at the start of an archive while the archive is still
// arriving, into out. What it writes is unverified until the archive is:
// ZipArchive::Streamed tells, once the archive is whole and checked, whether
// it is exactly what ExtractTo would have written. Anything it does not
// expect, more than maxSize bytes or a ratio beyond the limits make it give
// up and write no more; only the errors of out are thrown.
class ZipStreamExtractor {
public:
    ZipStreamExtractor(FileWriter& out, const ZipLimits& limits, std::uint64_t maxSize);
    ~ZipStreamExtractor();
    ZipStreamExtractor(const ZipStreamExtractor&) = delete;
    ZipStreamExtractor& operator=(const ZipStreamExtractor&) = delete;

    void Feed(const char* data, std::size_t size);
    bool GaveUp() const { return state_ == State::GaveUp; }

private:
    friend class ZipArchive;
    enum class State { Header, Data, Done, GaveUp };
    struct Inflater;
    void Emit(const char* data, std::size_t size);
    void GiveUp();

    FileWriter& out_;
    ZipLimits limits_;
    std::uint64_t maxSize_;
    State state_ = State::Header;
    std::string header_;          // the local header, as far as it came
    std::size_t headerSize_ = 0;  // known after its first 30 bytes
    std::uint16_t method_ = 0;
    std::uint64_t storedLeft_ = 0, consumed_ = 0, produced_ = 0;
    std::uint32_t crc_ = 0;
    std::unique_ptr<Inflater> inflater_;
};

class ZipArchive {
public:
    // Reads the central directory and the local headers. Throws ZipError for
    // anything that is not a readable zip archive, for local headers that
    // disagree with the central directory, for members that overlap, for two
    // members that Windows would take for one name (letter case and trailing
    // dots and blanks aside), for a name without an ANSI form and for sizes
    // beyond limits; IOError when the file cannot be read.
    ZipArchive(FileSystem& fs, TextCodec& codec, const std::string& path, ZipLimits limits = {});
    // The same over a file already open (name is for the messages).
    ZipArchive(FileSystem& fs, TextCodec& codec, std::unique_ptr<FileReader> in, const std::string& name,
               ZipLimits limits = {});

    const std::vector<ZipMember>& Members() const { return members_; }
    // The member with this name, compared as Windows compares file names
    // ('/' and '\' alike); null when there is none.
    const ZipMember* Find(const std::string& name) const;

    // Streams the member's bytes to out, checking sizes and CRC; throws
    // ZipError when they do not match (out has then seen part of the data).
    void ExtractTo(const ZipMember& member, FileWriter& out);
    // Whether streamed, fed with this archive's bytes, wrote exactly what
    // ExtractTo would write of member: the same local header, data, sizes
    // and CRC.
    bool Streamed(const ZipMember& member, const ZipStreamExtractor& streamed) const;
    // Writes the member to target through a temporary file beside it and
    // gives it the member's date; on failure target is left as it was.
    // False when the file is in place but its date could not be set.
    bool ExtractToFile(const ZipMember& member, const std::string& target);
    // Every member below baseDir (folders created), all or none: names,
    // methods and encryption are checked before anything is written, and the
    // members take their names only once every one is written whole with its
    // CRC matched. On failure no file of the archive is left in baseDir (a
    // file it would have replaced may be gone); folders may remain.
    void ExtractAll(const std::string& baseDir);

private:
    void ReadDirectory(TextCodec& codec, const ZipLimits& limits);
    void ReadLocalHeader(ZipMember& m, const std::string& rawName);
    // Throws ZipError when the member cannot be extracted at all.
    void CheckExtractable(const ZipMember& m) const;

    FileSystem& fs_;
    std::string path_;
    std::unique_ptr<FileReader> in_;
    std::uint64_t dataLimit_ = 0;  // where member data must end: the central directory
    std::vector<ZipMember> members_;
};

// Convenience: extract one member by name to target; throws ZipError when the
// archive has no such member. False when its date could not be set.
bool ExtractZipMember(FileSystem& fs, TextCodec& codec, const std::string& archive, const std::string& memberName,
                      const std::string& target);

}  // namespace platform
