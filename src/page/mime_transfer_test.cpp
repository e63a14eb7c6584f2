// SPDX-License-Identifier: Apache-2.0
#include "page/mime_transfer.h"

#include <gtest/gtest.h>

#include <string>

namespace vestara {
namespace {

struct EncodingCase {
    std::string encoding;
    std::string body;
    std::string decoded;
};

TEST(MimeTransferEncoding, Decodings) {
    const EncodingCase cases[] = {
        {"base64", "PGh0bWw+", "<html>"},
        {"BASE64", "PGh0\r\nbWw+\r\n", "<html>"},
        {"base64", "QUJDRA==", "ABCD"},
        {"base64", "QUJDRA", "ABCD"},    // padding missing
        {"base64", "QUJDREU", "ABCDE"},  // one "=" missing
        {"base64", "QUJDR", "ABC"},      // a lone sixth of a byte is not data
        {"base64", "P!Gh*0b W\tw+.", "<html>"},
        {"base64", "QQ==QkM=", "ABC"},  // pieces written one after another
        {"base64", "", ""},
        {"quoted-printable", "a=3Db=3db=E2=80=93", "a=b=b\xE2\x80\x93"},
        {"Quoted-Printable", "long=\r\nline=\nend",
         "longline"
         "end"},
        {"quoted-printable", "soft= \t\r\nbreak", "softbreak"},
        {"quoted-printable", "hard  \r\nbreak\t\nx  ", "hard\r\nbreak\nx"},
        {"quoted-printable", "in  between", "in  between"},
        {"quoted-printable", "=ZZ=4=", "=ZZ=4"},
        {"quoted-printable", "<p class=3D\"a\">=\r\n", "<p class=\"a\">"},
        // Blanks before an escape, a soft break or a lone CR stay; before a line break
        // that follows an escape, and at the very end, they go.
        {"quoted-printable", "a =3D b =\nc \r\rd", "a = b c \r\rd"},
        {"quoted-printable", "=41 \t\r\n=42  \nx =\t", "A\r\nB\nx "},
        {"quoted-printable", "= x\n== \r\n", "= x\n="},
        {"x-uuencode", "begin 644 f\n#86)C\n`\nend\n", "abc"},
        {"uuencode", "junk\r\nbegin 600 f.txt\r\n-2&5L;&\\L('=O<FQD(0  \r\nend\r\n",
         "Hello, world!"},
        {"uue", "begin 644 f\n-2&5L;&\\L('=O<FQD(0``\n", "Hello, world!"},
        {"X-UUE", "begin 644 f\n-2&5L;&\\L('=O<FQD(0\n`\nend\n", "Hello, world!"},
        {"uuencode", "no begin line\n#86)C\n", "no begin line\n#86)C\n"},
        {"7bit", "=41 QUJD", "=41 QUJD"},
        {"binary", "\x80\r\n", "\x80\r\n"},
        {"x-foo", "=41", "=41"},
        {"", "=41", "=41"},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(decode_transfer_encoding(c.body, c.encoding), c.decoded)
            << c.encoding << " " << testing::PrintToString(c.body);
        // In place, over the body's own bytes, as the loader decodes the page.
        std::string bytes = c.body;
        const auto length = decode_transfer_encoding_into(bytes, c.encoding, bytes.data());
        ASSERT_TRUE(length.has_value()) << c.encoding << " " << testing::PrintToString(c.body);
        EXPECT_EQ(bytes.substr(0, *length), c.decoded)
            << c.encoding << " " << testing::PrintToString(c.body);
    }
}

}  // namespace
}  // namespace vestara
