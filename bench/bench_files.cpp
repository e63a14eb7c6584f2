// SPDX-License-Identifier: Apache-2.0
#include "bench_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vestara {

std::string read_bench_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot open");
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error(path + ": read error");
    }
    return bytes;
}

void write_bench_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a write that fails only now, as on a full disk,
    // is caught by the check below.
    out.close();
    if (!out) {
        throw std::runtime_error(path + ": cannot write");
    }
}

std::string make_bench_dir(const std::string& tag) {
    // The process id keeps simultaneous runs apart; within one process the same tag gives the same
    // path.
    auto dir = std::filesystem::temp_directory_path() /
               ("vestara-bench-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

void remove_bench_dir(const std::string& dir) {
    std::error_code ec;
    // With an error code passed in, a failed removal is ignored instead of thrown.
    std::filesystem::remove_all(dir, ec);
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    // The search resumes after the whole match, so "aa" in "aaaa" counts 2, not 3. The needle must
    // not be empty, or the position would never advance.
    for (auto pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace vestara
