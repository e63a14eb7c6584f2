// SPDX-License-Identifier: Apache-2.0
#include "page/texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "page/entities.h"

namespace vestara {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The list as strings of their own.
std::vector<std::string> texts_of(std::string_view html) {
    // The views in texts point into the caller's html and into texts itself, so the strings are
    // copied out before texts goes away at the return.
    const PageTexts texts = collect_texts(html);
    std::vector<std::string> strings;
    TextCursor cursor;
    // The loop ends on an empty optional, not on an empty string: an empty entry, which the list
    // must not hold, would still be read and would show up as "" in the result.
    while (const auto text = next_text(texts, cursor)) {
        strings.emplace_back(*text);
    }
    // Ties the stored count to what the cursor really reads, for each text given to this helper. A
    // mismatch fails the test but still returns the strings, so the caller's own comparison is
    // reported too.
    EXPECT_EQ(strings.size(), texts.count);
    return strings;
}

// One row of a table: the label and the HTML go into the failure trace, and expected is compared
// whole, so order, number and exact bytes count. An empty expected means that the list must be
// empty.
struct TextsCase {
    const char* what;
    std::string html;
    std::vector<std::string> expected;
};

void expect_cases(const std::vector<TextsCase>& cases) {
    for (const auto& c : cases) {
        // The trace lasts until the end of this iteration, so a failure inside texts_of is also
        // reported with its case.
        SCOPED_TRACE(std::string(c.what) + ": " + c.html);
        EXPECT_EQ(texts_of(c.html), c.expected);
    }
}

// Markup ends a run even in the middle of a phrase, and each run is trimmed by itself: "Jan
// <b>15</b>, 2024" gives "Jan", "15" and ", 2024". A character reference does not end a run, so
// "&#36;12.50" stays one string. In the last case the marked section leaves no "e", as it is
// passed over like a comment.
TEST(collect_texts, runs_and_trimming) {
    expect_cases({
        {"label in a cell with line breaks", "<tr><td>\n  Tax Track\n</td></tr>", {"Tax Track"}},
        {"label split by markup", "<td>Tax <span>Track</span></td>", {"Tax", "Track"}},
        {"bold day splits a date", "<p>Jan <b>15</b>, 2024</p>", {"Jan", "15", ", 2024"}},
        {"nbsp inside a date", "<td>Jan&nbsp;15,&nbsp;2024</td>", {"Jan\u00A015,\u00A02024"}},
        {"dollar reference joins its run", "<td>&#36;12.50</td>", {"$12.50"}},
        {"white-space-only runs dropped",
         "<p> \u00A0&nbsp;\t\r\n\u3000\u2028\u0085 </p><p>x</p><p>&#160;</p>",
         {"x"}},
        {"zero-width space is not white space",
         "<p>\u200B</p><p>\u200BTax Track</p>",
         {"\u200B", "\u200BTax Track"}},
        {"inner white space untouched",
         "<p>  a \u00A0 \t b\r\n\n c  </p>",
         {"a \u00A0 \t b\r\n\n c"}},
        {"no markup", "  plain text \n", {"plain text"}},
        {"empty text", "", {}},
        {"only markup", "<html><body><br/></body></html>", {}},
        {"text around html and body",
         "before<html><head><title>Portal</title></head><body>in</body>after body</html>after "
         "html",
         {"before", "Portal", "in", "after body", "after html"}},
        {"byte-order mark before a declaration", "\uFEFF<!DOCTYPE html><p>x</p>", {"\uFEFF", "x"}},
        {"byte-order mark starts the first run", "\uFEFF  hello<p>x</p>", {"\uFEFF  hello", "x"}},
        {"< that starts no markup is text",
         "<p>a <3 b < c <= d<</p><p>x<",
         {"a <3 b < c <= d<", "x<"}},
        {"markup of every kind ends the run",
         "a<!--x-->b<?pi x?>c<!DOCTYPE x>d<![CDATA[e]]>f</p>g<br/>h",
         {"a", "b", "c", "d", "f", "g", "h"}},
    });
}

// Text is hidden while a hidden element is open, and an end tag closes the latest open element of
// its name with all opened inside it. In "<div><rt>x<span>y</div>z<rt><b>u</rt>v</b>w", the div's
// end closes span and rt, so z shows; the second rt's end closes b too, so v shows. The later </b>
// then matches nothing open and merely splits v from w.
TEST(collect_texts, hidden_elements) {
    expect_cases({
        {"comment, script, style, template, rt, rp absent; title present",
         "<head><title>Grants</title><style>p { color: red }</style>"
         "<script>var x = 1;</script></head><body><!-- note -->"
         "<template><p>tpl</p></template><ruby>\u6F22<rp>(</rp><rt>kan</rt><rp>)</rp></ruby>"
         "</body>",
         {"Grants", "\u6F22"}},
        {"nested markup inside hidden elements",
         "<rt>a<b>bold</b></rt><template><div><p>para</p></div></template>x",
         {"x"}},
        {"nested hidden elements",
         "<template><div><template>a</template>b</div>c</template>d",
         {"d"}},
        {"upper and mixed case names",
         "<SCRIPT>x</script>y<Style>z</STYLE>w<RT>q</Rt>e<TEMPLATE>t</template>f",
         {"y", "w", "e", "f"}},
        {"rt never ended is closed by its enclosing element",
         "<div><ruby>a<rt>b<span>c</span>d</ruby>e</div>f",
         {"a", "e", "f"}},
        {"rt never ended runs to the end of the text", "<p>x<rt>y<p>z</p>w", {"x"}},
        {"end tag closes everything opened after its element",
         "<div><rt>x<span>y</div>z<rt><b>u</rt>v</b>w",
         {"z", "v", "w"}},
        {"a start tag never ends an open element", "<rt>a<rt>b</rt>c</rt>d", {"d"}},
        {"elements of one name in a row end one at a time",
         "<i><i><i><rt>a</i>b</i>c<rt>d</i>e</i>f",
         {"b", "c", "e", "f"}},
        {"end tag with no open element ends nothing", "<rt>a</span>b</i></rt>c", {"c"}},
        {"end tag of an element already closed ends nothing",
         "<b>x</b><rt>y</b>z</rt>w",
         {"x", "w"}},
        {"stray end tag still ends the run", "a</span>b<b>c</i>d</b>e", {"a", "b", "c", "d", "e"}},
        {"self-closing start tags end at once",
         "<rt/>a<script/>b<template />c<br/>d",
         {"a", "b", "c", "d"}},
        {"an end tag with attributes still closes", "<rt class=x>a</rt class=\"y\">b", {"b"}},
    });
}

// Inside script and style only an end tag of the same full name counts: </style> and </scripty>
// leave a script open, while </script > with a blank ends it. That end tag is itself read with its
// attributes, so the quoted > in </STYLE foo='>'> does not finish it and the next text is "b".
TEST(collect_texts, raw_text_in_script_and_style) {
    expect_cases({
        {"script hides markup and references",
         "<div>a<script>if (x</div>) { s = '<b>'; t = '&amp;<!--'; }</script>b</div>c",
         {"a", "b", "c"}},
        {"style hides markup", "<style>a::after { content: '<rt>' }</style>b", {"b"}},
        {"raw text ends only at the same name",
         "<script>x</style></scripty>y</script >z<style>a</STYLE foo='>'>b",
         {"z", "b"}},
        {"script end tag case-insensitive", "<script>x</SCRIPT>y", {"y"}},
        {"unterminated script hides the rest", "a<script>b</p>c", {"a"}},
    });
}

// A > inside quotes must not end the tag, or the rest of the value would leak into the list. In
// <rt a=b/> the slash belongs to the unquoted value, so the element stays open and hides x, unlike
// <rt/>, which ends at once.
TEST(collect_texts, attributes_never_reach_the_list) {
    expect_cases({
        {"alt and title",
         "<img alt=\"Alt text\" title='Title'>x<a title=Tip>link</a>",
         {"x", "link"}},
        {"quoted values may hold >",
         "<a title=\"a > b\" data-x='c>d' href=u>link</a><div class=\"x\"/>y",
         {"link", "y"}},
        {"unquoted value ending in / is not self-closing", "<rt a=b/>x</rt>y", {"y"}},
        {"blanks around =", "<a title = \"q>r\" >s</a>", {"s"}},
    });
}

// Markup that has begun but never ends swallows the rest of the text, while the run before it is
// kept. A closing "</" counts as begun even with nothing after it, whereas a lone "<" at the end
// is text. In "<!-- x > -- y --!>" neither the > nor the inner -- ends the comment; the --!> does.
TEST(collect_texts, unfinished_markup_at_the_end) {
    expect_cases({
        {"unfinished start tag", "a<div class", {"a"}},
        {"unclosed quoted value", "a<div title=\"x>y</div>b", {"a"}},
        {"unfinished end tag", "a</div", {"a"}},
        {"bare </ at the end", "a</", {"a"}},
        {"unfinished comment", "a<!-- b", {"a"}},
        {"unfinished declaration", "a<!DOCTYPE", {"a"}},
        {"unfinished processing instruction", "a<?xml", {"a"}},
        {"</ not followed by a letter", "a</>b</ 3>c", {"a", "b", "c"}},
        {"short comments", "a<!-->b<!--->c<!-- x > -- y --!>d", {"a", "b", "c", "d"}},
        {"marked section", "a<![if x]>b<![endif]>c", {"a", "b", "c"}},
    });
}

// A name without its semicolon is decoded only if it is a legacy one and the name does not run on:
// "&lt c" becomes "< c", but "&copy2024" and "&lt-b" stay as written. Numbers stop at the first
// character that is no digit of their base, so "&#36abc" gives "$abc". Values too large for 64
// bits must still give U+FFFD and not wrap round to some valid character. A decoded "<" is plain
// text and starts no tag.
TEST(collect_texts, character_references) {
    expect_cases({
        {"amp", "&amp;", {"&"}},
        {"names match with case", "&AMP; &Amp; &Aacute;&aacute;", {"& &Amp; \u00C1\u00E1"}},
        {"en dash from Windows-1252", "&#150;", {"\u2013"}},
        {"AT&T", "AT&T is here", {"AT&T is here"}},
        {"lone &", "a & b", {"a & b"}},
        {"unknown name before ; kept", "a &foo; b &ampx; c", {"a &foo; b &ampx; c"}},
        {"legacy name without ;", "a&nbsp b &lt c &copy2024", {"a\u00A0 b < c &copy2024"}},
        {"non-legacy name without ; stays", "x &notin y &notin; z", {"x &notin y \u2209 z"}},
        {"name runs over - and .", "a &amp.x &lt-b", {"a &amp.x &lt-b"}},
        {"legacy name at the end of the text", "x &amp", {"x &"}},
        {"two code points", "&nvlt;", {"<\u20D2"}},
        {"adjacent references", "&#65;&#x42;&#X43;&#68", {"ABCD"}},
        {"numeric end without ;", "&#36 x &#x24z &#36x", {"$ x $z $x"}},
        {"decimal followed by a hex letter", "&#36abc", {"$abc"}},
        {"no digits", "&# &#x; &#X &#", {"&# &#x; &#X &#"}},
        {"Windows-1252 range",
         "&#128;&#129;&#141;&#143;&#144;&#157;&#159;&#x80;",
         {"\u20AC\u0081\u008D\u008F\u0090\u009D\u0178\u20AC"}},
        {"identity ranges",
         "&#65;&#127;&#160;x&#255;&#256;&#x10FFFF;",
         {"A\u007F\u00A0x\u00FF\u0100\U0010FFFF"}},
        {"zero, surrogates, out of range",
         "&#0;&#xD800;&#xDFFF;&#x110000;&#99999999999999999999999999;&#xFFFFFFFFFFFFFFFFFFFF;",
         {"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}},
        {"noncharacters kept", "&#xFFFE;&#xFDD0;", {"\uFFFE\uFDD0"}},
        {"leading zeros", "&#0000036;&#x00000000024;", {"$$"}},
        {"decoded white space is trimmed", "&nbsp;&#32;Tax Track&#x20;&#10;", {"Tax Track"}},
        {"reference does not start markup", "&lt;b&gt;bold&lt;/b&gt;", {"<b>bold</b>"}},
        // Text before and after a reference, and a "<" that starts nothing, stay in the
        // run; the run after markup starts afresh.
        {"reference inside a longer run",
         "<p>  Jan &amp; Feb < Mar</p>x&#36;<i>y</i>",
         {"Jan & Feb < Mar", "x$", "y"}},
        {"references inside hidden elements", "<rt>&amp;&#36;<b>&lt;</b></rt>&amp;y", {"&y"}},
    });
}

TEST(collect_texts, white_space_at_the_ends) {
    expect_cases({
        {"every single-byte white space", "\t\n\v\f\r\x1C\x1D\x1E\x1F x\x1F\x1C \r", {"x"}},
        {"white space outside ASCII",
         "\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000\u00A0\u0085",
         {"x"}},
        {"mixed at both ends", " \u2003\t x y \u2009\n\u00A0 ", {"x y"}},
        {"not white space", "\u200Bx\u180E \uFEFF", {"\u200Bx\u180E \uFEFF"}},
        {"characters outside ASCII kept at the ends", "\u00E9t\u00E9 ", {"\u00E9t\u00E9"}},
        {"only white space of both kinds", "<p> \u00A0\t\u3000 </p>", {}},
        {"control characters that are not white space", "\x01x\x7F", {"\x01x\x7F"}},
    });
}

TEST(collect_texts, many_element_names) {
    // Enough distinct names to outgrow any small table of names, in mixed case; an end
    // tag closes the element of its name opened last, whatever the case.
    std::string html;
    std::vector<std::string> expected;
    for (int k = 0; k < 500; ++k) {
        // Even numbers are opened as "<e0>", odd ones as "<E1>". None is closed here, so all 500
        // are nested, and each start tag ends the text before it.
        html += (k % 2 == 0 ? "<e" : "<E") + std::to_string(k) + ">t" + std::to_string(k);
        expected.push_back("t" + std::to_string(k));
    }
    // The rt was opened inside e250, so </e250> closes e250 to e499 and the rt with them, and
    // "shown" is visible. </E0> must then find the element opened as <e0>, in the other case, and
    // it ends the run before "end".
    html += "<rt>hidden</e250>shown</E0>end";
    expected.push_back("shown");
    expected.push_back("end");
    EXPECT_EQ(texts_of(html), expected);
}

// No time is measured: an algorithm that is not linear shows up as a test that hardly finishes.
// Each text below aims at a different way of scanning the same bytes or open elements again and
// again.
TEST(collect_texts, open_element_tracking_stays_linear) {
    constexpr int count = 1000000;
    std::string html;
    for (int k = 0; k < count; ++k) {
        html += "<b>";
    }
    // None of these end tags has an open element. Searching a million open elements for each of
    // them would take about 10^12 steps.
    for (int k = 0; k < count; ++k) {
        html += "</x>";
    }
    html += "end";
    EXPECT_THAT(texts_of(html), ElementsAre("end"));

    html.clear();
    for (int k = 0; k < count; ++k) {
        html += "<rt>";
    }
    html += "hidden";
    // Each </rt> closes just one of the nested elements and each </i> closes nothing, so "shown"
    // is visible only if all million were counted down exactly.
    for (int k = 0; k < count; ++k) {
        html += "</rt></i>";
    }
    html += "shown";
    EXPECT_THAT(texts_of(html), ElementsAre("shown"));

    // No "<" here starts markup, so the whole text must come back as one string and not as a
    // million pieces.
    html.assign(count, '<');
    EXPECT_THAT(texts_of(html), ElementsAre(html));
    // A comment that never ends, made of the very character its end starts with, hides everything.
    html.assign(count, '-');
    html.insert(0, "<!--");
    EXPECT_THAT(texts_of(html), IsEmpty());
    // Every "<" in the script could begin its end tag, and "</scrip" lacks the last letter, so the
    // script stays open to the end and nothing is listed.
    html = "<script>" + std::string(count, '<') + "</scrip" + std::string(count, '/');
    EXPECT_THAT(texts_of(html), IsEmpty());
}

// The list's coding: lengths and gaps on both sides of the limits of one, two and three
// bytes, and decoded copies between views, which the next view's gap must pass over.
TEST(collect_texts, entries_read_back_whole_and_in_order) {
    struct Piece {
        std::size_t gap;  // bytes of markup before the string: 0, or 7 and more
        // Length in the list, not in the HTML: a decoded piece takes four bytes more there, as
        // "&amp;" stands for "&".
        std::size_t length;
        bool decoded;  // written with a character reference, so kept as a copy
    };
    // In the case with decoded copies between views, the text starts "&amp;<!---->vv": the copy is
    // one byte long, but the view "vv" begins at byte 12, after five bytes of reference and seven
    // of comment. A gap reckoned from the copy's length would miss it.
    const struct {
        const char* what;
        std::vector<Piece> pieces;
    } cases[] = {
        {"empty list", {}},
        {"lengths at the one-byte limit",
         {{0, 63, false}, {7, 64, false}, {7, 63, true}, {7, 64, true}}},
        {"lengths at the two-byte limit", {{0, 8191, false}, {7, 8192, true}, {7, 8192, false}}},
        {"gaps at the limits",
         {{127, 1, false},
          {128, 1, false},
          {16383, 1, false},
          {16384, 1, false},
          {2097152, 1, false}}},
        {"decoded copies between views",
         {{0, 1, true},
          {7, 2, false},
          {7, 300, true},
          {20000, 9000, true},
          {7, 3, false},
          {7, 1, true}}},
        {"long string after a long gap", {{2097152, 2097152, false}, {7, 2097152, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string html;
        std::vector<std::string> expected;
        for (const Piece& p : c.pieces) {
            if (p.gap != 0) {
                // The bare comment "<!---->" is seven bytes, so a gap of 7 adds no dashes and 128
                // adds 121. A gap from 1 to 6 would wrap below zero and ask for an impossibly long
                // string. Only a first piece may have gap 0, since two pieces without markup
                // between them would join into one run.
                html += "<!--" + std::string(p.gap - 7, '-') + "-->";
            }
            // A decoded piece is "&" and length - 1 letters, so its length must be at least 1.
            expected.push_back(p.decoded ? "&" + std::string(p.length - 1, 'd')
                                         : std::string(p.length, 'v'));
            // The substr drops the decoded "&", which "&amp;" replaces in the HTML: length 63 is
            // written as 67 bytes.
            html += p.decoded ? "&amp;" + expected.back().substr(1) : expected.back();
        }
        // Compared with == inside EXPECT_TRUE so that a failure does not print strings of up to
        // two million bytes.
        EXPECT_TRUE(texts_of(html) == expected);
    }
}

TEST(named_references, table_is_complete_and_sorted) {
    const auto table = named_references();
    ASSERT_EQ(table.size(), 2231u);
    // Looks for a neighbour pair that is out of order or equal. Finding none proves the names
    // strictly ascending, and so free of duplicates.
    EXPECT_TRUE(std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) {
                    return a.name >= b.name;
                }) == table.end());
    // Legacy names are those listed without a final semicolon.
    const auto legacy = std::count_if(table.begin(), table.end(),
                                      [](const auto& e) { return !e.name.ends_with(';'); });
    EXPECT_EQ(legacy, 106);
    for (const auto& entry : table) {
        // Looks up every name of the table, so the first and last entries, where a search most
        // easily goes wrong, are covered as well.
        ASSERT_EQ(find_named_reference(entry.name), entry.value) << entry.name;
    }
    EXPECT_EQ(find_named_reference("zwnj;"), "\u200C");
    EXPECT_EQ(find_named_reference("AElig"), "\u00C6");
    // "notin" exists only with its semicolon, and a lookup must not fall back to "notin;" or to
    // the shorter "not".
    EXPECT_EQ(find_named_reference("notin"), std::nullopt);
    EXPECT_EQ(find_named_reference(""), std::nullopt);
}

}  // namespace
}  // namespace vestara
