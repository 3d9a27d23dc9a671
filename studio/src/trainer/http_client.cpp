/*
 * Sends single HTTP requests through libcurl and builds one chat-completion request on top of
 * them. http_call checks the headers, sets up a curl handle, collects the reply through write_cb
 * into a Sink capped at max_reply_bytes, and maps the curl result to an Outcome. ask_teacher
 * checks the URL and key, writes the JSON body, then turns each outcome and HTTP status into a
 * message, or takes choices[0].message.content as the answer. Global libcurl setup happens once,
 * before the first handle.
 */
#include "http_client.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "traits/json.h"

namespace quorvel::trainer {

namespace {

// Passed to write_cb as its user pointer: where the body goes, its byte cap, and whether the cap
// was hit.
struct Sink {
    std::string* out;
    size_t cap;
    bool overflow = false;
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    // A chunk that would take the body past cap is refused whole; the body already stored is kept.
    if (sink->out->size() + len > sink->cap) {
        sink->overflow = true;
        // libcurl treats a return short of len as a write error. overflow marks that error as the
        // cap, so http_call can tell it apart.
        return 0;  // aborts the transfer
    }
    sink->out->append(data, len);
    return len;
}

void global_init_once() {
    static std::once_flag once;
    // call_once runs curl_global_init only once, even when the first calls come from several
    // threads at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpReply http_call(const HttpCall& call) {
    global_init_once();
    // Starts as Failed with status 0, which is what an early return reports.
    HttpReply reply;
    // libcurl sends header lines as given, so a line break would split one header into several.
    for (const auto& [name, value] : call.headers)
        if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    Sink sink{&reply.body, call.max_reply_bytes};
    curl_slist* headers = nullptr;
    // curl_slist_append copies the line, so the temporary string may go right after the call.
    for (const auto& [name, value] : call.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx answer comes back as its own status; ask_teacher reports it.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Lets time-outs work without signals, as libcurl needs in a process with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Proxies from the environment would send loopback calls and keys elsewhere.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    if (call.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps a pointer to call.body rather than a copy; this works because call
        // outlives curl_easy_perform. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    // Read even after a failure; status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The order matters: success first, then time-out, and only then the write error set by the
    // cap. Any other curl error leaves the outcome Failed.
    if (rc == CURLE_OK)
        reply.outcome = HttpReply::Outcome::Ok;
    else if (rc == CURLE_OPERATION_TIMEDOUT)
        reply.outcome = HttpReply::Outcome::TimedOut;
    else if (sink.overflow)
        reply.outcome = HttpReply::Outcome::TooLarge;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

std::string chat_completions_url(std::string_view base_url) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    constexpr std::string_view kSuffix = "/chat/completions";
    if (url.size() < kSuffix.size() || url.compare(url.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        url += kSuffix;
    return url;
}

TeacherAnswer ask_teacher(const TeacherConfig& config, std::string_view system, std::string_view user, int max_tokens) {
    TeacherAnswer answer;
    const std::string url = chat_completions_url(config.base_url);
    // A case-sensitive prefix test, run after the suffix is added.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        answer.text = "Teacher API URL must start with http:// or https://";
        return answer;
    }
    // The key becomes a header line: a line break in it would add headers of the caller's choosing.
    if (config.api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // The message does not include the key.
        answer.text = "Teacher API key must not contain line breaks";
        return answer;
    }
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.timeout_ms = config.timeout_ms;
    call.headers.emplace_back("Content-Type", "application/json");
    if (!config.api_key.empty()) call.headers.emplace_back("Authorization", "Bearer " + config.api_key);
    // The body is written straight into call.body, which http_call sends as is.
    JsonWriter w(call.body);
    w.begin_object();
    w.key("model");
    w.string(config.model);
    w.key("messages");
    w.begin_array();
    if (!system.empty()) {
        w.begin_object();
        w.key("role");
        w.string("system");
        w.key("content");
        w.string(system);
        w.end_object();
    }
    w.begin_object();
    w.key("role");
    w.string("user");
    w.key("content");
    w.string(user);
    w.end_object();
    w.end_array();
    w.key("temperature");
    w.f64(0.2);
    w.key("max_tokens");
    w.integer(max_tokens);
    w.end_object();

    HttpReply reply = http_call(call);
    switch (reply.outcome) {
        case HttpReply::Outcome::TimedOut:
            answer.text = "Teacher API did not answer in time";
            return answer;
        case HttpReply::Outcome::TooLarge:
            answer.text = "Teacher API answer is too large";
            return answer;
        case HttpReply::Outcome::Failed:
            answer.text = "Teacher API cannot be reached";
            return answer;
        case HttpReply::Outcome::Ok:
            break;
    }
    // Redirects reach this point as Ok because they are not followed.
    if (reply.status >= 300 && reply.status < 400) {
        answer.text = fmt::format("Teacher API answered with a redirect (HTTP {}), which is not followed", reply.status);
        return answer;
    }
    if (reply.status < 200 || reply.status >= 300) {
        answer.text = fmt::format("Teacher API answered HTTP {}", reply.status);
        return answer;
    }
    auto doc = parse_json(reply.body, 64);
    if (!doc.ok() || !doc->is_object()) {
        answer.text = "Teacher API answer is not JSON";
        return answer;
    }
    const nlohmann::json* content = nullptr;
    auto choices = doc->find("choices");
    // Only the first choice is read. Each level is type-checked, so an odd but valid JSON reply
    // ends as "no message content" rather than an exception.
    if (choices != doc->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
        auto msg = (*choices)[0].find("message");
        if (msg != (*choices)[0].end() && msg->is_object()) {
            auto c = msg->find("content");
            if (c != msg->end() && c->is_string()) content = &*c;
        }
    }
    if (content == nullptr) {
        answer.text = "Teacher API answer has no message content";
        return answer;
    }
    answer.ok = true;
    answer.text = content->get<std::string>();
    auto model = doc->find("model");
    // Falls back to the requested model when the reply names none, or names it as something other
    // than a string.
    answer.model = (model != doc->end() && model->is_string()) ? model->get<std::string>() : config.model;
    return answer;
}

}  // namespace quorvel::trainer
