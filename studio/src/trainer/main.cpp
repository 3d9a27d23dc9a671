// quorvel-trainer: the local training service on 127.0.0.1 (default port 3020).
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "asset_routes.h"
#include "http_server.h"
#include "platform/platform.h"
#include "service.h"

namespace {

// How long SIGINT or SIGTERM waits for running work before the process ends regardless.
constexpr std::chrono::milliseconds kStopGrace{1500};

int usage() {
    std::fprintf(stderr, "usage: quorvel-trainer [--port N] [--data-dir PATH] [--transaction-idle-seconds N]\n");
    return 2;
}

std::string default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/quorvel-trainer";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/quorvel-trainer";
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::platform::ensure_standard_descriptors();
    using namespace quorvel::trainer;
    ServiceOptions options;
    options.data_dir = default_data_dir();
    options.assets = serve_embedded_asset;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--port") {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) return usage();
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--data-dir") {
            options.data_dir = argv[++i];
        } else if (arg == "--transaction-idle-seconds") {
            // How long a client may stay silent before its open transaction is rolled back.
            char* end = nullptr;
            const long seconds = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || seconds < 1 || seconds > 86400) return usage();
            options.transaction_idle = std::chrono::seconds(seconds);
        } else {
            return usage();
        }
    }

    // Answers of many megabytes are made on worker threads and freed on the serving thread. With
    // the default sliding threshold they come from the heaps, whose freed space stays with the
    // process; from their own mappings they are returned when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    // Signals are taken by sigwait below, not by whichever thread they would land on.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto service = TrainerService::open(options);
    if (!service.ok()) {
        std::fprintf(stderr, "quorvel-trainer: %s\n", service.error().message().c_str());
        return 1;
    }
    auto server = HttpServer::start(**service, options.port, true);
    if (!server.ok()) {
        std::fprintf(stderr, "quorvel-trainer: %s\n", server.error().message().c_str());
        return 1;
    }
    std::fprintf(stderr, "quorvel-trainer: serving http://127.0.0.1:%u (data in %s)\n", (*server)->port(),
                 options.data_dir.c_str());
    int sig = 0;
    sigwait(&signals, &sig);
    // An orderly stop closes the databases, but a statement or a run still going would hold it up
    // for as long as it takes. What was committed is safe in the log either way, so the process
    // ends after a short grace whatever is still running.
    std::thread([] {
        std::this_thread::sleep_for(kStopGrace);
        std::_Exit(0);
    }).detach();
    (*server).reset();
    (*service).reset();
    return 0;
}
