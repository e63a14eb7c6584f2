// SPDX-License-Identifier: Apache-2.0
// Hostile shapes for the page text list and the saved-page loader. Every case reports
// bytes per second; a step that is linear in its input keeps roughly the same figure
// from the smallest argument to the largest, and close to the ordinary page's figure.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bench_files.h"
#include "page/loader.h"
#include "page/texts.h"

namespace vestara {
namespace {

std::string repeat(std::string_view piece, std::int64_t times) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (std::int64_t i = 0; i < times; ++i) {
        out.append(piece);
    }
    return out;
}

// ---- page text list ----------------------------------------------------------------

using HtmlShape = std::string (*)(std::int64_t n);

std::string deep_nesting(std::int64_t n) {
    return repeat("<div>x", n);
}

// A deep stack of open elements, then end tags that match none of them.
std::string deep_nesting_stray_end(std::int64_t n) {
    return repeat("<div>x", n) + repeat("</p>y", n / 10);
}

// Everything inside unclosed hidden elements.
std::string deep_hidden(std::int64_t n) {
    return repeat("<rt><b>x", n);
}

// Alternating open and hidden elements that are ended by an enclosing end tag.
std::string hidden_closed_by_parent(std::int64_t n) {
    return repeat("<span><rt>x<template>y</span>z", n);
}

std::string stray_end_tags(std::int64_t n) {
    return repeat("</span>x", n);
}

std::string ampersand_run(std::int64_t n) {
    return "<p>" + repeat("&", 8 * n) + "</p>";
}

std::string references_without_semicolon(std::int64_t n) {
    return "<p>" + repeat("&amp&nbsp&#38&#x26", n) + "</p>";
}

std::string empty_numeric_references(std::int64_t n) {
    return "<p>" + repeat("&#&#x", n);
}

std::string long_reference_name(std::int64_t n) {
    return "<p>&" + std::string(static_cast<std::size_t>(8 * n), 'a') + ";</p>";
}

std::string long_numeric_reference(std::int64_t n) {
    return "<p>&#x" + std::string(static_cast<std::size_t>(8 * n), '0') + "24;1</p>";
}

std::string unfinished_comments(std::int64_t n) {
    return "x" + repeat("<!--x", n);
}

std::string unfinished_tags(std::int64_t n) {
    return "x" + repeat("<a b='", n);
}

std::string script_near_misses(std::int64_t n) {
    return "<script>" + repeat("</scrip<", n) + "</script><p>done</p>";
}

std::string many_short_runs(std::int64_t n) {
    return repeat("<td>1,200</td>", n);
}

std::string dense_markup(std::int64_t n) {
    return repeat("<i/><br><!--c--><?p?><!d>", n);
}

void bm_texts(benchmark::State& state, HtmlShape shape) {
    const std::string html = shape(state.range(0));
    std::size_t strings = 0;
    try {
        for (auto _ : state) {
            PageTexts texts = collect_texts(html);
            strings = texts.count;
            benchmark::DoNotOptimize(texts.entries.data());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
    state.counters["strings"] = static_cast<double>(strings);
}

void bm_texts_ordinary(benchmark::State& state) {
    const std::string html =
        read_bench_file(std::string(VESTARA_BENCH_DATA_DIR) + "/page-10mb.html");
    for (auto _ : state) {
        PageTexts texts = collect_texts(html);
        benchmark::DoNotOptimize(texts.entries.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}

#define VESTARA_TEXT_SHAPE(shape)             \
    BENCHMARK_CAPTURE(bm_texts, shape, shape) \
        ->RangeMultiplier(10)                 \
        ->Range(10'000, 1'000'000)            \
        ->Unit(benchmark::kMillisecond)

BENCHMARK(bm_texts_ordinary)->Unit(benchmark::kMillisecond);
VESTARA_TEXT_SHAPE(deep_nesting);
VESTARA_TEXT_SHAPE(deep_nesting_stray_end);
VESTARA_TEXT_SHAPE(deep_hidden);
VESTARA_TEXT_SHAPE(hidden_closed_by_parent);
VESTARA_TEXT_SHAPE(stray_end_tags);
VESTARA_TEXT_SHAPE(ampersand_run);
VESTARA_TEXT_SHAPE(references_without_semicolon);
VESTARA_TEXT_SHAPE(empty_numeric_references);
VESTARA_TEXT_SHAPE(long_reference_name);
VESTARA_TEXT_SHAPE(long_numeric_reference);
VESTARA_TEXT_SHAPE(unfinished_comments);
VESTARA_TEXT_SHAPE(unfinished_tags);
VESTARA_TEXT_SHAPE(script_near_misses);
VESTARA_TEXT_SHAPE(many_short_runs);
VESTARA_TEXT_SHAPE(dense_markup);

// ---- saved-page loader -------------------------------------------------------------

const char* const kPage = "<html><body><p>Mar 15, 2022</p></body></html>";

std::string archive_head(std::string_view boundary) {
    return "From: <Saved by Blink>\r\nDate: Tue, 13 Feb 2024 09:30:05 -0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n"
           "\tboundary=\"" +
           std::string(boundary) + "\"\r\n\r\n";
}

std::string html_part(std::string_view boundary, std::string_view extra_headers = {}) {
    return "--" + std::string(boundary) +
           "\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n" +
           std::string(extra_headers) + "\r\n" + kPage + "\r\n";
}

using ArchiveShape = std::string (*)(std::int64_t n);

// Thousands of resource parts before the page.
std::string many_parts(std::int64_t n) {
    const std::string b = "----MultipartBoundary--many----";
    std::string out = archive_head(b);
    for (std::int64_t i = 0; i < n; ++i) {
        out += "--" + b +
               "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Location: https://equity.example.com/i/" +
               std::to_string(i) + ".png\r\n\r\niVBORw0KGgo=\r\n";
    }
    return out + html_part(b) + "--" + b + "--\r\n";
}

// One top-level header line of 8n bytes between the markers.
std::string long_header_line(std::int64_t n) {
    const std::string b = "b-long";
    return "MIME-Version: 1.0\r\nX-Long: " + std::string(static_cast<std::size_t>(8 * n), 'a') +
           "\r\n" + archive_head(b).substr(std::string("From: <Saved by Blink>\r\n").size()) +
           html_part(b) + "--" + b + "--\r\n";
}

// A top-level header folded over n continuation lines.
std::string folded_header(std::int64_t n) {
    const std::string b = "b-fold";
    return "MIME-Version: 1.0\r\nSubject: RSU" + repeat("\r\n vesting", n) + "\r\n" +
           archive_head(b) + html_part(b) + "--" + b + "--\r\n";
}

// n header lines on the page's own part.
std::string many_part_headers(std::int64_t n) {
    const std::string b = "b-headers";
    return archive_head(b) + html_part(b, repeat("X-Note: v\r\n", n)) + "--" + b + "--\r\n";
}

// A quoted-printable page made mostly of soft line breaks and escapes.
std::string quoted_printable_heavy(std::int64_t n) {
    const std::string b = "b-qp";
    return archive_head(b) + "--" + b +
           "\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>" +
           repeat("=3D=\r\n=E2=80=93", n) + "</p>\r\n--" + b + "--\r\n";
}

// A large base64 resource full of characters outside the alphabet.
std::string noisy_base64(std::int64_t n) {
    const std::string b = "b-b64";
    return archive_head(b) + "--" + b +
           "\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           repeat("R0l!GOD*lh\r\n", n) + "\r\n" + html_part(b) + "--" + b + "--\r\n";
}

// Lines that start like a boundary but are not one.
std::string boundary_near_misses(std::int64_t n) {
    const std::string b = "----MultipartBoundary--near----";
    return archive_head(b) + "--" + b + "\r\nContent-Type: text/css\r\n\r\n" +
           repeat("----MultipartBoundary--nea\r\n", n) + html_part(b) + "--" + b + "--\r\n";
}

// Multiparts nested n deep, each with its own boundary, the page innermost.
std::string nested_multiparts(std::int64_t n) {
    std::string out = "MIME-Version: 1.0\r\nDate: x\r\n";
    for (std::int64_t i = 0; i < n; ++i) {
        out += "Content-Type: multipart/related; boundary=\"n" + std::to_string(i) +
               "\"\r\n\r\n--n" + std::to_string(i) + "\r\n";
    }
    out += "Content-Type: text/html\r\n\r\n" + std::string(kPage) + "\r\n";
    for (std::int64_t i = n - 1; i >= 0; --i) {
        out += "--n" + std::to_string(i) + "--\r\n";
    }
    return out;
}

// n empty parts: each a boundary line and a blank line.
std::string empty_parts(std::int64_t n) {
    const std::string b = "b";
    return archive_head(b) + repeat("--b\r\n\r\n", n) + html_part(b) + "--" + b + "--\r\n";
}

// n tiny multiparts side by side, each with a boundary of its own.
std::string sibling_multiparts(std::int64_t n) {
    const std::string b = "b";
    std::string out = archive_head(b);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string inner = std::to_string(i);
        out.append("--b\r\nContent-Type: multipart/mixed; boundary=\"m");
        out.append(inner);
        out.append("\"\r\n\r\n--m");
        out.append(inner);
        out.append("--\r\n");
    }
    return out + html_part(b) + "--" + b + "--\r\n";
}

// n tiny multiparts side by side, all with the same boundary.
std::string sibling_multiparts_shared(std::int64_t n) {
    const std::string b = "b";
    return archive_head(b) +
           repeat("--b\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m--\r\n", n) +
           html_part(b) + "--" + b + "--\r\n";
}

// n boundary lines with a stray carriage return, all looked up ahead as one run.
std::string stray_carriage_return_run(std::int64_t n) {
    const std::string b = "b";
    return archive_head(b) + "--b\r\n\r\n" + repeat("--b\r\r\n", n) + html_part(b) + "--" + b +
           "--\r\n";
}

void bm_archive(benchmark::State& state, ArchiveShape shape) {
    const std::string bytes = shape(state.range(0));
    const std::string dir = make_bench_dir("archive");
    const std::string path = dir + "/page.mht";
    write_bench_file(path, bytes);
    try {
        LoadedPage first = load_html(path);
        if (first.html_content.find("Mar 15, 2022") == std::string::npos &&
            first.html_content.find("</p>") == std::string::npos) {
            state.SkipWithError("the page part was not found");
        } else {
            for (auto _ : state) {
                LoadedPage loaded = load_html(path);
                benchmark::DoNotOptimize(loaded.html_content.data());
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    remove_bench_dir(dir);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void bm_archive_ordinary(benchmark::State& state) {
    const std::string path = std::string(VESTARA_BENCH_DATA_DIR) + "/page-10mb.mht";
    const auto size = static_cast<std::int64_t>(read_bench_file(path).size());
    for (auto _ : state) {
        LoadedPage loaded = load_html(path);
        benchmark::DoNotOptimize(loaded.html_content.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

#define VESTARA_ARCHIVE_SHAPE(shape, lo, hi)    \
    BENCHMARK_CAPTURE(bm_archive, shape, shape) \
        ->RangeMultiplier(10)                   \
        ->Range(lo, hi)                         \
        ->Unit(benchmark::kMillisecond)

BENCHMARK(bm_archive_ordinary)->Unit(benchmark::kMillisecond);
VESTARA_ARCHIVE_SHAPE(many_parts, 1'000, 100'000);
VESTARA_ARCHIVE_SHAPE(long_header_line, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(folded_header, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(many_part_headers, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(quoted_printable_heavy, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(noisy_base64, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(boundary_near_misses, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(empty_parts, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(sibling_multiparts, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(sibling_multiparts_shared, 10'000, 1'000'000);
VESTARA_ARCHIVE_SHAPE(stray_carriage_return_run, 10'000, 1'000'000);
// Last: a parser that recurses per level may run out of stack here.
VESTARA_ARCHIVE_SHAPE(nested_multiparts, 100, 10'000);

}  // namespace
}  // namespace vestara
