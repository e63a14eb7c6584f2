// SPDX-License-Identifier: Apache-2.0
#include "page/file_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace vestara {

std::string error_text(int error) {
    // strerrordesc_np gives null for a number it doesn't know, so such an error is reported by its
    // number, as in "error 9999".
    if (const char* text = strerrordesc_np(error)) {
        return text;
    }
    return "error " + std::to_string(error);
}

std::string joined_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            // The last path takes " and " and the ones between take ", ": of three paths, i = 1
            // adds ", " and i = 2 adds " and ".
            out += i + 1 == paths.size() ? " and " : ", ";
        }
        out += paths[i].empty() ? std::string("''") : paths[i];
    }
    return out;
}

std::string written_note(const std::vector<std::string>& written,
                         const std::vector<std::string>& left) {
    if (written.empty() && left.empty()) {
        return "";
    }
    std::string note = " (";
    if (!written.empty()) {
        note += joined_paths(written) + (written.size() == 1 ? " was" : " were") + " written";
    }
    // A clause gets "; " before it unless it is the first thing inside the parenthesis, which
    // happens only at i = 0 with nothing written.
    for (std::size_t i = 0; i < left.size(); ++i) {
        note += (i > 0 || !written.empty() ? "; " : "") + left[i];
    }
    return note + ")";
}

// The message is built from the members because the path, reason and written parameters have
// already been moved from. `left` survives only as text in the message.
FileError::FileError(std::string path, std::string reason, std::vector<std::string> written,
                     std::vector<std::string> left)
    : path_(std::move(path)), reason_(std::move(reason)), written_(std::move(written)) {
    // An empty path would leave the message with nothing before its colon.
    message_ = joined_paths({path_}) + ": " + reason_ + written_note(written_, left);
}

// Returns the error without throwing it, so the caller must throw the result.
FileError out_of_memory(const std::string& path) {
    return FileError(path, error_text(ENOMEM));
}

void fail_on_file(const std::string& path, const std::string& reason) {
    throw FileError(path, reason);
}

}  // namespace vestara
