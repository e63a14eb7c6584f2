// SPDX-License-Identifier: Apache-2.0
#include "page/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace vestara {
namespace {

// The generated table of digit runs against the system's ICU, for every code point.
TEST(DecimalDigitValueTest, AgreesWithIcuForEveryCodePoint) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const auto c = static_cast<UChar32>(cp);
        const int expected = u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(c) : -1;
        ASSERT_EQ(decimal_digit_value(cp), expected)
            << "U+" << std::hex << std::uppercase << static_cast<unsigned>(cp);
    }
}

}  // namespace
}  // namespace vestara
