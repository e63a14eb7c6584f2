// SPDX-License-Identifier: Apache-2.0
// A zip archive built in memory with minizip. Minizip writes through a stream of our own
// that keeps the bytes in a string, so no file is made; it computes the checksums,
// deflates each entry with zlib as its data comes, and lays out the headers and the
// central directory. Every entry carries the same fixed date, 1980-01-01 00:00, so the
// same entries always give the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestara {

// The state of one archive. It stays where it is made: minizip holds its address.
struct MemoryZip {
    std::string bytes;    // what minizip has written so far
    std::size_t pos = 0;  // minizip's write position in `bytes`
    bool out_of_memory = false;
    void* handle = nullptr;  // minizip's zipFile, null once the archive is finished

    MemoryZip();
    ~MemoryZip();
    MemoryZip(const MemoryZip&) = delete;
    MemoryZip& operator=(const MemoryZip&) = delete;
};

// Starts a new entry named `name`, deflated at `level` (0 to 9). `large` marks an entry
// that may reach 4 GiB, which then gets the zip64 fields that such a size needs.
void begin_zip_entry(MemoryZip& zip, const char* name, int level, bool large = false);

// Appends `data` to the entry begun last.
void write_zip_entry(MemoryZip& zip, std::string_view data);

// Ends the entry begun last.
void end_zip_entry(MemoryZip& zip);

// Ends the archive and gives its bytes; `zip` is then spent.
std::string finish_zip(MemoryZip& zip);

// Each of the functions above throws std::bad_alloc when memory runs out, and
// std::runtime_error("cannot build the zip archive (minizip error N)") on any other
// failure of minizip.

}  // namespace vestara
