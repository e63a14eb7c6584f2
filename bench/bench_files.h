// SPDX-License-Identifier: Apache-2.0
// Small file helpers shared by the benchmark programs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestara {

// The whole file as bytes; throws std::runtime_error("<path>: <reason>") when unreadable.
std::string read_bench_file(const std::string& path);

// Writes bytes to path, replacing the file; throws std::runtime_error on failure.
void write_bench_file(const std::string& path, std::string_view bytes);

// A fresh directory under the system temporary directory, named after tag and the process.
std::string make_bench_dir(const std::string& tag);

void remove_bench_dir(const std::string& dir);

// The number of times needle occurs in haystack, without overlaps.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

}  // namespace vestara
