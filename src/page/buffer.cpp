#include "page/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vestara {

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;

// The C library serves a request this large from a mapping of its own, a few bytes of
// bookkeeping ahead of the data. A request for some whole number of huge pages less this
// much takes exactly that many, and the system starts a mapping of whole huge pages on a
// huge-page boundary, so that every byte of it can be backed by huge pages.
constexpr std::size_t allocation_overhead = 64;

// Linux 6.1 and later: back the range with huge pages at once, those of its pages already
// written included (the C library writes its bookkeeping into the first one). Older
// systems reject it, and only the spans not yet written get huge pages.
constexpr int madvise_collapse = 25;

std::uintptr_t page_size() {
    return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
}

// Gives the system advice on every page that [data, data + size) touches.
void advise_whole_pages(const void* data, std::size_t size, int advice) {
    const std::uintptr_t page = page_size();
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void advise_huge_pages(const void* data, std::size_t size) {
    if (size < 2 * huge_page) {
        return;
    }
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge_page - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

void populate_for_writing(const void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t populate_from = std::size_t{1} << 16;
    if (size >= populate_from) {
        advise_whole_pages(data, size, MADV_POPULATE_WRITE);
    }
#endif
}

void reserve_large_buffer(std::string& out, std::size_t n) {
    // From half a huge page on, rounding up to whole huge pages at most doubles the room,
    // and the first write of a huge page costs far less than that of 512 small ones.
    if (n < huge_page / 2) {
        out.reserve(n);
        populate_for_writing(out.data(), out.capacity());
        return;
    }
    const std::size_t pages = (n + allocation_overhead + huge_page - 1) / huge_page;
    out.reserve(pages * huge_page - allocation_overhead);
    advise_whole_pages(out.data(), out.capacity(), MADV_HUGEPAGE);
    advise_whole_pages(out.data(), out.capacity(), madvise_collapse);
    // Only the bytes asked for: where huge pages are not offered, the rounding costs no
    // memory.
    populate_for_writing(out.data(), n);
}

void release_unused_room(std::string& out) {
    // Whole huge pages only: giving back part of one would break it into small pages,
    // and the first touch of each of those again costs as much as a fresh page.
    const auto data = reinterpret_cast<std::uintptr_t>(out.data());
    const auto begin = (data + out.size() + 1 + huge_page - 1) & ~(huge_page - 1);
    const auto end = (data + out.capacity() + 1) & ~(page_size() - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}

std::string make_large_buffer(std::size_t n) {
    std::string out;
    reserve_large_buffer(out, n);
    out.resize(n);
    return out;
}

}  // namespace vestara
