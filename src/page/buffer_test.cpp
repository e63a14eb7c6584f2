#include "page/buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace vestara {
namespace {

// A byte pattern that shows any page of a buffer given back too early as zeros.
std::string pattern(std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<char>('a' + i % 23));
    }
    return out;
}

TEST(LargeBuffer, ReservedRoomTakesTheWholeContent) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{70000}, std::size_t{1} << 20,
                                (std::size_t{2} << 20) - 64, (std::size_t{5} << 20) + 3}) {
        std::string buffer;
        reserve_large_buffer(buffer, n);
        EXPECT_GE(buffer.capacity(), n) << n;
        const std::string expected = pattern(n);
        buffer.append(expected);
        EXPECT_EQ(buffer, expected) << n;
    }
}

TEST(LargeBuffer, ShrunkBufferKeepsItsBytesAndEndAfterGivingBackItsRoom) {
    // Ends on, just before and just after a page boundary, and far from the room's end.
    for (const std::size_t kept : {std::size_t{0}, std::size_t{4095}, std::size_t{4096},
                                   std::size_t{4097}, std::size_t{3} << 20}) {
        std::string buffer;
        reserve_large_buffer(buffer, std::size_t{4} << 20);
        buffer.append(pattern(std::size_t{4} << 20));
        buffer.resize(kept);
        release_unused_room(buffer);
        EXPECT_EQ(buffer, pattern(kept)) << kept;
        EXPECT_EQ(buffer.c_str()[kept], '\0') << kept;
        // The room past the end is still the string's to fill.
        buffer.append(pattern(std::size_t{1} << 20));
        EXPECT_EQ(buffer, pattern(kept) + pattern(std::size_t{1} << 20)) << kept;
    }
}

}  // namespace
}  // namespace vestara
