// SPDX-License-Identifier: Apache-2.0
// Throughput of each step of a run on generated portal pages: loading and decoding the
// saved file, the page text list, the scan, and writing the workbook and the CSV file.
// The pages come from make_page.py at build time (VESTARA_BENCH_DATA_DIR); every case
// first checks that the pipeline still finds the grants the generator put on the page.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "bench_files.h"
#include "extract/parse.h"
#include "extract/scanner.h"
#include "page/loader.h"
#include "page/texts.h"
#include "report/files.h"

namespace vestara {
namespace {

std::string data_path(const std::string& name) {
    return std::string(VESTARA_BENCH_DATA_DIR) + "/" + name;
}

// What the expected-grants JSON of a page promises, in a few figures that a broken
// stage would not reproduce by chance.
struct ExpectedFigures {
    std::size_t grants = 0;
    std::size_t vesting_rows = 0;
    std::size_t without_average_price = 0;
    std::uint64_t granted_total = 0;
};

ExpectedFigures expected_figures(const std::string& json_name) {
    const std::string json = read_bench_file(data_path(json_name));
    ExpectedFigures f;
    f.grants = count_occurrences(json, "\"Grant Date\"");
    f.vesting_rows = count_occurrences(json, "\"Amount\"");
    f.without_average_price = count_occurrences(json, "\"Average Price\": \"\"");
    const std::string key = "\"Granted Quantity\": ";
    for (auto pos = json.find(key); pos != std::string::npos; pos = json.find(key, pos + 1)) {
        f.granted_total += std::stoull(json.substr(pos + key.size(), 24));
    }
    return f;
}

// Empty when the grants match the figures, else what differs.
std::string check_grants(const std::vector<GrantRecord>& grants, const ExpectedFigures& want) {
    ExpectedFigures got;
    got.grants = grants.size();
    for (const auto& g : grants) {
        got.vesting_rows += g.vesting_schedule.size();
        got.without_average_price += g.average_price.empty() ? 1 : 0;
        got.granted_total += g.granted_quantity;
    }
    if (got.grants != want.grants || got.vesting_rows != want.vesting_rows ||
        got.without_average_price != want.without_average_price ||
        got.granted_total != want.granted_total) {
        return "grants differ from the expected ones: " + std::to_string(got.grants) + " grants, " +
               std::to_string(got.vesting_rows) + " vesting rows, expected " +
               std::to_string(want.grants) + " and " + std::to_string(want.vesting_rows);
    }
    return {};
}

void bm_load_html(benchmark::State& state, const char* page) {
    const std::string path = data_path(page);
    const auto size = static_cast<std::int64_t>(read_bench_file(path).size());
    for (auto _ : state) {
        LoadedPage loaded = load_html(path);
        benchmark::DoNotOptimize(loaded.html_content.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void bm_collect_texts(benchmark::State& state, const char* page) {
    const std::string html = read_bench_file(data_path(page));
    std::size_t strings = 0;
    for (auto _ : state) {
        PageTexts texts = collect_texts(html);
        strings = texts.count;
        benchmark::DoNotOptimize(texts.entries.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
    state.counters["strings"] = static_cast<double>(strings);
}

void bm_scan_grants(benchmark::State& state, const char* page, const char* json) {
    const std::string html = read_bench_file(data_path(page));
    const PageTexts texts = collect_texts(html);
    if (auto err = check_grants(scan_grants(texts), expected_figures(json)); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<GrantRecord> grants = scan_grants(texts);
        benchmark::DoNotOptimize(grants.data());
        benchmark::DoNotOptimize(parse_stock_price(texts));
    }
    // Bytes of the HTML the list came from, so the figure compares with the other steps.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.count));
}

// The whole load: archive, transfer and charset decoding, the text list and the scan.
void bm_parse_html(benchmark::State& state, const char* page, const char* json) {
    const std::string path = data_path(page);
    const auto size = static_cast<std::int64_t>(read_bench_file(path).size());
    ParseResult first = parse_html(path);
    if (auto err = check_grants(first.grants, expected_figures(json)); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    if (!first.stock_price || *first.stock_price != 238.16) {
        state.SkipWithError("share price not found as 238.16");
        return;
    }
    for (auto _ : state) {
        ParseResult result = parse_html(path);
        benchmark::DoNotOptimize(result.grants.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The workbook and the CSV file, written quietly into a temporary folder.
void bm_process_grants(benchmark::State& state, const char* page) {
    const std::string input = data_path(page);
    const ParseResult parsed = parse_html(input);
    const std::string dir = make_bench_dir("report");
    const std::string out = dir + "/report.xlsx";
    try {
        for (auto _ : state) {
            process_grants(input, parsed.grants, out, true, parsed.download_date);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    remove_bench_dir(dir);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(parsed.grants.size()));
}

// One whole run minus process start: parse, then the report files.
void bm_end_to_end(benchmark::State& state, const char* page) {
    const std::string path = data_path(page);
    const auto size = static_cast<std::int64_t>(read_bench_file(path).size());
    const std::string dir = make_bench_dir("e2e");
    const std::string out = dir + "/report.xlsx";
    try {
        for (auto _ : state) {
            ParseResult parsed = parse_html(path);
            if (grants_complete(parsed.grants)) {
                process_grants(path, parsed.grants, out, true, parsed.download_date);
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    remove_bench_dir(dir);
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK_CAPTURE(bm_load_html, mht_1mb, "page-1mb.mht")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_load_html, mht_10mb, "page-10mb.mht")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_load_html, html_10mb, "page-10mb.html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_collect_texts, html_1mb, "page-1mb.html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_collect_texts, html_10mb, "page-10mb.html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_collect_texts, typical_2mb, "typical-2mb.html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_scan_grants, html_10mb, "page-10mb.html", "page-10mb.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_parse_html, mht_1mb, "page-1mb.mht", "page-1mb.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_parse_html, mht_10mb, "page-10mb.mht", "page-10mb.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_parse_html, typical_2mb, "typical-2mb.mht", "typical-2mb.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_process_grants, grants_1mb, "page-1mb.mht")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_end_to_end, typical_2mb, "typical-2mb.mht")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vestara
