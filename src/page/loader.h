// Reads a saved portal page: plain HTML, or a single-file MIME web archive (MHT/MHTML).
#pragma once

#include <optional>
#include <string>

namespace vestara {

struct LoadedPage {
    std::string html_content;                  // the page's HTML as UTF-8
    std::optional<std::string> download_date;  // archive "Date" header, file-time form, or none
};

// Throws std::runtime_error("<path>: <reason>") when the file is missing or unreadable,
// its modification time cannot be read, or the HTML part names an unknown charset.
LoadedPage load_html(const std::string& file_path);

}  // namespace vestara
