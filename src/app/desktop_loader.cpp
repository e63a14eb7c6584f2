// SPDX-License-Identifier: Apache-2.0
#include "app/desktop_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "app/cli.h"
#include "app/desktop_api.h"

namespace vestara {

namespace {

std::string executable_dir() {
    const std::string path = executable_path();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

bool is_file(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

int usage() {
    std::cout << usage_line() << '\n' << std::flush;
    return 1;
}

}  // namespace

std::string executable_path() {
    // The kernel keeps the path that execve() was given; resolved against the working
    // folder (unchanged since the start) and through its links it names the real file.
    const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started_as == nullptr) {
        return {};
    }
    char resolved[PATH_MAX];
    if (realpath(started_as, resolved) == nullptr) {
        return {};
    }
    return resolved;
}

std::string desktop_module_path() {
    const std::string dir = executable_dir();
    if (dir.empty()) {
        return {};
    }
    const std::string beside = dir + "/" VESTARA_DESKTOP_MODULE_NAME;
    if (is_file(beside)) {
        return beside;
    }
    return dir + "/" VESTARA_MODULE_DIR_FROM_BIN "/" VESTARA_DESKTOP_MODULE_NAME;
}

int run_desktop(int argc, char** argv) {
    const std::string path = desktop_module_path();
    // Only an absolute path is ever handed to the loader: never the current folder or a
    // library search path.
    if (path.empty() || path[0] != '/') {
        return usage();
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return usage();
    }
    auto entry = reinterpret_cast<desktop_entry_fn>(dlsym(module, VESTARA_DESKTOP_ENTRY));
    if (entry == nullptr) {
        return usage();
    }
    const int status = entry(argc, argv);
    if (status == desktop_unavailable) {
        return usage();
    }
    return status;
}

}  // namespace vestara
