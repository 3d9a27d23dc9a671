// The studio window's fixed configuration, compiled in; shared by quorvel-studio and the programs
// that check its window.
#pragma once

#include <string>

#include "shell/shell.h"

namespace quorvel::shell {

inline constexpr const char* kStudioProductName = "Quorvel Studio";
inline constexpr const char* kStudioVersion = "0.1.3";
inline constexpr const char* kStudioTitle = "Quorvel Studio \u2014 Embedded Multi-Model Database & AI Memory GUI";

inline WindowSettings studio_window_settings() {
    WindowSettings w;
    w.label = "main";
    w.title = kStudioTitle;
    w.width = 1320;
    w.height = 880;
    w.min_width = 960;
    w.min_height = 640;
    w.centred = true;
    w.start_url = std::string(assets::kAppOrigin) + "/index.html";
    return w;
}

}  // namespace quorvel::shell
