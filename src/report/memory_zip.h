// SPDX-License-Identifier: Apache-2.0
// A zip archive built in memory with minizip. Minizip writes through a stream of our own
// that keeps the bytes in a string, so no file is made; it lays out the headers and the
// central directory. An entry is stored as it is or deflated here; the deflated ones all
// go through one zlib stream that is reset between them, so that the run pays for one
// compressor set-up, and minizip takes the deflated bytes as they are. Every entry carries the same
// fixed date, 1980-01-01 00:00, so the same entries always give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vestara {

// The state of one archive. It stays where it is made: minizip holds its address.
struct MemoryZip {
    std::string bytes;    // what minizip has written so far
    std::size_t pos = 0;  // minizip's write position in `bytes`
    bool out_of_memory = false;
    void* handle = nullptr;    // minizip's zipFile, null once the archive is finished
    void* deflater = nullptr;  // the zlib stream of every deflated entry, made at the first
    int level = 0;             // the level of the entry begun last; 0 stores it
    std::uint32_t crc = 0;     // of the current entry's data so far
    std::uint64_t size = 0;    // of the current entry's data so far

    MemoryZip();
    ~MemoryZip();
    MemoryZip(const MemoryZip&) = delete;
    MemoryZip& operator=(const MemoryZip&) = delete;
};

// Starts a new entry named `name`, deflated at `level` (1 to 9), or stored as it is with
// `level` 0. `large` marks an entry that may reach 4 GiB, which then gets the zip64 fields
// that such a size needs.
void begin_zip_entry(MemoryZip& zip, const char* name, int level, bool large = false);

// Appends `data` to the entry begun last.
void write_zip_entry(MemoryZip& zip, std::string_view data);

// Ends the entry begun last.
void end_zip_entry(MemoryZip& zip);

// Ends the archive and gives its bytes; `zip` is then spent.
std::string finish_zip(MemoryZip& zip);

// Each of the functions above throws std::bad_alloc when memory runs out, and
// std::runtime_error("cannot build the zip archive (minizip error N)") on any other
// failure of minizip or zlib.

}  // namespace vestara
