// SPDX-License-Identifier: Apache-2.0
#include "page/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vestara {
namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";
const std::string bom = "\xEF\xBB\xBF";

struct Utf8Case {
    std::string name;
    std::string bytes;
    std::string replaced;  // with U+FFFD
    std::string dropped;   // with ill-formed sequences left out
};

TEST(DecodeUtf8, OneReplacementPerMaximalIllFormedSubsequence) {
    const Utf8Case cases[] = {
        {"ascii", "plain <b>text</b>", "plain <b>text</b>", "plain <b>text</b>"},
        {"byte-order mark kept", bom + "<html>", bom + "<html>", bom + "<html>"},
        {"two to four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // The example of the Unicode Standard: a truncated four-byte, a truncated three-byte,
        // a lone lead and lone continuation bytes.
        {"mixed",
         "a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", "abcd"},
        {"overlong", "\xC0\xAF", fffd + fffd, ""},
        {"overlong three-byte", "\xE0\x80\x80", fffd + fffd + fffd, ""},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd, ""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, ""},
        {"bytes never used", "\xF5\xFF\xFE", fffd + fffd + fffd, ""},
        {"cut at the end", "ok\xF0\x9F\x98", "ok" + fffd, "ok"},
        {"truncated then ascii", "\xE2\x82x", fffd + "x", "x"},
        {"dropping joins the text around",
         "MIME-\xFFVersion:", "MIME-" + fffd + "Version:", "MIME-Version:"},
        {"nul kept", "a\0b"s, "a\0b"s, "a\0b"s},
        // Long ASCII stretches are checked a word at a time: a bad byte at any offset
        // within a word, or after the last whole word, is still found.
        {"bad byte inside a word",
         "0123456789\xFF"
         "bcdefghij",
         "0123456789" + fffd + "bcdefghij", "0123456789bcdefghij"},
        {"bad byte after the last word", "01234567\xC3", "01234567" + fffd, "01234567"},
        {"character across words",
         "0123456\xE2\x82\xAC"
         "0123456",
         "0123456\xE2\x82\xAC"
         "0123456",
         "0123456\xE2\x82\xAC"
         "0123456"},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(decode_utf8(c.bytes), c.replaced) << c.name;
        EXPECT_EQ(decode_utf8_dropping_invalid(c.bytes), c.dropped) << c.name;
    }
}

struct CharsetCase {
    std::string charset;
    std::string bytes;
    std::string text;
};

TEST(DecodeCharset, NamesAliasesAndReplacement) {
    // ICU reports windows-1252 and shift_jis as ambiguous aliases; they open all the same.
    const CharsetCase cases[] = {
        {"windows-1252", "\x80 \x96", "\xE2\x82\xAC \xE2\x80\x93"},
        // A byte the character set leaves undefined.
        {"iso-8859-8", "\xBF", fffd},
        {"WiNdOwS-1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
        {"cp1252", "\x80", "\xE2\x82\xAC"},
        {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"latin1", "\xA0", "\xC2\xA0"},
        // ICU's own substitute for US-ASCII would be U+001A.
        {"us-ascii", "a\x80z", "a" + fffd + "z"},
        {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"utf-8", bom + "a\xC0z", bom + "a" + fffd + "z"},
        {"UTF8", "\xE2\x82", fffd},
        // Other names of UTF-8, which only the converters know, decode the same.
        {"unicode-1-1-utf-8", bom + "a\xC0z", bom + "a" + fffd + "z"},
        {"utf_8", "\xE2\x82", fffd},
        // Byte-order marks stay, also where the converter uses them to pick byte order.
        {"utf-16",
         "\xFF\xFE"
         "a\0"s,
         "\xEF\xBB\xBF"
         "a"},
        {"utf-16", "\xFE\xFF\0a"s,
         "\xEF\xBB\xBF"
         "a"},
        {"utf-16", "\xFE\xFF\xFE\xFF"s, bom + bom},
        {"utf-16le",
         "\xFF\xFE"
         "a\0"s,
         bom + "a"},
        {"utf-16be", "\xFE\xFF\0a"s, bom + "a"},
        {"utf-32", "\xFF\xFE\0\0a\0\0\0"s, bom + "a"},
        {"utf-16le", "\0\xD8"s, fffd},  // lone high surrogate
        {"utf-16le", "a"s, fffd},       // half a code unit
    };
    for (const CharsetCase& c : cases) {
        const auto text = decode_charset(c.bytes, c.charset);
        ASSERT_TRUE(text.has_value()) << c.charset;
        EXPECT_EQ(*text, c.text) << c.charset << " " << testing::PrintToString(c.bytes);
    }
}

// Bytes that a code page's published mapping leaves undefined, where ICU's table fills
// them with C1 controls or private-use characters, bytes ICU's table reads otherwise than
// the published mapping, and neighbours that stay defined.
TEST(DecodeCharset, UndefinedBytesOfSingleByteCodePages) {
    const CharsetCase cases[] = {
        {"windows-1252",
         "A\x81"
         "B",
         "A" + fffd + "B"},
        {"windows-1252", "\x81\x8D\x8F\x90\x9D", fffd + fffd + fffd + fffd + fffd},
        {"Windows-1252", "\x80\x8E\x9E", "\xE2\x82\xAC\xC5\xBD\xC5\xBE"},
        {"cp1252", "\xE2\x80\x9D", "\xC3\xA2\xE2\x82\xAC" + fffd},  // UTF-8 mislabelled
        {"x-cp1252", "\x90", fffd},
        {"windows-1250", "\x83\x8A", fffd + "\xC5\xA0"},
        {"windows-1251", "\x98\x80", fffd + "\xD0\x82"},
        {"windows-1253", "\xAA\xD2\xA2", fffd + fffd + "\xCE\x86"},
        {"windows-1254", "\x9E\x9F", fffd + "\xC5\xB8"},
        {"windows-1255", "\xCA\xFD", fffd + "\xE2\x80\x8E"},
        {"windows-1256", "\x81", "\xD9\xBE"},  // defines every byte
        {"windows-1257", "\xA1\x8D", fffd + "\xC2\xA8"},
        {"windows-1258", "\x8A\xD2", fffd + "\xCC\x89"},
        {"windows-874", "\x81\xDB\xA0\x80", fffd + fffd + "\xC2\xA0\xE2\x82\xAC"},
        {"tis-620", "\xDB\xFF\xA0\xA1", fffd + fffd + fffd + "\xE0\xB8\x81"},
        {"TIS620", "\xFC", fffd},
        // ICU reads tis-620 with the windows-874 table, whose 80..9F are typographic
        // characters; tis-620 has the C1 controls there.
        {"tis-620", "\x80\x85\x91\x9F", "\xC2\x80\xC2\x85\xC2\x91\xC2\x9F"},
        {"windows-874", "\x80\x85\x91", "\xE2\x82\xAC\xE2\x80\xA6\xE2\x80\x98"},
        {"iso-8859-11", "\xA0\xDB", "\xC2\xA0" + fffd},
        {"iso-8859-7", "\xAE\xB6", fffd + "\xCE\x86"},
    };
    for (const CharsetCase& c : cases) {
        EXPECT_EQ(decode_charset(c.bytes, c.charset), c.text)
            << c.charset << " " << testing::PrintToString(c.bytes);
    }
    // Past the end of the first conversion chunk too.
    std::string bytes(40000, 'a');
    bytes += "\x81";
    EXPECT_EQ(decode_charset(bytes, "windows-1252"), std::string(40000, 'a') + fffd);
}

TEST(DecodeCharset, UnknownNamesGiveNone) {
    for (std::string_view name : {"x-foo"s, ""s, "utf-8\0junk"s, std::string(200, 'a')}) {
        EXPECT_FALSE(decode_charset("abc", name).has_value()) << testing::PrintToString(name);
    }
}

TEST(DecodeCharset, LongInputCrossesConversionChunks) {
    // Four-byte UTF-16 pairs and single bytes in numbers that do not divide any buffer size.
    std::string utf16;
    std::string expected;
    for (int i = 0; i < 50001; ++i) {
        utf16 += "\x3D\xD8\x00\xDE"s;  // U+1F600 little-endian
        expected += "\xF0\x9F\x98\x80";
    }
    EXPECT_EQ(decode_charset(utf16, "utf-16le"), expected);
    // The same pairs one unit later, so that one of them is cut by the end of a buffer.
    EXPECT_EQ(decode_charset("a\0"s + utf16, "utf-16le"), "a" + expected);

    std::string latin(100003, '\xE9');
    std::string latin_text;
    for (std::size_t i = 0; i < latin.size(); ++i) {
        latin_text += "\xC3\xA9";
    }
    EXPECT_EQ(decode_charset(latin, "iso-8859-1"), latin_text);
}

// ASCII stretches long and short between the other bytes of a code page, an undefined byte
// among them: the text is the same however the conversion is split up.
TEST(DecodeCharset, AsciiStretchesAndOtherBytesMixed) {
    std::string bytes;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string ascii(static_cast<std::size_t>(i % 130), 'x');
        bytes += ascii + "\x93" + "caf\xE9\x94\x81";
        expected += ascii + "\u201C" + "caf\u00E9\u201D" + fffd;
        if (i % 1000 == 0) {  // a stretch long enough to be taken as it stands
            bytes += std::string(5000, 'y');
            expected += std::string(5000, 'y');
        }
    }
    EXPECT_EQ(decode_charset(bytes, "windows-1252"), expected);
    EXPECT_EQ(decode_charset(std::string(70000, 'x'), "windows-1252"), std::string(70000, 'x'));
}

}  // namespace
}  // namespace vestara
