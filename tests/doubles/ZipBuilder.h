#pragma once
// Writes zip archives byte by byte for tests: stored or deflated members,
// data descriptors, UTF-8 or code page 437 names, ZIP64 records; and tells
// where each field lies so that a test can damage it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace doubles {

struct ZipEntrySpec {
    std::string name;  // raw bytes as stored in the archive
    std::string data;
    bool deflate = true;
    bool utf8Flag = false;
    bool dataDescriptor = false;
    bool zip64 = false;  // sizes and offset through the ZIP64 extra field
    platform::DateParts date{2024, 6, 17, 10, 30, 0, 0};
    std::string compressed;                 // when set, the deflated data as it is, instead of RawDeflate(data)
    std::optional<std::uint16_t> method;    // when set, written instead of 0 or 8; data then goes in as it is
    std::uint16_t moreFlags = 0;            // or-ed into the general purpose flags
    std::string extra;                      // more extra fields, in the local and the central header
    std::optional<std::uint32_t> external;  // the central header's external attributes
    std::uint16_t madeBy = 20;              // its "version made by" (high byte: 3 for Unix)
};

struct BuiltZip {
    std::string bytes;
    struct Member {
        std::size_t localHeader, data, dataSize, central;
    };
    std::vector<Member> members;
    // Central directory field offsets relative to Member::central.
    static constexpr std::size_t kCentralCrc = 16, kCentralCompressed = 20, kCentralSize = 24;
};

class ZipBuilder {
public:
    ZipBuilder& Add(ZipEntrySpec e) {
        entries_.push_back(std::move(e));
        return *this;
    }
    ZipBuilder& Add(const std::string& name, const std::string& data, bool deflate = true) {
        ZipEntrySpec e;
        e.name = name;
        e.data = data;
        e.deflate = deflate;
        return Add(std::move(e));
    }
    // Writes the ZIP64 end records even when no member needs them.
    ZipBuilder& Zip64End(bool on = true) {
        zip64End_ = on;
        return *this;
    }
    BuiltZip Build() const;
    std::string Bytes() const { return Build().bytes; }

private:
    std::vector<ZipEntrySpec> entries_;
    bool zip64End_ = false;
};

// A member whose deflate stream, inflated at once into 64 KiB buffers (the
// reader's), is used up by the call that fills a buffer: what is left of the
// output comes only from one more call, without input.
struct Boundary {
    std::string data, compressed;
};
const Boundary& BoundaryMember();

// Raw deflate of data (no zlib header), as zip members hold it.
std::string RawDeflate(const std::string& data, int strategy = 0);

}  // namespace doubles
