// SPDX-License-Identifier: Apache-2.0
// Reads a saved portal page: plain HTML, or a single-file MIME web archive (MHT/MHTML).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestara {

struct LoadedPage {
    std::string html_content;                  // the page's HTML as UTF-8
    std::optional<std::string> download_date;  // archive "Date" header, file-time form, or none
};

// Throws FileError(<path>, <reason>) when the file is missing or unreadable,
// its modification time cannot be read, or the HTML part names an unknown charset or one
// whose converters cannot be loaded.
LoadedPage load_html(const std::string& input_html);

// Whether the head of a file (its first 2048 bytes) marks it as a MIME web archive.
bool is_web_archive(std::string_view file_bytes);

// The file-time form of a modification time given in whole seconds since 1970-01-01 UTC,
// e.g. "Tue, 13 Feb 2024 09:30:05 +0000 (file modification time)". Years before 1000
// keep four digits ("0999"), later ones take as many as they need, and years before
// year 0 carry a minus sign.
std::string file_time_text(std::int64_t seconds_since_epoch);

}  // namespace vestara
