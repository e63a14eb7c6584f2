#include "page/buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vestara {

void advise_huge_pages(const void* data, std::size_t size) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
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
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
#endif
}

std::string make_large_buffer(std::size_t n) {
    std::string out;
    out.reserve(n);
    advise_huge_pages(out.data(), n);
    populate_for_writing(out.data(), n);
    out.resize(n);
    return out;
}

}  // namespace vestara
