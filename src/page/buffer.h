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

// Gives the empty string out room for at least n bytes, to be filled by appending, its
// pages mapped at once. Room for a large buffer is taken in whole huge pages, all of it
// backed by huge pages, the one that holds the allocator's bookkeeping included.
void reserve_large_buffer(std::string& out, std::size_t n);

// Gives back to the system the whole huge pages of out's room past its end (and its
// closing zero), for a buffer that has shrunk in place and keeps its room.
void release_unused_room(std::string& out);

// A string of n zero bytes, to be overwritten, its room taken as above.
std::string make_large_buffer(std::size_t n);

}  // namespace vestara
