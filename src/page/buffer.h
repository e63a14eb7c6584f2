// Buffers for a whole file's worth of bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vestara {

// Asks the system to back [data, data + size) with huge pages before the memory is first
// written, which spares a page fault per 4 KiB when a whole file's worth of bytes is
// filled in. A hint only: it does nothing for small sizes or where it is not offered.
void advise_huge_pages(const void* data, std::size_t size);

// Maps every page of [data, data + size) at once, for memory about to be written, rather
// than taking a fault for each page on its first write. A hint only: it does nothing for
// small sizes or where it is not offered.
void populate_for_writing(const void* data, std::size_t size);

// A string of n zero bytes, to be overwritten. Large ones are advised as above, and
// their pages are mapped all at once instead of one fault at a time.
std::string make_large_buffer(std::size_t n);

}  // namespace vestara
