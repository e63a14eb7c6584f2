// SPDX-License-Identifier: Apache-2.0
#include "page/mime_tree.h"
#include "page/mime_headers.h"
#include "page/mime_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/mime_message.h"

namespace vestara {
namespace {

using testing_support::MimeMessage;
using testing_support::parse_mime_message;

using namespace std::string_literals;
using testing::ElementsAre;

// UTF-8 bytes of U+FFFD, the replacement character. The cases below expect one of these for a
// single non-ASCII byte, not for a whole character, so "\xC3\xA9\x80" turns into three of them
// even though its first two bytes form valid UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// The types come out in the order of message.parts, where a part stands before its own parts. That
// differs from read_mime_tree, which hands a part over after the parts inside it.
std::vector<std::string> content_types(const MimeMessage& message) {
    std::vector<std::string> out;
    for (const MimePart& p : message.parts) {
        out.emplace_back(p.content_type);
    }
    return out;
}

// Positions of the part's own parts in message.parts, in file order.
std::vector<std::size_t> child_positions(const MimeMessage& message, std::size_t part) {
    std::vector<std::size_t> out;
    // subtree_end is the position just past the last part nested anywhere below this one, so it
    // bounds the search for children.
    const std::size_t end = message.parts[part].subtree_end;
    // Stepping to subtree_end instead of i + 1 skips grandchildren. With the six parts of
    // DepthFirstPreOrderThroughEnclosedMessages, the root's walk starts at 1, jumps over 2, 3 and
    // 4 to 5, and ends at 6, giving 1 and 5.
    for (std::size_t i = part + 1; i < end; i = message.parts[i].subtree_end) {
        out.push_back(i);
    }
    return out;
}

// The part's own parts, in file order.
std::vector<const MimePart*> children(const MimeMessage& message, std::size_t part) {
    // The pointers lead into message.parts, so the MimeMessage has to stay alive and unchanged
    // while they are used; callers keep it in a named variable.
    std::vector<const MimePart*> out;
    for (std::size_t i : child_positions(message, part)) {
        out.push_back(&message.parts[i]);
    }
    return out;
}

// An absent date means that the lookup must find no such header. That is distinct from an empty
// string, which stands for a header that is there with nothing after its colon.
struct HeaderCase {
    std::string name;
    std::string message;
    std::optional<std::string> date;
};

TEST(MimeHeaders, ValueRules) {
    // Values are expected as they stand in the text: blanks directly after the colon go, but the
    // line breaks of folded lines and trailing blanks stay. That is why a value folded right after
    // the colon begins with "\r\n Tue".
    const HeaderCase cases[] = {
        {"crlf", "Date: Tue, 13 Feb 2024\r\n\r\nbody", "Tue, 13 Feb 2024"},
        {"lf", "Date: Tue, 13 Feb 2024\n\nbody", "Tue, 13 Feb 2024"},
        {"blanks after the colon dropped, trailing kept", "Date: \t  x y  \r\n\r\n", "x y  "},
        {"no blank after the colon", "Date:x\r\n\r\n", "x"},
        {"empty", "Date:\r\n\r\n", ""},
        {"only blanks", "Date:   \r\n\r\n", ""},
        {"folded", "Date: Tue,\r\n 13 Feb\r\n\t2024 \r\nX: y\r\n\r\n",
         "Tue,\r\n 13 Feb\r\n\t2024 "},
        {"folded with lf", "Date: Tue,\n  13 Feb\n\n", "Tue,\n  13 Feb"},
        {"folded right after the colon", "Date:\r\n Tue\r\n\r\n", "\r\n Tue"},
        {"name in any case", "dATE: x\r\n\r\n", "x"},
        {"first of two", "Date: a\r\nDate: b\r\n\r\n", "a"},
        {"bytes outside ascii", "Date: caf\xC3\xA9\x80!\r\n\r\n", "caf" + fffd + fffd + fffd + "!"},
        {"encoded words kept", "Date: =?utf-8?Q?=E2=80=93?=\r\n\r\n", "=?utf-8?Q?=E2=80=93?="},
        {"block ends at end of file", "From: a\r\nDate: x", "x"},
        {"similar names do not count", "Dates: x\r\nX-Date: y\r\nDate : z\r\n\r\n", std::nullopt},
        {"after the blank line is body", "From: a\r\n\r\nDate: x\r\n", std::nullopt},
        {"no header block", "<html>\nDate: x\n", std::nullopt},
    };
    // The tree's views point into c.message, which lives in the array for the whole loop.
    for (const HeaderCase& c : cases) {
        const MimeMessage message = parse_mime_message(c.message);
        EXPECT_EQ(find_header(message.parts[0].header_block, "Date"), c.date) << c.name;
    }
}

TEST(MimeHeaders, HeadersOfPartsAndWhereTheBlockEnds) {
    // The root's block ends at the boundary line that looks like a header: the headers
    // after it belong to the first part.
    const MimeMessage tree = parse_mime_message(
        "Content-Type: multipart/mixed; boundary=\"b:1\"\r\nX-A: 1\r\n--b:1\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Type: text/html\r\nX-A: 2\r\n\r\n"
        "PGI+\r\n--b:1--");
    // While the root's headers are read its frame is not open yet, so "--b:1" passes for a header
    // line, and so do the lines below it. Once the block ends and the boundary is known,
    // apply_part_headers goes through the block again and cuts it at that line.
    const MimePart& root = tree.parts[0];
    EXPECT_EQ(find_header(root.header_block, "x-a"), "1");
    EXPECT_EQ(find_header(root.header_block, "Content-Transfer-Encoding"), std::nullopt);
    // The base64 header was noted for the root before the block was cut. It starts after the cut,
    // so it has to be dropped again; otherwise the root would claim an encoding that belongs to
    // its first part.
    EXPECT_EQ(root.transfer_encoding, "");
    const auto parts = children(tree, 0);
    // An ASSERT rather than an EXPECT, because the next line dereferences the first element.
    ASSERT_EQ(parts.size(), 1u);
    const MimePart& page = *parts[0];
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_EQ(find_header(page.header_block, "X-A"), "2");
    EXPECT_EQ(decode_transfer_encoding(page.raw_body, page.transfer_encoding), "<b>");

    // Any header of a long block, not only the ones the reader itself needs.
    std::string many;
    // The reader notes just the type, the encoding and the start of the last header, so these
    // 20000 lines add nothing to what it keeps. The type stands after all of them, and find_header
    // has to reach X-Last through the block's text.
    for (int k = 0; k < 20000; ++k) {
        many += "X-Note: v\r\n";
    }
    const std::string message =
        "MIME-Version: 1.0\r\n" + many + "Content-Type: text/html\r\nX-Last: z \r\n\r\nbody";
    // The tree is a temporary, and the copied part outlasts it because its views point into
    // message, which is a named string.
    const MimePart long_block = parse_mime_message(message).parts[0];
    EXPECT_EQ(find_header(long_block.header_block, "x-last"), "z ");
    EXPECT_EQ(find_header(long_block.header_block, "X-Note"), "v");
    EXPECT_EQ(long_block.content_type, "text/html");
    EXPECT_EQ(long_block.raw_body, "body");
}

struct BodyCase {
    std::string name;
    std::string message;
    std::string body;
};

TEST(MimeHeaders, BodyStartsAfterTheHeaderBlock) {
    // A line that is neither a header nor a continuation ends the block and becomes the first line
    // of the body, while a blank line ends it and belongs to the block. Where the text runs out
    // first, as in the empty message, the loop in read_mime_tree still makes one more pass,
    // because the part is still reading headers, and gives it an empty body.
    const BodyCase cases[] = {
        {"blank line", "A: 1\r\n\r\n<html>\r\n", "<html>\r\n"},
        {"second blank line belongs to the body", "A: 1\n\n\nx", "\nx"},
        {"no blank line", "A: 1\r\n<html>x\r\n", "<html>x\r\n"},
        {"headers up to end of file", "A: 1\r\nB: 2\r\n", ""},
        {"no headers at all", "<!DOCTYPE html>\n<p>MIME-Version: 1.0</p>",
         "<!DOCTYPE html>\n<p>MIME-Version: 1.0</p>"},
        {"continuation without a header", " A: 1\r\n\r\n", " A: 1\r\n\r\n"},
        {"empty", "", ""},
    };
    for (const BodyCase& c : cases) {
        EXPECT_EQ(parse_mime_message(c.message).parts[0].raw_body, c.body) << c.name;
    }
}

// As with the dates, an absent charset means that the parameter is missing, and an empty string
// that it was given without a value.
struct TypeCase {
    std::string header;
    std::string content_type;
    std::optional<std::string> charset;
};

TEST(MimeContentType, TypeAndCharset) {
    // A value that is not one type and one subtype falls back to text/plain, yet its parameters
    // still count: "text/html/x; charset=utf-8" keeps utf-8. Of two Content-Type headers the first
    // wins, since note_header does not replace one it already has. A "charset=" inside a quoted
    // name is part of that name.
    const TypeCase cases[] = {
        {"", "text/plain", std::nullopt},
        {"Content-Type: text/html\r\n", "text/html", std::nullopt},
        {"Content-Type: TEXT/Html; Charset=\"UTF-8\"\r\n", "text/html", "utf-8"},
        {"content-type: text/html;charset=Windows-1252\r\n", "text/html", "windows-1252"},
        {"Content-Type: text/html; charset=\"\"\r\n", "text/html", ""},
        {"Content-Type: text/html; charset=\r\n", "text/html", ""},
        {"Content-Type: text/html;\r\n\tcharset=ISO-8859-1\r\n", "text/html", "iso-8859-1"},
        {"Content-Type: text/html; name=\"a;charset=x\"; charset=koi8-r\r\n", "text/html",
         "koi8-r"},
        {"Content-Type: text/html; charset=\"we\\\"ird\"\r\n", "text/html", "we\"ird"},
        {"Content-Type: image/png\r\nContent-Type: text/html\r\n", "image/png", std::nullopt},
        {"Content-Type: \tText / html ;charset=x\r\n", "text/html", "x"},
        {"Content-Type: text/ht\xE9ml\r\n", "text/ht" + fffd + "ml", std::nullopt},
        {"Content-Type: html\r\n", "text/plain", std::nullopt},
        {"Content-Type: text/html/x; charset=utf-8\r\n", "text/plain", "utf-8"},
        {"Content-Type:\r\n", "text/plain", std::nullopt},
    };
    for (const TypeCase& c : cases) {
        // The header brings its own line break, so the one added here makes the blank line that
        // ends the block. The string needs a name because the tree's views point into it.
        const std::string message = c.header + "\r\nbody";
        const MimeMessage tree = parse_mime_message(message);
        const MimePart& part = tree.parts[0];
        EXPECT_EQ(part.content_type, c.content_type) << c.header;
        EXPECT_EQ(part.charset, c.charset) << c.header;
    }
}

// Parameters continued over sections and extended values (RFC 2231).
TEST(MimeContentType, ContinuedAndExtendedParameters) {
    // Sections join by number, not by place: "CHARSET*1=8; charset*0=utf-" gives "utf-8". In the
    // extended form the text up to the second apostrophe is dropped and percent escapes are
    // decoded, so "''%77indows%2D1252" gives "windows-1252", with %77 for "w" and %2D for "-".
    const TypeCase cases[] = {
        {"Content-Type: text/html; charset*=us-ascii'en'Windows-1252\r\n", "text/html",
         "windows-1252"},
        {"Content-Type: text/html; charset*=''%77indows%2D1252\r\n", "text/html", "windows-1252"},
        {"Content-Type: text/html; charset*0=win; charset*1=\"dows-1252\"\r\n", "text/html",
         "windows-1252"},
        {"Content-Type: text/html; charset*0*=us-ascii'en'win%64ows;\r\n charset*1=-1252\r\n",
         "text/html", "windows-1252"},
        {"Content-Type: text/html; CHARSET*1=8; charset*0=utf-\r\n", "text/html", "utf-8"},
        // Sections join up to the first one missing; a leading zero is no section number.
        {"Content-Type: text/html; charset*0=koi8; charset*2=x\r\n", "text/html", "koi8"},
        {"Content-Type: text/html; charset*01=koi8-r\r\n", "text/html", std::nullopt},
        {"Content-Type: text/html; charset*1=koi8-r\r\n", "text/html", std::nullopt},
        // A percent sign without two hex digits stays; the plain form wins over the others.
        {"Content-Type: text/html; charset*=''a%4g%\r\n", "text/html", "a%4g%"},
        {"Content-Type: text/html; charset*=''koi8-r; charset=utf-8\r\n", "text/html", "utf-8"},
        {"Content-Type: text/html; charsets*=''koi8-r\r\n", "text/html", std::nullopt},
    };
    for (const TypeCase& c : cases) {
        const std::string message = c.header + "\r\nbody";
        const MimeMessage tree = parse_mime_message(message);
        const MimePart& part = tree.parts[0];
        EXPECT_EQ(part.charset, c.charset) << c.header;
    }

    // The sections join to "----B0UND", so the boundary lines start with "------B0UND". A reader
    // that took the first section alone would split at the line "------B0", which has to stay in
    // the body of the first part.
    const std::string message =
        "Content-Type: multipart/related; boundary*0=\"----B0\"; boundary*1=\"UND\"\r\n\r\n"
        "------B0UND\r\nContent-Type: text/plain\r\n\r\none\r\n"
        "------B0\r\n"
        "------B0UND\r\nContent-Type: text/html\r\n\r\n<p>two</p>\r\n"
        "------B0UND--\r\n";
    const MimeMessage tree = parse_mime_message(message);
    const auto parts = children(tree, 0);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->raw_body, "one\r\n------B0");
    EXPECT_EQ(parts[1]->raw_body, "<p>two</p>");

    // The escape %20 decodes to a space, so the boundary is "a b". The closing line has no line
    // break after it and must still be recognised at the end of the message.
    const MimeMessage extended = parse_mime_message(
        "Content-Type: multipart/mixed; boundary*=utf-8''a%20b\r\n\r\n--a b\r\n\r\nx\r\n--a b--");
    ASSERT_EQ(extended.parts.size(), 2u);
    EXPECT_EQ(extended.parts[1].raw_body, "x");
}

TEST(MimeContentType, DigestPartsDefaultToEnclosedMessages) {
    // The first part has an empty header block, and inside a digest that makes it message/rfc822,
    // so the reader opens an enclosed message at its body. That message is opened with
    // inside_digest false, so the default does not carry over to it. The second part names its own
    // type, which overrides the default.
    const std::string message =
        "Content-Type: multipart/digest; boundary=D\r\n\r\n"
        "--D\r\n\r\n"
        "Content-Type: multipart/mixed; boundary=M\r\n\r\n"
        "--M\r\n\r\nplain\r\n"
        "--M--\r\n"
        "--D\r\nContent-Type: text/html\r\n\r\n<p>\r\n"
        "--D--\r\n";
    const MimeMessage root = parse_mime_message(message);
    EXPECT_THAT(content_types(root), ElementsAre("multipart/digest", "message/rfc822",
                                                 "multipart/mixed", "text/plain", "text/html"));
}

TEST(MimeTransferEncoding, PartBodyIsDecodedByItsHeader) {
    // The encoding is read in any case, with blanks around it.
    const MimeMessage message = parse_mime_message(
        "Content-Type: text/html\r\nContent-Transfer-Encoding: Base64 \r\n\r\nPGI+\r\n");
    EXPECT_EQ(message.parts[0].transfer_encoding, "base64");
    // No boundary line follows, so raw_body keeps its final line break, which the base64 decoder
    // skips.
    EXPECT_EQ(
        decode_transfer_encoding(message.parts[0].raw_body, message.parts[0].transfer_encoding),
        "<b>");
}

TEST(MimeMultipart, SplitsAtBoundaryLines) {
    // The boundary itself ends in "--", which must not be mistaken for the mark of a closing line.
    // After the leading "--", the text "----B--x----" matches as a whole and is a separator. The
    // text "----B--x------" matches only once its last two dashes are taken off, so it closes the
    // frame.
    const std::string message =
        "Content-Type: multipart/related; boundary=\"----B--x----\"\r\n\r\n"
        "preamble\r\n"
        "------B--x----\r\n"
        "Content-Type: text/html\r\n\r\n"
        "<p>one</p>\r\n\r\n"
        "------B--x----extra is not a boundary\r\n"
        "------B--x---- \t\r\n"  // blanks after a boundary are allowed
        "Content-Type: image/png\r\n\r\n"
        "PNG\r\n"
        "------B--x------\r\n"
        "epilogue\r\n"
        "------B--x----\r\n"
        "ignored\r\n";
    const MimeMessage tree = parse_mime_message(message);
    const auto parts = children(tree, 0);
    // The boundary line after the closing one opens no third part: outermost_frame does not return
    // a closed frame, so the rest is epilogue.
    ASSERT_EQ(parts.size(), 2u);
    // The blank line inside the body stays. What goes is the single line break directly ahead of
    // the real boundary line.
    EXPECT_EQ(parts[0]->raw_body, "<p>one</p>\r\n\r\n------B--x----extra is not a boundary");
    EXPECT_EQ(parts[1]->content_type, "image/png");
    EXPECT_EQ(parts[1]->raw_body, "PNG");
}

// The types cover the whole tree, root included, while the bodies come from the root's own parts
// alone. In these flat trees the first list is therefore one longer than the second.
struct SplitCase {
    std::string name;
    std::string message;
    std::vector<std::string> types;
    std::vector<std::string> bodies;  // of the parts below the root
};

TEST(MimeMultipart, LenientSplitting) {
    // Some cases turn on a detail. The last part of an unclosed multipart keeps its final line
    // break, since no boundary line follows it. The boundary "a b " matches just when its own
    // trailing blank is dropped, because lines lose theirs before the lookup. With an empty
    // boundary, "--" separates and "----" closes. In the empty parts, the end found for a part
    // must not slip back over the line break of the boundary line that opened it.
    const SplitCase cases[] = {
        {"missing closing boundary",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: "
         "text/html\n\n<p>last\n",
         {"multipart/mixed", "text/plain", "text/html"},
         {"first", "<p>last\n"}},
        {"part body without a blank line",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
         "text/html\r\n<p>x</p>\r\n--b--\r\n",
         {"multipart/mixed", "text/html"},
         {"<p>x</p>"}},
        {"part headers straight into the next boundary",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
         "text/html\r\n--b\r\n\r\ntwo\r\n--b--",
         {"multipart/mixed", "text/html", "text/plain"},
         {"", "two"}},
        {"message headers straight into the first boundary",
         "Content-Type: multipart/mixed; boundary=b\r\n--b\r\nContent-Type: "
         "text/html\r\n\r\nx\r\n--b--",
         {"multipart/mixed", "text/html"},
         {"x"}},
        {"boundary that looks like a header",
         "Content-Type: multipart/mixed; boundary=\"b:1\"\r\n--b:1\r\nContent-Type: "
         "text/html\r\n\r\nx\r\n--b:1--",
         {"multipart/mixed", "text/html"},
         {"x"}},
        {"empty boundary",
         "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\na\n--\n\nb\n----\nc",
         {"multipart/mixed", "text/plain", "text/plain"},
         {"a", "b"}},
        {"boundary with spaces",
         "Content-Type: multipart/mixed; boundary=\"a b \"\n\n--a b\n\nx\n--a b--\n",
         {"multipart/mixed", "text/plain"},
         {"x"}},
        {"quoted boundary with a semicolon and escapes",
         "Content-Type: multipart/mixed; boundary=\"a;\\\"b\\\\\"; charset=x\n\n--a;\"b\\\n\nx\n"
         "--a;\"b\\--\n",
         {"multipart/mixed", "text/plain"},
         {"x"}},
        {"no boundary parameter",
         "Content-Type: multipart/mixed\n\n--b\n\nx\n",
         {"multipart/mixed"},
         {}},
        {"no boundary line",
         "Content-Type: multipart/mixed; boundary=b\n\nx\n",
         {"multipart/mixed"},
         {}},
        {"empty parts",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n--b--\n",
         {"multipart/mixed", "text/plain", "text/plain"},
         {"", ""}},
    };
    for (const SplitCase& c : cases) {
        const MimeMessage tree = parse_mime_message(c.message);
        EXPECT_EQ(content_types(tree), c.types) << c.name;
        std::vector<std::string> bodies;
        for (const MimePart* p : children(tree, 0)) {
            bodies.emplace_back(p->raw_body);
        }
        EXPECT_EQ(bodies, c.bodies) << c.name;
    }
}

// A line that ends in a stray carriage return before its line break is a boundary line
// only as the last line of an enclosing part, whose end leaves out the line break.
TEST(MimeMultipart, BoundaryLineWithAStrayCarriageReturn) {
    // The first "--i\r" line is followed by a blank line, so it stays text. The second is followed
    // by "--o--", a boundary line of the frame outside. The part of o ends before the line break
    // in between, which takes the extra carriage return with it and leaves a clean "--i".
    const std::string message =
        "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
        "--o\r\n"
        "Content-Type: multipart/mixed; boundary=i\r\n\r\n"
        "--i\r\n\r\nx\r\n"
        "--i\r\r\n"  // inside the part: not a boundary line
        "\r\ny\r\n"
        "--i\r\r\n"  // the part's last line: a boundary line
        "--o--\r\n";
    const MimeMessage tree = parse_mime_message(message);
    EXPECT_THAT(content_types(tree),
                ElementsAre("multipart/mixed", "multipart/mixed", "text/plain", "text/plain"));
    const auto inner = children(tree, 1);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0]->raw_body, "x\r\n--i\r\r\n\r\ny");
    // This part opens after the second "--i\r" line, although the enclosing part already ended
    // before that line's break. Its start therefore lies past its end, and finish_headers moves it
    // back, which leaves an empty body.
    EXPECT_EQ(inner[1]->raw_body, "");
}

// Such lines one after another: each is the last line of its part only when the next
// one is a boundary line further out, down to a line that ends in a plain line break.
TEST(MimeMultipart, RunOfBoundaryLinesWithStrayCarriageReturns) {
    const std::string head =
        "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nleaf\r\n"
        "--c\r\r\n--b\r\r\n";
    // The lookup runs forward to "--a--" and then backwards: that line belongs to frame a, so
    // "--b\r" counts for b inside a, and then "--c\r" counts for c inside b. Each of the two opens
    // one more part, empty and of type text/plain.
    const std::string closed_text = head + "--a--\r\n";
    const MimeMessage closed = parse_mime_message(closed_text);
    EXPECT_THAT(content_types(closed),
                ElementsAre("multipart/mixed", "multipart/mixed", "multipart/mixed", "text/plain",
                            "text/plain", "text/plain"));
    EXPECT_EQ(closed.parts[3].raw_body, "leaf");
    // The part opened by "--c\r" is number 4, in multipart c, and the one opened by "--b\r" is
    // number 5, in multipart b.
    EXPECT_THAT(child_positions(closed, 1), ElementsAre(2u, 5u));
    EXPECT_THAT(child_positions(closed, 2), ElementsAre(3u, 4u));

    // With "xx" after the run its last line is no boundary line, and so neither is the one before
    // it. Both lines stay text of the leaf, which ends together with the multiparts around it at
    // "--a--".
    const std::string open_text = head + "xx\r\n--a--\r\n";
    const MimeMessage open = parse_mime_message(open_text);
    ASSERT_EQ(open.parts.size(), 4u);
    EXPECT_EQ(open.parts[3].raw_body, "leaf\r\n--c\r\r\n--b\r\r\nxx");
}

// A part ends before the line break ahead of the next boundary line, so a blank line
// right before that line is not in the part, and its header block ends without it.
TEST(MimeMultipart, BlankLineBeforeTheNextBoundaryLine) {
    // The blank line first ends the header block as usual. The next line then turns out to be a
    // boundary line, so the reader undoes that step and reads the block again up to the part's
    // real end.
    const MimeMessage tree = parse_mime_message(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n--b--\r\n");
    ASSERT_EQ(tree.parts.size(), 2u);
    EXPECT_EQ(tree.parts[1].content_type, "text/html");
    // Without the second reading the block would also hold the "\r\n" of the blank line, which
    // lies outside the part.
    EXPECT_EQ(tree.parts[1].header_block, "Content-Type: text/html\r\n");
    EXPECT_EQ(tree.parts[1].raw_body, "");
}

TEST(MimeWalk, DepthFirstPreOrderThroughEnclosedMessages) {
    const std::string message =
        "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
        "--outer\r\n"
        "Content-Type: message/rfc822\r\n\r\n"
        "Date: inner\r\n"
        "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
        "--inner\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
        "--inner\r\nContent-Type: text/html\r\n\r\n<p>enclosed</p>\r\n"
        "--inner--\r\n"
        "--outer\r\n"
        "Content-Type: text/html\r\n\r\n<p>page</p>\r\n"
        "--outer--\r\n";
    // The blank line after message/rfc822 ends that part's headers, and the enclosed message
    // starts right there as a part of its own. So the Date header belongs to part 2, not to part
    // 1, which wraps it.
    const MimeMessage tree = parse_mime_message(message);
    EXPECT_THAT(content_types(tree),
                ElementsAre("multipart/mixed", "message/rfc822", "multipart/alternative",
                            "text/plain", "text/html", "text/html"));
    const auto& order = tree.parts;
    EXPECT_EQ(order[4].raw_body, "<p>enclosed</p>");
    EXPECT_EQ(order[5].raw_body, "<p>page</p>");
    EXPECT_EQ(find_header(order[2].header_block, "Date"), "inner");
    EXPECT_EQ(find_header(order[0].header_block, "Date"), std::nullopt);
    EXPECT_THAT(child_positions(tree, 0), ElementsAre(1u, 5u));
    EXPECT_THAT(child_positions(tree, 1), ElementsAre(2u));
    EXPECT_THAT(child_positions(tree, 2), ElementsAre(3u, 4u));
    EXPECT_THAT(child_positions(tree, 5), ElementsAre());
}

// Parts are handed over as they end, each after its own parts, and reading stops where
// the reader is told to: nothing after that part is read.
TEST(MimeWalk, PartsHandedOverAsTheyEnd) {
    const std::string message =
        "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
        "--o\r\nContent-Type: multipart/related; boundary=i\r\n\r\n"
        "--i\r\nContent-Type: image/png\r\n\r\npng\r\n"
        "--i\r\nContent-Type: text/html\r\n\r\n<p>page</p>\r\n"
        "--i--\r\n"
        "--o\r\nContent-Type: text/html\r\n\r\n<p>later</p>\r\n"
        "--o--\r\n";
    std::vector<std::string> ended;
    const std::string_view headers = read_mime_tree(message, [&](const MimePart& part) {
        // The first five characters are enough to tell the bodies apart. A multipart's body starts
        // at its first boundary line, so "--i\r\n" shows that it is handed over with its whole
        // text, after the parts in it.
        ended.push_back(part.content_type + " " + std::string(part.raw_body.substr(0, 5)));
        return true;
    });
    EXPECT_THAT(ended, ElementsAre("image/png png", "text/html <p>pa", "multipart/related --i\r\n",
                                   "text/html <p>la", "multipart/mixed --o\r\n"));
    // The returned block is that of the message itself and includes the blank line that ends it.
    EXPECT_EQ(headers, "Content-Type: multipart/mixed; boundary=o\r\n\r\n");

    ended.clear();
    std::string page;
    // Returning false at the HTML part stops the reading. The two multiparts around it are still
    // open then and are not handed over, so they are missing from the list, as is the later HTML
    // part.
    read_mime_tree(message, [&](const MimePart& part) {
        ended.push_back(part.content_type);
        // Assigning the view to a string copies the body, so the text no longer depends on the
        // message.
        page = part.raw_body;
        return part.content_type != "text/html";
    });
    EXPECT_THAT(ended, ElementsAre("image/png", "text/html"));
    EXPECT_EQ(page, "<p>page</p>");
}

// A part owns the fields that had to be rewritten: a copy holds after the tree is gone.
TEST(MimeWalk, CopiedPartOutlivesTheTree) {
    // The C++ literal puts a single backslash before "1252". In a quoted parameter value a
    // backslash stands for the character after it, so the charset reads "windows-1252".
    const std::string message =
        "Content-Type: TEXT/HTML; charset=\"Windows-\\1252\"\r\n"
        "Content-Transfer-Encoding: \tBase64\r\n\r\nPGI+";
    // The tree is gone after this statement. The type, charset and encoding are strings that the
    // copy owns, while raw_body is a view that stays valid because message is still there.
    const MimePart part = parse_mime_message(message).parts[0];
    EXPECT_EQ(part.content_type, "text/html");
    EXPECT_EQ(part.charset, "windows-1252");
    EXPECT_EQ(part.transfer_encoding, "base64");
    EXPECT_EQ(decode_transfer_encoding(part.raw_body, part.transfer_encoding), "<b>");
}

// Hostile shapes must come out whole, without blowing the stack or running away.
TEST(MimeLimits, LargeInputs) {
    {
        // No closing line is ever written, so the last part runs to the end of the message and
        // keeps its line break, hence "19999\n" below.
        std::string message = "Content-Type: multipart/mixed; boundary=p\n\n";
        for (int i = 0; i < 20000; ++i) {
            message += "--p\nContent-Type: text/plain\n\n" + std::to_string(i) + "\n";
        }
        const MimeMessage tree = parse_mime_message(message);
        ASSERT_EQ(child_positions(tree, 0).size(), 20000u);
        EXPECT_EQ(tree.parts.back().raw_body, "19999\n");
    }
    {
        // One value of 1048576 characters on a single line, and another spread over 50000
        // continuation lines. Folding is not undone, so the second has to come back exactly as it
        // was built, line breaks included.
        const std::string long_value(1 << 20, 'v');
        std::string folded = "x";
        for (int i = 0; i < 50000; ++i) {
            folded += "\r\n y";
        }
        // The parts are views into the message, which must outlive them.
        const std::string message = "Date: " + long_value + "\r\nX: " + folded + "\r\n\r\nbody";
        const MimePart root = parse_mime_message(message).parts[0];
        EXPECT_EQ(find_header(root.header_block, "Date"), long_value);
        EXPECT_EQ(find_header(root.header_block, "X"), folded);
        EXPECT_EQ(root.raw_body, "body");
    }
    {
        const std::string boundary(100000, 'b');
        std::string message = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\n";
        for (int i = 0; i < 100; ++i) {
            // A real boundary line and then one that is a single character short, so that it
            // agrees over 99999 characters and still must not split. The short lines stay in the
            // bodies, and the count remains 100.
            message += "--" + boundary + "\n\n" + "--" + boundary.substr(1) + "\n";
        }
        EXPECT_EQ(child_positions(parse_mime_message(message), 0).size(), 100u);
    }
    {
        // Thousands of nested multiparts and enclosed messages.
        std::string message;
        for (int i = 0; i < 5000; ++i) {
            message += i % 2 == 0 ? "Content-Type: multipart/mixed; boundary=n\n\n--n\n"
                                  : "Content-Type: message/rfc822\n\n";
        }
        message += "Content-Type: text/html\n\n<p>deep</p>";
        const MimeMessage tree = parse_mime_message(message);
        // The loop writes 5000 header blocks, one part for each, and the HTML part appended after
        // it makes 5001.
        ASSERT_EQ(tree.parts.size(), 5001u);
        EXPECT_EQ(tree.parts.back().content_type, "text/html");
        EXPECT_EQ(tree.parts.back().raw_body, "<p>deep</p>");
    }
}

}  // namespace
}  // namespace vestara
