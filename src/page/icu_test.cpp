// SPDX-License-Identifier: Apache-2.0
#include "page/icu.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vestara {
namespace {

// Checks the converter table against the system's real ICU library, and the message of each way
// loading can fail. load_error turns the exception into text, and gives "loaded" on success so
// that an unexpected load shows up as a plain mismatch.
std::string load_error(const std::string& library) {
    try {
        load_icu_converters(library);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "loaded";
}

TEST(IcuTest, ConvertersLoadOnFirstUse) {
    const IcuConverters& icu = icu_converters();
    // The table is kept in a static, so a second call returns the same object.
    EXPECT_EQ(&icu, &icu_converters());
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = icu.open("latin1", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    EXPECT_STREQ(icu.get_name(cnv, &err), "ISO-8859-1");
    icu.close(cnv);
}

// ucnv_open is the first entry point looked up, so it is the one named for a library without any.
TEST(IcuTest, LoadFailuresNameTheReason) {
    EXPECT_EQ(load_error("libvestara-missing.so.1"),
              "cannot load the character set converters: libvestara-missing.so.1: cannot open "
              "shared object file: No such file or directory");
    // A library that is there but is not ICU.
    EXPECT_EQ(load_error("libz.so.1"), "cannot load the character set converters: ucnv_open_" +
                                           std::string(U_ICU_VERSION_SHORT) + " not found");
}

}  // namespace
}  // namespace vestara
