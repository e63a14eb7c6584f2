// SPDX-License-Identifier: Apache-2.0
// Failures about a file, in the one form the tool reports them: "<path>: <reason>".
#pragma once

#include <string>

namespace vestara {

// The system's description of an error number ("No such file or directory"), the same in
// every locale.
std::string error_text(int error);

// Throws std::runtime_error with the text "<path>: <reason>"; an empty path shows as ''.
[[noreturn]] void fail_on_file(const std::string& path, const std::string& reason);

}  // namespace vestara
