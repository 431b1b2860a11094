// Writes a zip archive holding exactly one deflated member.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kalsrv {

struct ZipMember {
    uint32_t crc32 = 0;
    uint64_t uncompressed = 0;
    uint64_t compressed = 0;
    uint64_t archive_size = 0;
};

// MS-DOS date and time (high and low 16 bits) of a local time, clamped to
// the form's range 1980..2107.
uint32_t dos_date_time(time_t t);

// Reads src_fd from its start to its end and writes the archive to out_fd,
// which must be empty and seekable. The member is called member_name (the
// UTF-8 flag is set when the name is not ASCII) and dated mtime. Throws on
// any failure, and for sources of 4 GiB or more (no zip64).
ZipMember write_single_member_zip(int src_fd, const std::string& member_name, time_t mtime, int out_fd);

}  // namespace kalsrv
