// SPDX-License-Identifier: Apache-2.0
// Preloaded into vestara by the whole-program tests (LD_PRELOAD): a second thread that
// takes every signal, as a desktop toolkit's worker threads do, and a signal sent to the
// whole process at one chosen call. VESTARA_TEST_SIGNAL_AT="<call>:<n>" names the call
// (renameat2, linkat, unlinkat or fsync) and which one of them, counted from 1;
// VESTARA_TEST_SIGNAL gives the signal's number. At that call the signal is sent with kill
// and the call waits a little, so the other thread has the time to take it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::atomic<int> calls{0};

void* take_signals(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    for (;;) {
        pause();
    }
    return nullptr;
}

__attribute__((constructor)) void start_thread() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, take_signals, nullptr) == 0) {
        pthread_detach(thread);
    }
}

// Sends the signal when this is the chosen call.
void maybe_signal(const char* call) {
    const char* at = std::getenv("VESTARA_TEST_SIGNAL_AT");
    const char* sig = std::getenv("VESTARA_TEST_SIGNAL");
    if (at == nullptr || sig == nullptr) {
        return;
    }
    const char* colon = std::strchr(at, ':');
    if (colon == nullptr || std::strncmp(at, call, static_cast<std::size_t>(colon - at)) != 0 ||
        call[colon - at] != '\0') {
        return;
    }
    if (++calls == std::atoi(colon + 1)) {
        kill(getpid(), std::atoi(sig));
        const timespec wait{0, 100 * 1000 * 1000};
        nanosleep(&wait, nullptr);
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    maybe_signal("renameat2");
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    maybe_signal("linkat");
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return real(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dir, const char* name, int flags) {
    maybe_signal("unlinkat");
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(dir, name, flags);
}

int fsync(int fd) {
    maybe_signal("fsync");
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}
}
