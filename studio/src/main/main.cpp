// quorvel-studio: the desktop studio. Start-up builds the shell's context on a thread with an
// 8 MiB stack, then runs the window and its event loop on the main thread until the last window
// closes; the open database is released normally on the way out.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "commands.h"
#include "platform/platform.h"
#include "shell/shell.h"
#include "shell/studio_window.h"

namespace {

struct ContextJob {
    quorvel::studio::AppState* state = nullptr;
    std::optional<quorvel::shell::ShellConfig> config;
    std::string failure;
};

void build_context_on(ContextJob* job) {
    quorvel::shell::ShellConfig config;
    config.application_name = quorvel::shell::kStudioProductName;
    config.window = quorvel::shell::studio_window_settings();
    config.assets = quorvel::shell::embedded_asset_resolver();
    if (!config.assets("/index.html")) {
        job->failure = "the embedded asset set has no readable index.html";
        return;
    }
    quorvel::studio::AppState* state = job->state;
    config.bridge = [state](std::string_view command, std::string_view args) {
        auto reply = quorvel::studio::handle_invoke(*state, command, args);
        return quorvel::shell::BridgeReply{reply.ok, std::move(reply.text)};
    };
    // What the page saves out of an encrypted database is plain text: readable by the user only.
    config.private_downloads = [state] { return state->encrypted.load(); };
    config.data_folder = quorvel::shell::default_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    state->relative_base = config.data_folder / "databases";
    job->config = std::move(config);
}

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        build_context_on(job);
    } catch (const std::exception& e) {
        job->failure = e.what();
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::platform::ensure_standard_descriptors();
    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::printf("%s %s\n", quorvel::shell::kStudioProductName, quorvel::shell::kStudioVersion);
        return 0;
    }
    quorvel::studio::AppState state;
    ContextJob job;
    job.state = &state;

    pthread_attr_t attr;
    pthread_t thread;
    // QUORVEL_STUDIO_FAIL_THREAD is a test seam: it makes the thread creation fail.
    bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, 8u << 20) == 0 &&
                   std::getenv("QUORVEL_STUDIO_FAIL_THREAD") == nullptr &&
                   pthread_create(&thread, &attr, &build_context, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        return 1;
    }
    if (pthread_join(thread, nullptr) != 0 || !job.config) {
        std::fprintf(stderr, "fatal start-up error: %s\n",
                     job.failure.empty() ? "the context thread failed" : job.failure.c_str());
        return 1;
    }
    auto result = quorvel::shell::run(*job.config);
    // The window is gone: a close that could not fold the log into the file is told here.
    if (state.db) {
        quorvel::Status closed = state.db->close();
        if (!closed.ok()) std::fprintf(stderr, "quorvel-studio: %s\n", closed.error().message().c_str());
    }
    if (!result.ok) {
        std::fprintf(stderr, "error while running Quorvel Studio desktop application\n");
        return 1;
    }
    return 0;
}
