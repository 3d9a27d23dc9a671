// The shell on WebKitGTK 4.1 (GTK 3). The scheme handler, the policies and the windows answer
// inside the event loop on the main thread. Bridge commands run on one command thread of their
// own, one at a time in the order their messages arrived, so a long statement never holds the
// window; their replies go back to the pages from the event loop, in that same order.
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "policy.h"
#include "shell.h"

namespace quorvel::shell {

namespace {

// The name is used three times: the bridge script posts to it, the reply handler is registered
// under it, and the signal detail "script-message-with-reply-received::quorvelIpc" in open_window
// spells it out literally, so a rename must change that string too.
constexpr const char* kHandlerName = "quorvelIpc";

class GtkShell;

// One bridge message on its way through the command thread. The reply and its context are held
// (referenced) until the answer went back from the main thread.
struct PendingCommand {
    std::string command;
    // Absent when the page sent no "args"; a present value is zeroed by the destructor before the
    // string frees its buffer.
    std::optional<std::string> args;
    // Read on the main thread when the message arrives, so dispatch_bridge judges the address the
    // sender had, not whatever the view shows when the command runs.
    std::string page_uri;
    // run_commands skips the handler when this is already set and send_answer dereferences it, so
    // every command that reaches the page has a result.
    std::optional<BridgeReply> result;  // set at once for a message that is not a command
    // Each of these owns one reference, taken in on_bridge_message and dropped by the destructor,
    // so send_answer can still build values in the page's context after the command thread has
    // finished.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    // Runs on the main thread: either after on_answers has sent the reply, or when ~GtkShell
    // clears the queues.
    ~PendingCommand() {
        // The arguments may carry a passphrase: nothing of them stays in freed memory.
        if (args) explicit_bzero(args->data(), args->size());
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
    }
};

// One per top-level window, owned by GtkShell::windows_; its address is the user data of the
// view's, the window's and the content manager's signals, so it must outlive them until on_destroy
// disconnects them.
struct Window {
    GtkShell* shell = nullptr;
    GtkWidget* gtk_window = nullptr;
    WebKitWebView* view = nullptr;
    // Only the main window gets the bridge, the ready hook and the close question.
    bool main = false;
    // A close is waiting for the page's answer (a second close does not wait), or was let through.
    bool close_asked = false;
    // Set just before the main window is destroyed once the close was allowed, so any later
    // delete-event passes at once.
    bool closing = false;
};

// Owns the web context, every window and the command thread; it lives on run()'s stack for the
// whole event loop, which is what makes the `this` handed to GLib and WebKit callbacks valid while
// gtk_main runs.
class GtkShell final : public ShellControl {
public:
    // The config is copied, so its std::function members live exactly as long as the shell.
    explicit GtkShell(const ShellConfig& config, const ReadyHook& ready) : config_(config), ready_(ready) {}

    // The order matters: stop and join the worker so nothing touches answered_ or wake_source_ any
    // more, then remove a pending idle source so on_answers never runs on a destroyed shell, then
    // free the queued commands (which unrefs their replies), and the context last.
    ~GtkShell() override {
        // A command that is running finishes first; its answer and any queued ones have no page
        // left to go to.
        {
            std::lock_guard lock(queue_mutex_);
            // run_commands tests stopping_ before looking at the queue, so messages still waiting
            // are dropped unanswered.
            stopping_ = true;
        }
        queue_ready_.notify_all();
        if (worker_.joinable()) worker_.join();
        if (wake_source_ != 0) g_source_remove(wake_source_);
        queued_.clear();
        answered_.clear();
        if (context_) g_object_unref(context_);
    }

    // The scheme handler must be registered before the first load, and the worker must be running
    // before the main window's page can send a message, hence this order.
    bool start() {
        std::error_code ec;
        // A failure is ignored: WebKit is given the paths anyway.
        std::filesystem::create_directories(config_.data_folder, ec);
        std::string data = config_.data_folder.string();
        // For example, a data folder of D gives a cache under D/cache.
        std::string cache = (config_.data_folder / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        // Only this function's own reference is dropped; the context keeps the manager it was
        // built on.
        g_object_unref(manager);
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context_, "quorvel", &GtkShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        // Marks quorvel: pages as secure origins, as https pages are.
        webkit_security_manager_register_uri_scheme_as_secure(security, "quorvel");
        g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::on_download_started), this);
        worker_ = std::thread([this] { run_commands(); });
        open_window(config_.window.start_url, true);
        return true;
    }

    // ShellControl
    void run_js(size_t index, std::string body, JsDone done) override {
        // A bad index fails at once, inside this call; a valid one answers later from the event
        // loop.
        if (index >= windows_.size()) {
            done(false, "no such window");
            return;
        }
        // The callback lives on the heap across the asynchronous call; the completion lambda takes
        // it back into a unique_ptr, so it is freed on every path there.
        auto* pending = new JsDone(std::move(done));
        webkit_web_view_call_async_javascript_function(
            windows_[index]->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<JsDone> cb(static_cast<JsDone*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    std::string message = error ? error->message : "unknown failure";
                    if (error) g_error_free(error);
                    (*cb)(false, message);
                    return;
                }
                // A result of undefined, or one jsc_value_to_json cannot serialise, is reported as
                // ok with "null": `return 5` gives "5", a body without return gives "null".
                std::string json = "null";
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    if (text) {
                        json = text;
                        g_free(text);
                    }
                }
                g_object_unref(value);
                (*cb)(true, json);
            },
            pending);
    }

    size_t window_count() const override { return windows_.size(); }

    WindowState window_state(size_t index) const override {
        WindowState s;
        // An unknown index gives empty strings and a 0×0 size rather than a failure.
        if (index >= windows_.size()) return s;
        const Window* w = windows_[index].get();
        const char* title = gtk_window_get_title(GTK_WINDOW(w->gtk_window));
        s.title = title ? title : "";
        const char* uri = webkit_web_view_get_uri(w->view);
        s.uri = uri ? uri : "";
        gtk_window_get_size(GTK_WINDOW(w->gtk_window), &s.width, &s.height);
        return s;
    }

    void resize(size_t index, int width, int height) override {
        if (index < windows_.size()) gtk_window_resize(GTK_WINDOW(windows_[index]->gtk_window), width, height);
    }

    void snapshot_png(size_t index, const std::filesystem::path& png,
                      std::function<void(bool, bool)> done) override {
        // The path is copied into the lambda because the caller's path may be gone when the
        // snapshot arrives.
        snapshot(index, [path = png.string(), done = std::move(done)](cairo_surface_t* surface) {
            if (!surface) {
                done(false, false);
                return;
            }
            // A failed write still lets one_colour be computed from the pixels; done then gets ok
            // false with a real one_colour.
            bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
            Pixels px = pixels_of(surface);
            // True when every pixel equals the first; when pixels_of returns no pixels
            // (unsupported format) all_of yields true and argb[0] is never read.
            bool one_colour = std::all_of(px.argb.begin(), px.argb.end(), [&](uint32_t v) { return v == px.argb[0]; });
            done(ok, one_colour);
        });
    }

    void snapshot_pixels(size_t index, std::function<void(Pixels)> done) override {
        snapshot(index, [done = std::move(done)](cairo_surface_t* surface) {
            done(surface ? pixels_of(surface) : Pixels{});
        });
    }

    // The callback is heap-owned and freed after its single run; 0 milliseconds runs it on a later
    // loop iteration, which on_create uses to open a window outside the signal it is handling.
    void after(int milliseconds, std::function<void()> fn) override {
        auto* pending = new std::function<void()>(std::move(fn));
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(milliseconds),
                           [](gpointer data) -> gboolean {
                               std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
                               (*f)();
                               return G_SOURCE_REMOVE;
                           },
                           pending, nullptr);
    }

    void request_close(size_t index) override {
        // Goes through delete-event, so the main window's page is asked first; other windows close
        // at once.
        if (index < windows_.size()) gtk_window_close(GTK_WINDOW(windows_[index]->gtk_window));
    }

    // gtk_widget_destroy bypasses delete-event, so no close question is asked; the last on_destroy
    // ends the loop.
    void close_all() override {
        // Destroying a window edits the list, so work on a copy of the widgets.
        std::vector<GtkWidget*> widgets;
        for (auto& w : windows_) widgets.push_back(w->gtk_window);
        for (GtkWidget* g : widgets) gtk_widget_destroy(g);
    }

private:
    // Takes a snapshot of the visible page; `done` gets the surface (null on failure), which is
    // destroyed after it returns.
    void snapshot(size_t index, std::function<void(cairo_surface_t*)> done) {
        if (index >= windows_.size()) {
            done(nullptr);
            return;
        }
        // Same heap ownership as in run_js: the completion lambda reclaims and frees the callback.
        auto* pending = new std::function<void(cairo_surface_t*)>(std::move(done));
        webkit_web_view_get_snapshot(
            windows_[index]->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(cairo_surface_t*)>> cb(
                    static_cast<std::function<void(cairo_surface_t*)>*>(data));
                // The error is dropped: the callback simply gets a null surface.
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                (*cb)(surface);
                // The surface is destroyed as soon as the callback returns, so `done` must finish
                // with it synchronously, as snapshot_png does when it writes the file.
                if (surface) cairo_surface_destroy(surface);
            },
            pending);
    }

    // Rows are copied one at a time because the stride may exceed width×4: with w=3 and stride 16,
    // row y copies 12 bytes from byte 16y into argb[3y..3y+2]. Cairo's native-endian 32-bit pixels
    // read as uint32_t are already 0xAARRGGBB.
    static Pixels pixels_of(cairo_surface_t* surface) {
        Pixels out;
        cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
        int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
        int stride = cairo_image_surface_get_stride(image);
        const unsigned char* px = cairo_image_surface_get_data(image);
        const cairo_format_t format = cairo_image_surface_get_format(image);
        // Any other format, or an empty image, leaves `out` at 0×0 with no pixels, which
        // snapshot_pixels passes on as failure.
        if (px && w > 0 && h > 0 && (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24)) {
            out.width = w;
            out.height = h;
            out.argb.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
            for (int y = 0; y < h; ++y)
                std::memcpy(&out.argb[static_cast<size_t>(y) * static_cast<size_t>(w)],
                            px + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(w) * 4);
            // A page is opaque: an RGB24 surface leaves the top byte undefined.
            if (format == CAIRO_FORMAT_RGB24)
                for (uint32_t& v : out.argb) v |= 0xFF000000u;
        }
        // The image is unmapped on every path, including a rejected format.
        cairo_surface_unmap_image(surface, image);
        return out;
    }

    // Each window gets its own content manager: the WebAssembly refusal script goes into all
    // frames, and only the main window also gets the bridge script and its reply handler. Every
    // window, pop-ups included, takes its title and sizes from config_.window.
    void open_window(const std::string& uri, bool main) {
        auto w = std::make_unique<Window>();
        w->shell = this;
        w->main = main;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        std::string refusal(assets::wasm_refusal_script());
        // Injected at document start, so it runs before any script of the page.
        WebKitUserScript* wasm = webkit_user_script_new(refusal.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, wasm);
        webkit_user_script_unref(wasm);
        if (main) {
            // Only the main window's own pages get the bridge.
            static const char* const kAllow[] = {"quorvel://app/*", nullptr};
            std::string source = bridge_script(kHandlerName);
            WebKitUserScript* bridge = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow,
                                                              nullptr);
            webkit_user_content_manager_add_script(content, bridge);
            webkit_user_script_unref(bridge);
            // The reply variant lets the page's invoke wait for send_answer's later return value
            // instead of an immediate one.
            webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
            g_signal_connect(content, "script-message-with-reply-received::quorvelIpc",
                             G_CALLBACK(&GtkShell::on_bridge_message), w.get());
        }
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Clipboard access from script; the matching permission prompts are answered in
        // on_permission.
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               content, "settings", settings, nullptr));
        g_object_unref(settings);
        // The view holds its own references to the settings and the content manager, so these are
        // dropped here.
        g_object_unref(content);

        w->gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        const WindowSettings& ws = config_.window;
        gtk_window_set_title(GTK_WINDOW(w->gtk_window), ws.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->gtk_window), ws.width, ws.height);
        // The size request acts as the window's minimum size.
        gtk_widget_set_size_request(w->gtk_window, ws.min_width, ws.min_height);
        if (ws.centred) gtk_window_set_position(GTK_WINDOW(w->gtk_window), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(w->gtk_window), GTK_WIDGET(w->view));

        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(&GtkShell::on_create), w.get());
        g_signal_connect(w->view, "permission-request", G_CALLBACK(&GtkShell::on_permission), w.get());
        // Only the main window's first finished load fires the ready hook.
        if (main) g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
        g_signal_connect(w->gtk_window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
        // Only the main window has a delete-event handler; other windows close without asking
        // their page.
        if (main) g_signal_connect(w->gtk_window, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), w.get());

        // Loading starts before the window is shown, so it may appear while the page is still
        // loading.
        webkit_web_view_load_uri(w->view, uri.c_str());
        gtk_widget_show_all(w->gtk_window);
        // The Window lives on the heap, so the address already given to the signals stays valid
        // after the unique_ptr moves into the list.
        windows_.push_back(std::move(w));
    }

    // Answers quorvel: requests on the main thread; only app addresses reach the resolver, which
    // gets the path (such as "/index.html"). Any other address, or an empty answer, finishes with
    // G_IO_ERROR_NOT_FOUND.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<AssetAnswer> answer;
        if (uri && assets::is_app_address(uri)) answer = self->config_.assets(webkit_uri_scheme_request_get_path(request));
        if (!answer) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const gsize size = answer->body.size();
        // g_bytes_new copies the body, so `answer` can go out of scope before WebKit reads the
        // stream.
        GBytes* bytes = g_bytes_new(answer->body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        // Every answered request is a 200; the headers from the resolver describe the rest.
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer->headers) {
            if (name == "Content-Type") {
                // The type without its parameters; the charset goes separately.
                std::string type = value.substr(0, value.find(';'));
                webkit_uri_scheme_response_set_content_type(response, type.c_str());
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Runs on the main thread for each message: it checks the shape {command: string, args?:
    // string}, records the sender's address and the reply, and queues the command. Returning TRUE
    // tells WebKit the reply will be given later.
    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<Window*>(data);
        auto pending = std::make_unique<PendingCommand>();
        bool well_formed = jsc_value_is_object(message);
        if (well_formed) {
            JSCValue* c = jsc_value_object_get_property(message, "command");
            JSCValue* a = jsc_value_object_get_property(message, "args");
            // {command: "x"} passes with no arguments; {command: "x", args: {}} fails, because
            // args must arrive already as JSON text; a message that is not an object fails.
            well_formed = jsc_value_is_string(c) && (jsc_value_is_undefined(a) || jsc_value_is_string(a));
            if (well_formed) {
                char* text = jsc_value_to_string(c);
                pending->command = text;
                g_free(text);
                if (jsc_value_is_string(a)) {
                    text = jsc_value_to_string(a);
                    pending->args = std::string(text);
                    // GLib's copy of the arguments is zeroed before it is freed, as the destructor
                    // does for the stored copy.
                    explicit_bzero(text, std::strlen(text));
                    g_free(text);
                }
            }
            // Both properties were fetched as new references, so they are released whether or not
            // the message was well formed.
            g_object_unref(c);
            g_object_unref(a);
        }
        // A malformed message still goes through the queue, so its failure reply keeps its place
        // in the order of answers.
        if (!well_formed) pending->result = BridgeReply{false, "The message is not a command"};
        // The page's address as the message arrived: a later navigation does not widen its rights.
        const char* uri = webkit_web_view_get_uri(w->view);
        pending->page_uri = uri ? uri : "";
        // The reply is referenced so it outlives this handler until send_answer returns its value.
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
        w->shell->enqueue(std::move(pending));
        return TRUE;
    }

    void enqueue(std::unique_ptr<PendingCommand> pending) {
        {
            std::lock_guard lock(queue_mutex_);
            queued_.push_back(std::move(pending));
        }
        // One worker thread, so waking one waiter is enough.
        queue_ready_.notify_one();
    }

    // The command thread: runs each queued command to its end, then hands it to the main loop.
    void run_commands() {
        for (;;) {
            std::unique_ptr<PendingCommand> pending;
            {
                std::unique_lock lock(queue_mutex_);
                // The predicate also absorbs spurious wakeups.
                queue_ready_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
                if (stopping_) return;
                pending = std::move(queued_.front());
                queued_.pop_front();
            }
            // The handler runs without the lock held, so enqueue on the main thread never waits
            // for a long command.
            if (!pending->result) {
                std::optional<std::string_view> args;
                if (pending->args) args = *pending->args;
                pending->result = dispatch_bridge(config_.bridge, pending->page_uri, pending->command, args);
            }
            // The push and the check of wake_source_ happen under the same lock on_answers resets
            // it under, so at most one idle source is pending and no answer is left without one:
            // if A and B finish before the loop runs, A adds the source, B only appends, and both
            // go out in order.
            std::lock_guard lock(queue_mutex_);
            answered_.push_back(std::move(pending));
            // Default priority: a busy main loop (input, redraws) must not keep the answers waiting.
            if (wake_source_ == 0) wake_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::on_answers, this, nullptr);
        }
    }

    // Main loop: sends every finished command's answer, oldest first.
    static gboolean on_answers(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::deque<std::unique_ptr<PendingCommand>> answers;
        {
            std::lock_guard lock(self->queue_mutex_);
            // Swapping under the lock and sending outside it lets the command thread keep
            // appending; since wake_source_ is cleared in the same section, an answer appended
            // after the swap schedules a new source.
            answers.swap(self->answered_);
            self->wake_source_ = 0;
        }
        // The local deque is destroyed when this returns, freeing each command, which zeroes its
        // arguments and unrefs its reply and context.
        for (auto& pending : answers) send_answer(*pending);
        return G_SOURCE_REMOVE;
    }

    // The answer goes to the page as [ok, text].
    static void send_answer(PendingCommand& pending) {
        // Always set: run_commands fills the result before moving a command to answered_.
        const BridgeReply& result = *pending.result;
        JSCValue* ok = jsc_value_new_boolean(pending.context, result.ok);
        // Building the string from bytes keeps the text's exact length, embedded zero bytes
        // included.
        GBytes* bytes = g_bytes_new(result.text.data(), result.text.size());
        JSCValue* text = jsc_value_new_string_from_bytes(pending.context, bytes);
        g_bytes_unref(bytes);
        // The array's free function releases `ok` and `text` once the array value has been built
        // from them.
        GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
        g_ptr_array_add(items, ok);
        g_ptr_array_add(items, text);
        JSCValue* array = jsc_value_new_array_from_garray(pending.context, items);
        g_ptr_array_unref(items);
        // The page's invoke gets the pair, such as [true, "{\"rows\":3}"] or [false, "The message
        // is not a command"].
        webkit_script_message_reply_return_value(pending.reply, array);
        g_object_unref(array);
    }

    void open_external(const std::string& url) {
        if (config_.open_external) {
            config_.open_external(url);
            return;
        }
        // Without a configured opener, GIO's default handler for the address is used; its errors
        // are ignored.
        g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
    }

    // Responses whose type WebKit cannot show are downloaded, the rest displayed; new-window
    // actions are let through and judged in on_create; other navigations follow
    // assets::decide_navigation. Every path decides here, so WebKit's default never applies.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response))
                webkit_policy_decision_download(decision);
            else
                webkit_policy_decision_use(decision);
            return TRUE;
        }
        // The remaining decision types are navigation actions, so this cast matches the decision.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Handled by "create"; the decision only has to let it through.
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        switch (assets::decide_navigation(url)) {
            case assets::NavigationAction::Allow: webkit_policy_decision_use(decision); break;
            case assets::NavigationAction::Download: webkit_policy_decision_download(decision); break;
            case assets::NavigationAction::OpenExternal:
                // The navigation is ignored first, so the view stays on its page while the address
                // goes to the browser.
                webkit_policy_decision_ignore(decision);
                w->shell->open_external(url);
                break;
            case assets::NavigationAction::Refuse: webkit_policy_decision_ignore(decision); break;
        }
        return TRUE;
    }

    // Always returns null, so WebKit never gets a related view; an allowed app address is opened
    // on a later loop iteration as a separate top-level window without the bridge.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* w = static_cast<Window*>(data);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        switch (assets::decide_new_window(url)) {
            case assets::NewWindowAction::OpenAppWindow: {
                // A window of its own, not related to the opener: no bridge, no opener reference.
                GtkShell* shell = w->shell;
                // Only the shell pointer and a copy of the address are captured; the opener's
                // Window may be gone by then.
                shell->after(0, [shell, url] { shell->open_window(url, false); });
                break;
            }
            case assets::NewWindowAction::OpenExternal: w->shell->open_external(url); break;
            case assets::NewWindowAction::Refuse: break;
        }
        return nullptr;
    }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        assets::PermissionKind kind = assets::PermissionKind::Other;
        // Clipboard requests are told apart; every other kind is judged as Other by
        // assets::permission_granted.
        if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) kind = assets::PermissionKind::Clipboard;
        if (assets::permission_granted(kind))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        GtkShell* shell = w->shell;
        // ready_called_ is set before the hook runs, so a hook that starts another load cannot run
        // it twice.
        if (event != WEBKIT_LOAD_FINISHED || shell->ready_called_) return;
        shell->ready_called_ = true;
        if (shell->ready_) shell->ready_(*shell);
    }

    // A close of the main window: the page says whether it would lose work (a running import),
    // as a browser tab's page is asked before it goes, and a question is asked before it does.
    // A page that does not answer does not hold the window: a second close goes through.
    static gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        // Returning FALSE lets GTK destroy the window. The first close asks the page and holds the
        // window; a second close while that question is pending finds close_asked set and goes
        // straight through.
        if (w->closing || w->close_asked) return FALSE;
        w->close_asked = true;
        struct Asking {
            GtkShell* shell;
            GtkWidget* window;
        };
        auto* asking = new Asking{w->shell, widget};
        // The widget is referenced so the pointer compared in the lookup below cannot be reused by
        // another window before the answer comes; the Asking itself is freed by the completion
        // lambda.
        g_object_ref(widget);
        // Runs as the body of an async function: a page without __quorvelCloseQuestion, or whose
        // function returns null or undefined, gives null, which closes at once.
        static constexpr char kAsk[] =
            "const ask = window.__quorvelCloseQuestion; return typeof ask === 'function' ? (ask() ?? null) : null;";
        webkit_web_view_call_async_javascript_function(
            w->view, kAsk, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Asking> a(static_cast<Asking*>(data));
                // A script error leaves value null and the question empty, so a page that throws
                // does not hold the window.
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                std::string question;
                if (value && jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    question = text ? text : "";
                    g_free(text);
                }
                if (value) g_object_unref(value);
                // The window may have gone meanwhile (closed again while the page or the user had
                // not answered).
                const auto still = [&a]() -> Window* {
                    // A window is found by its widget pointer; on_destroy removes entries from
                    // windows_, so a destroyed window is not found.
                    for (auto& each : a->shell->windows_)
                        if (each->gtk_window == a->window) return each.get();
                    return nullptr;
                };
                // still() is tested first, so no question is shown for a window that is already
                // gone; an empty question closes without asking.
                const bool close = still() && (question.empty() || a->shell->confirm_close(a->window, question));
                // Looked up again because confirm_close's dialog runs a nested loop, during which
                // the window may have been destroyed.
                if (Window* w = still()) {
                    // Cleared so that a later close asks the page again.
                    w->close_asked = false;
                    if (close) {
                        w->closing = true;
                        gtk_widget_destroy(a->window);
                    }
                }
                // Releases the reference taken in on_delete_event, whether or not the window still
                // exists.
                g_object_unref(a->window);
            },
            asking);
        return TRUE;
    }

    bool confirm_close(GtkWidget* window, const std::string& question) {
        if (config_.confirm_close) return config_.confirm_close(question);
        // Without a configured hook, a modal dialog asks; "Stay" is the default, and only "Close
        // anyway" returns true, so closing the dialog any other way keeps the window.
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                   "%s", question.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Stay", GTK_RESPONSE_CANCEL, "Close anyway", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        // The extra reference keeps the dialog object valid from gtk_dialog_run until it is
        // destroyed.
        g_object_ref(dialog);
        // gtk_dialog_run runs a nested loop, so other events, command answers among them, are
        // handled while the user decides.
        const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        g_object_unref(dialog);
        return answer == GTK_RESPONSE_ACCEPT;
    }

    static void on_destroy(GtkWidget* widget, gpointer data) {
        auto* w = static_cast<Window*>(data);
        GtkShell* shell = w->shell;
        // The view may still signal while it is torn down; nothing may reach the freed Window.
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
        for (auto it = shell->windows_.begin(); it != shell->windows_.end(); ++it) {
            if ((*it)->gtk_window == widget) {
                shell->windows_.erase(it);
                break;
            }
        }
        // The last window to go ends gtk_main, and so run().
        if (shell->windows_.empty()) gtk_main_quit();
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
        // Nothing is overwritten; the destination is chosen in on_decide_destination, with the
        // shell as data.
        webkit_download_set_allow_overwrite(download, FALSE);
        g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::on_decide_destination), data);
    }

    // A download that must stay the user's own: where it is written and where it goes once done.
    struct PrivateDownload {
        // staged is the file inside a private staging folder, folder the final download folder,
        // and name the cleaned name the page offered.
        std::filesystem::path staged;
        std::filesystem::path folder;
        std::string name;
        // Set by "failed" and read by "finished", which follows it.
        bool failed = false;
    };

    static void on_private_failed(WebKitDownload*, GError*, gpointer data) { static_cast<PrivateDownload*>(data)->failed = true; }

    // The page says a file is saved as it hands it over; one the window then drops (it could not
    // be written or placed owner-only) is said to the page, which shows it.
    static void say_download_dropped(WebKitDownload* download, const std::string& name) {
        WebKitWebView* view = webkit_download_get_web_view(download);
        // A download without a view has no page to tell.
        if (!view) return;
        // GVariant strings must be valid UTF-8, so invalid bytes in the name are replaced.
        gchar* valid = g_utf8_make_valid(name.c_str(), -1);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(valid));
        g_free(valid);
        static constexpr char kSay[] =
            "window.dispatchEvent(new CustomEvent('quorvel_download_dropped', { detail: { name } }));";
        // The a{sv} entries become the function's arguments, so `name` is in scope in kSay; no
        // completion is awaited.
        webkit_web_view_call_async_javascript_function(view, kSay, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }

    // The page offers a name; the window may write another (a taken name gets a number). It says
    // which, so what the page shows names the file the user will find.
    static void say_download_saved(WebKitDownload* download, const std::string& name, const std::string& written) {
        WebKitWebView* view = webkit_download_get_web_view(download);
        if (!view) return;
        gchar* offered = g_utf8_make_valid(name.c_str(), -1);
        // `written` is the file name actually used, which may differ from the offered name when
        // that one was taken.
        gchar* placed = g_utf8_make_valid(written.c_str(), -1);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(offered));
        g_variant_builder_add(&args, "{sv}", "written", g_variant_new_string(placed));
        g_free(offered);
        g_free(placed);
        static constexpr char kSay[] =
            "window.dispatchEvent(new CustomEvent('quorvel_download_saved', { detail: { name, written } }));";
        webkit_web_view_call_async_javascript_function(view, kSay, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }

    // "finished" follows "failed" too: either way the staging folder goes, with the file placed first
    // when it was written whole.
    static void on_private_finished(WebKitDownload* download, gpointer data) {
        auto* p = static_cast<PrivateDownload*>(data);
        if (p->failed) {
            // The staging folder is the staged file's parent.
            assets::drop_private_staging(p->staged.parent_path());
            say_download_dropped(download, p->name);
        } else if (auto placed = assets::finish_private_download(p->staged, p->folder, p->name); placed.empty()) {
            std::fprintf(stderr, "[QuorvelShell] the download %s could not be placed in %s\n", p->name.c_str(),
                         p->folder.c_str());
            say_download_dropped(download, p->name);
        } else {
            say_download_saved(download, p->name, placed.filename().string());
        }
        // Both handlers bound to `p` are disconnected before it is freed, so no later signal
        // reaches it.
        g_signal_handlers_disconnect_by_data(download, p);
        delete p;
    }

    // Two paths: a private download is written into a fresh staging folder and placed when
    // finished; any other goes straight to a free path in the download folder. TRUE tells WebKit
    // the destination was set here.
    static gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::filesystem::path folder = self->config_.download_folder;
        std::error_code ec;
        // A failure is ignored here.
        std::filesystem::create_directories(folder, ec);
        // WebKit may suggest no name; the empty string is still cleaned into a usable file name.
        std::string name = assets::download_file_name(suggested ? suggested : "");
        // Asked for each download, so it follows whether an encrypted database is open at that
        // moment.
        if (self->config_.private_downloads && self->config_.private_downloads()) {
            std::filesystem::path staging = assets::make_private_staging(folder);
            if (staging.empty()) {
                // Nowhere private to write it: the file is not written at all rather than readable by others.
                webkit_download_cancel(download);
                say_download_dropped(download, name);
                return TRUE;
            }
            // The file is written as staging/name and moved into `folder` only in
            // on_private_finished.
            auto* p = new PrivateDownload{staging / name, folder, name};
            g_signal_connect(download, "failed", G_CALLBACK(&GtkShell::on_private_failed), p);
            g_signal_connect(download, "finished", G_CALLBACK(&GtkShell::on_private_finished), p);
            // The page hears of a private download only when it finishes, saved or dropped.
            webkit_download_set_destination(download, p->staged.c_str());
            return TRUE;
        }
        auto path = assets::unique_download_path(folder, name, [](const std::filesystem::path& p) {
            std::error_code e;
            // symlink_status counts a dangling symbolic link as a taken name, so the download is
            // never written through a link.
            return std::filesystem::exists(std::filesystem::symlink_status(p, e));
        });
        webkit_download_set_destination(download, path.c_str());
        // Said when the destination is chosen, before any data is written.
        say_download_saved(download, name, path.filename().string());
        return TRUE;
    }

    ShellConfig config_;
    ReadyHook ready_;
    WebKitWebContext* context_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;
    // Keeps the ready hook to one call.
    bool ready_called_ = false;

    // The command thread and its two queues: messages waiting to run, and answers waiting for the
    // main loop. wake_source_ is the main-loop source that will send the answers (0: none set).
    std::thread worker_;
    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::deque<std::unique_ptr<PendingCommand>> queued_;
    std::deque<std::unique_ptr<PendingCommand>> answered_;
    // Read and written only under queue_mutex_.
    guint wake_source_ = 0;
    // Written only by the destructor, under the lock.
    bool stopping_ = false;
};

}  // namespace

// Sets the application name before GTK starts, fails with "no display" when GTK cannot open one,
// and fills an empty download folder from the desktop's download directory, else from
// assets::download_folder with the home folder. The shell lives on this stack until gtk_main
// returns, then its destructor stops the command thread.
RunResult run(const ShellConfig& config, const ReadyHook& on_ready) {
    if (!config.application_name.empty()) g_set_application_name(config.application_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return {false, "no display"};
    // A copy, so the caller's config is left untouched.
    ShellConfig effective = config;
    if (effective.download_folder.empty()) {
        const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        effective.download_folder = assets::download_folder(xdg ? xdg : "", g_get_home_dir());
    }
    GtkShell shell(effective, on_ready);
    if (!shell.start()) return {false, "the window could not be created"};
    // Blocks until on_destroy calls gtk_main_quit for the last window.
    gtk_main();
    return {true, ""};
}

}  // namespace quorvel::shell
