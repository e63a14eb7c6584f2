// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fuzz targets: a private scratch folder and whole-file writes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vestara::fuzz {

// Removes the scratch folders of fuzzer processes that are gone: libFuzzer often ends a
// run with _Exit, so a process cannot always clean up after itself.
inline void remove_stale_scratch_folders(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "vestara-fuzz.";
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string pid_text = name.substr(prefix.size());
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::filesystem::remove_all(entry.path(), ec);
        }
    }
}

// A folder of this process's own, named after its process id; on tmpfs when there is one,
// so that the report writers' fsync calls stay cheap.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string base = "/dev/shm";
        if (access(base.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp != nullptr ? tmp : "/tmp";
        }
        remove_stale_scratch_folders(base);
        const std::filesystem::path path =
            std::filesystem::path(base) / ("vestara-fuzz." + std::to_string(getpid()));
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directory(path, ec);
        if (ec) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return path;
    }();
    return folder;
}

inline void write_bytes(const std::filesystem::path& path, const std::uint8_t* data,
                        std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::abort();
    }
}

}  // namespace vestara::fuzz
