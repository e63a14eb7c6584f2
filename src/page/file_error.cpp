// SPDX-License-Identifier: Apache-2.0
#include "page/file_error.h"

#include <cstring>
#include <stdexcept>

namespace vestara {

std::string error_text(int error) {
    if (const char* text = strerrordesc_np(error)) {
        return text;
    }
    return "error " + std::to_string(error);
}

void fail_on_file(const std::string& path, const std::string& reason) {
    // An empty path would leave the message with nothing before its colon.
    throw std::runtime_error((path.empty() ? std::string("''") : path) + ": " + reason);
}

}  // namespace vestara
