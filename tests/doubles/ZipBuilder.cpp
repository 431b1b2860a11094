/*
 * Lays out zip archives field by field, and makes the deflate streams that go into them. Build
 * walks the entries once, appending each local header and payload to the output while collecting
 * the matching central headers in a separate string. That string is appended after the last
 * member, followed by the end records, which need its offset and size. Values from an entry's spec
 * are written as given, even when they disagree with the payload, so a test can describe an
 * inconsistent archive. BoundaryMember searches for a stream that ends exactly where an output
 * buffer fills.
 */
#include "ZipBuilder.h"

#include <zlib.h>

#include <stdexcept>

namespace doubles {
namespace {

// Zip fields are little-endian, so the low byte goes first: Put32 of 0x04034b50 writes 50 4B 03
// 04. The wider versions build on this one.
void Put16(std::string& b, std::uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Put64(std::string& b, std::uint64_t v) {
    Put32(b, static_cast<std::uint32_t>(v));
    Put32(b, static_cast<std::uint32_t>(v >> 32));
}

// Seconds are stored in units of two, so an odd second is rounded down: 31 is stored as 15 and
// reads back as 30. 10:30:00 gives 0x53C0.
std::uint16_t DosTime(const platform::DateParts& p) {
    return static_cast<std::uint16_t>(p.hour << 11 | p.minute << 5 | p.second / 2);
}
// Seven bits hold the years since 1980, which covers 1980 to 2107. 17 June 2024 gives 44, 6 and
// 17, packed as 0x58D1.
std::uint16_t DosDate(const platform::DateParts& p) {
    return static_cast<std::uint16_t>((p.year - 1980) << 9 | p.month << 5 | p.day);
}

}  // namespace

std::string RawDeflate(const std::string& data, int strategy) {
    z_stream z{};
    // Negative window bits tell zlib to leave out its header and checksum.
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    // deflateBound leaves room for the whole stream, so a single Z_FINISH call must reach
    // Z_STREAM_END; any other result is an error.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

namespace {

bool EndsAsTheBufferFills(const std::string& compressed) {
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    std::string out(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    bool hit = false;
    for (int rc = Z_OK; rc == Z_OK;) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        // Z_OK with no input left and no room left means that zlib still holds output or the end
        // of the stream, which only another call can deliver.
        hit = hit || (rc == Z_OK && z.avail_in == 0 && z.avail_out == 0);
    }
    inflateEnd(&z);
    return hit;
}

}  // namespace

// Fixed Huffman codes leave the stream's last bits where a search of a few
// seeds finds one that ends on the boundary.
const Boundary& BoundaryMember() {
    // The search runs once, on first use, and returns only when a seed fits; later calls share the
    // result.
    static const Boundary member = [] {
        for (std::uint32_t seed = 1;; ++seed) {
            Boundary m;
            std::uint32_t x = seed;
            // One byte more than the 64 KiB buffer, so the first inflate call can fill it and
            // still leave a byte to come.
            for (int i = 0; i < 64 * 1024 + 1; ++i) {
                // A fixed generator makes the data repeatable for each seed. The letter comes from
                // bits 16 to 18, since the lowest bits of such a generator repeat in short cycles.
                x = x * 1103515245u + 12345u;
                m.data += "abcdefgh"[(x >> 16) % 8];
            }
            m.compressed = RawDeflate(m.data, Z_FIXED);
            if (EndsAsTheBufferFills(m.compressed)) return m;
        }
    }();
    return member;
}

BuiltZip ZipBuilder::Build() const {
    BuiltZip z;
    std::string central;
    for (const auto& e : entries_) {
        // An explicit method turns compression off, even when deflate is set or compressed is
        // filled in.
        const bool deflated = e.deflate && !e.method;
        const std::string payload = !deflated ? e.data : !e.compressed.empty() ? e.compressed : RawDeflate(e.data);
        // The checksum and the uncompressed size come from data, even when a ready-made compressed
        // stream is the payload.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const std::uint16_t flags =
            static_cast<std::uint16_t>((e.utf8Flag ? 0x0800 : 0) | (e.dataDescriptor ? 0x0008 : 0) | e.moreFlags);
        const std::uint16_t method = e.method ? *e.method : deflated ? 8 : 0;
        BuiltZip::Member m{};
        m.localHeader = z.bytes.size();

        std::string& b = z.bytes;
        Put32(b, 0x04034b50);
        Put16(b, e.zip64 ? 45 : 20);
        Put16(b, flags);
        Put16(b, method);
        Put16(b, DosTime(e.date));
        Put16(b, DosDate(e.date));
        std::string localExtra;
        if (e.zip64) {
            Put16(localExtra, 0x0001);
            Put16(localExtra, 16);
            // The ZIP64 field holds the uncompressed size first, the reverse of the ordinary
            // header's order. With a data descriptor both are zero here, and the real values
            // follow the payload.
            Put64(localExtra, e.dataDescriptor ? 0 : e.data.size());
            Put64(localExtra, e.dataDescriptor ? 0 : payload.size());
        }
        localExtra += e.extra;
        Put32(b, e.dataDescriptor ? 0 : crc);
        Put32(b, e.zip64 ? 0xFFFFFFFF : e.dataDescriptor ? 0 : static_cast<std::uint32_t>(payload.size()));
        Put32(b, e.zip64 ? 0xFFFFFFFF : e.dataDescriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
        Put16(b, static_cast<std::uint32_t>(e.name.size()));
        Put16(b, static_cast<std::uint32_t>(localExtra.size()));
        b += e.name;
        b += localExtra;
        m.data = b.size();
        m.dataSize = payload.size();
        b += payload;
        if (e.dataDescriptor) {
            Put32(b, 0x08074b50);
            Put32(b, crc);
            // The descriptor's sizes are 8 bytes wide for a ZIP64 member and 4 otherwise.
            if (e.zip64) {
                Put64(b, payload.size());
                Put64(b, e.data.size());
            } else {
                Put32(b, static_cast<std::uint32_t>(payload.size()));
                Put32(b, static_cast<std::uint32_t>(e.data.size()));
            }
        }

        m.central = central.size();  // made absolute below
        std::string extra;
        if (e.zip64) {
            Put16(extra, 0x0001);
            // 24 bytes rather than the local header's 16, because the central field also carries
            // the local header's offset. The sizes are known by now, so they are written even with
            // a data descriptor.
            Put16(extra, 24);
            Put64(extra, e.data.size());
            Put64(extra, payload.size());
            Put64(extra, m.localHeader);
        }
        extra += e.extra;
        Put32(central, 0x02014b50);
        // The high byte, the host system, is kept, while ZIP64 sets the version in the low byte to
        // 45: 0x0314 becomes 0x032D.
        Put16(central, (e.madeBy & 0xFF00) | (e.zip64 ? 45 : e.madeBy & 0xFF));
        Put16(central, e.zip64 ? 45 : 20);
        Put16(central, flags);
        Put16(central, method);
        Put16(central, DosTime(e.date));
        Put16(central, DosDate(e.date));
        Put32(central, crc);
        Put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(payload.size()));
        Put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
        Put16(central, static_cast<std::uint32_t>(e.name.size()));
        Put16(central, static_cast<std::uint32_t>(extra.size()));
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        // Without explicit attributes, a name ending in a slash gets the directory bit 0x10 and
        // any other the archive bit 0x20.
        Put32(central, e.external ? *e.external : !e.name.empty() && e.name.back() == '/' ? 0x10 : 0x20);
        Put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(m.localHeader));
        central += e.name;
        central += extra;
        z.members.push_back(m);
    }
    const std::size_t cdOffset = z.bytes.size();
    // Until now these offsets counted from the start of the directory, whose place is known only
    // once all payloads are written.
    for (auto& m : z.members) m.central += cdOffset;
    z.bytes += central;
    // One ZIP64 member is enough to require the ZIP64 end records.
    const bool zip64 = zip64End_ || [&] {
        for (const auto& e : entries_)
            if (e.zip64) return true;
        return false;
    }();
    std::string& b = z.bytes;
    if (zip64) {
        const std::size_t recOffset = b.size();
        Put32(b, 0x06064b50);
        // The size leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 4 times 8 = 44.
        Put64(b, 44);
        Put16(b, 45);
        Put16(b, 45);
        Put32(b, 0);
        Put32(b, 0);
        Put64(b, entries_.size());
        Put64(b, entries_.size());
        Put64(b, central.size());
        Put64(b, cdOffset);
        Put32(b, 0x07064b50);
        Put32(b, 0);
        // The locator gives the position of the ZIP64 end record, so a reader can step back to it
        // from the end of the file.
        Put64(b, recOffset);
        Put32(b, 1);
    }
    Put32(b, 0x06054b50);
    Put16(b, 0);
    Put16(b, 0);
    // All ones in these counts, and in the size and offset below, send the reader to the ZIP64
    // record for the real values.
    Put16(b, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries_.size()));
    Put16(b, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries_.size()));
    Put32(b, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    Put32(b, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cdOffset));
    Put16(b, 0);
    return z;
}

}  // namespace doubles
