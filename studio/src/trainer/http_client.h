// Outgoing HTTP through libcurl: http and https only, no redirects, a time-out and a capped reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::trainer {

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long timeout_ms = 10000;
    size_t max_reply_bytes = 4 * 1048576;
};

struct HttpReply {
    enum class Outcome { Ok, TimedOut, Failed, TooLarge };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    std::string body;
};

HttpReply http_call(const HttpCall& call);

// An OpenAI-compatible chat endpoint: the base without a trailing "/", plus "/chat/completions"
// unless it already ends so.
std::string chat_completions_url(std::string_view base_url);

struct TeacherConfig {
    std::string base_url;
    std::string model;
    std::string api_key;  // sent only as the Bearer credential
    long timeout_ms = 10000;
};

struct TeacherAnswer {
    bool ok = false;
    std::string text;   // the answer, or the failure (never holding the key)
    std::string model;  // the model the endpoint named, else the one asked for
};

// One chat request: the system text (when not empty), then the user text.
TeacherAnswer ask_teacher(const TeacherConfig& config, std::string_view system, std::string_view user,
                          int max_tokens);

}  // namespace quorvel::trainer
