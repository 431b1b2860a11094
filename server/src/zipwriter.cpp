/*
 * Streams one source through raw deflate into a zip archive, built front to back. A local header
 * with zero CRC and sizes goes out first, then the compressed data chunk by chunk, so memory use
 * does not grow with the source. Once the source ends, the known values are written over that
 * header at offset 0, and the central directory and end record go straight after the data.
 * Failures are thrown and can leave a partial archive in out_fd.
 */
#include "zipwriter.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kalsrv {

namespace {

void put16(std::string& b, uint32_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, and put16 low byte first: 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// write may take only part of the buffer, so the loop goes on from where it stopped.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("archive write failed: ") + std::strerror(errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Leaves the descriptor's position alone; unlike in write_all, a short write counts as failure.
void pwrite_all(int fd, const std::string& b, off_t off) {
    if (::pwrite(fd, b.data(), b.size(), off) != static_cast<ssize_t>(b.size()))
        throw std::runtime_error(std::string("archive write failed: ") + std::strerror(errno));
}

// Zip reserves 0xFFFFFFFF in a 32-bit field as the zip64 marker, so sizes and offsets must stay
// below it.
constexpr uint32_t kLimit = 0xFFFFFFFFu;

}  // namespace

uint32_t dos_date_time(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    if (year < 1980) return (0u << 25) | (1u << 21) | (1u << 16);  // 1980-01-01 00:00
    if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    // 2024-06-17 10:30:05 gives date 44<<9 | 6<<5 | 17 = 0x58D1 and time 10<<11 | 30<<5 | 2 =
    // 0x53C2; seconds are held in steps of two.
    uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return (date << 16) | time;
}

ZipMember write_single_member_zip(int src_fd, const std::string& name, time_t mtime, int out_fd) {
    bool ascii = true;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    const uint32_t flags = ascii ? 0 : (1u << 11);
    const uint32_t dt = dos_date_time(mtime);
    // The length field has 16 bits; checked before the first byte is written.
    if (name.size() > 0xFFFF) throw std::runtime_error("member name too long");

    // Local header first with zero CRC and sizes; they are patched once known.
    auto local_header = [&](uint32_t crc, uint32_t csize, uint32_t usize) {
        std::string h;
        put32(h, 0x04034b50);
        put16(h, 20);  // version needed: deflate
        put16(h, flags);
        put16(h, 8);  // deflate
        put16(h, dt & 0xFFFF);
        put16(h, dt >> 16);
        put32(h, crc);
        put32(h, csize);
        put32(h, usize);
        put16(h, static_cast<uint32_t>(name.size()));
        put16(h, 0);
        h += name;
        return h;
    };
    // 30 fixed bytes plus the name: both renderings have the same length, so the later patch
    // covers exactly this one.
    std::string header = local_header(0, 0, 0);
    write_all(out_fd, header.data(), header.size());

    z_stream zs{};
    // Negative window bits select raw deflate, without the zlib header and trailer, as zip members
    // need.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&zs};

    std::vector<unsigned char> in(1 << 16), out(1 << 16);
    ZipMember m;
    uLong crc = crc32(0L, Z_NULL, 0);
    off_t src_off = 0;
    bool eof = false;
    while (!eof) {
        ssize_t n = ::pread(src_fd, in.data(), in.size(), src_off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("release file read failed: ") + std::strerror(errno));
        }
        // The empty read still runs the body once with Z_FINISH, so an empty source also gets a
        // complete deflate stream.
        eof = (n == 0);
        src_off += n;
        m.uncompressed += static_cast<uint64_t>(n);
        if (m.uncompressed >= kLimit) throw std::runtime_error("file of 4 GiB or more: zip64 is not supported");
        crc = crc32(crc, in.data(), static_cast<uInt>(n));
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        int flush = eof ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&zs, flush);
            // Z_BUF_ERROR is not fatal: it can follow a call that filled out exactly and left
            // nothing pending.
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            size_t have = out.size() - zs.avail_out;
            write_all(out_fd, reinterpret_cast<const char*>(out.data()), have);
            m.compressed += have;
        } while (zs.avail_out == 0);
        if (eof && rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    }
    if (m.compressed >= kLimit) throw std::runtime_error("archive of 4 GiB or more: zip64 is not supported");
    m.crc32 = static_cast<uint32_t>(crc);

    const auto csize = static_cast<uint32_t>(m.compressed);
    const auto usize = static_cast<uint32_t>(m.uncompressed);
    pwrite_all(out_fd, local_header(m.crc32, csize, usize), 0);

    const uint64_t cd_offset = header.size() + m.compressed;
    std::string cd;
    put32(cd, 0x02014b50);
    // Made by Unix: Info-ZIP's unzip converts the names of members made on FAT
    // from the OEM code page even when bit 11 marks them UTF-8.
    put16(cd, (3u << 8) | 20);
    put16(cd, 20);
    put16(cd, flags);
    put16(cd, 8);
    put16(cd, dt & 0xFFFF);
    put16(cd, dt >> 16);
    put32(cd, m.crc32);
    put32(cd, csize);
    put32(cd, usize);
    put16(cd, static_cast<uint32_t>(name.size()));
    put16(cd, 0);                        // extra
    put16(cd, 0);                        // comment
    put16(cd, 0);                        // disk
    put16(cd, 0);                        // internal attributes
    put32(cd, (0100644u << 16) | 0x20);  // external: rw-r--r--, DOS archive bit
    put32(cd, 0);                        // local header offset
    cd += name;
    // Taken before the end record joins the same string, as that record states the directory's
    // size alone.
    const uint64_t cd_size = cd.size();
    put32(cd, 0x06054b50);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 1);
    put16(cd, 1);
    put32(cd, static_cast<uint32_t>(cd_size));
    // The offset includes the local header, so it can reach the limit when the compressed size
    // does not.
    if (cd_offset >= kLimit) throw std::runtime_error("archive of 4 GiB or more: zip64 is not supported");
    put32(cd, static_cast<uint32_t>(cd_offset));
    put16(cd, 0);
    pwrite_all(out_fd, cd, static_cast<off_t>(cd_offset));
    // cd now includes the end record: a 10-byte name and 1000 compressed bytes give 1040 + 56 + 22
    // = 1118.
    m.archive_size = cd_offset + cd.size();
    return m;
}

}  // namespace kalsrv
