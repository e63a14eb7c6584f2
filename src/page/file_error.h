// SPDX-License-Identifier: Apache-2.0
// Failures about a file, in the one form the tool reports them: "<path>: <reason>", and
// after a failure that left files behind, a note of them: " (<path> was written)".
//
// A FileError is built once, where the failure happens, and printed once by the front end.
// It is no std::runtime_error: a reason thrown as std::runtime_error has no path yet, and
// the code that knows the file turns it into a FileError, so no message is named twice.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace vestara {

// The system's description of an error number ("No such file or directory"), the same in
// every locale.
std::string error_text(int error);

// The paths joined for a message: "a", "a and b", "a, b and c"; an empty path shows as ''.
std::string joined_paths(const std::vector<std::string>& paths);

class FileError : public std::exception {
  public:
    // `written`: the outputs that hold their new files although the run failed. `left`:
    // hidden files the failure left behind, each said as a clause ("its old copy is
    // .out.xlsx.AbC123").
    FileError(std::string path, std::string reason, std::vector<std::string> written = {},
              std::vector<std::string> left = {});

    const char* what() const noexcept override { return message_.c_str(); }

    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    const std::vector<std::string>& written() const { return written_; }

  private:
    std::string path_;
    std::string reason_;
    std::vector<std::string> written_;
    std::string message_;
};

// What a failure adds when files were written or left: " (a and b were written; <left>)",
// or "" when there are none.
std::string written_note(const std::vector<std::string>& written,
                         const std::vector<std::string>& left = {});

// A page too large for this machine's memory.
FileError out_of_memory(const std::string& path);

// Throws FileError(path, reason).
[[noreturn]] void fail_on_file(const std::string& path, const std::string& reason);

}  // namespace vestara
