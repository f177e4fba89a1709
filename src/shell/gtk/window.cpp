// The WebKitGTK backend: one window per configured entry, our scheme, the
// page bridge and events. Everything here runs on the main thread.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge_js.h"
#include "shared/log.h"
#include "shell/app_core.h"
#include "shell/gtk/main_thread.h"
#include "shell/page_policy.h"
#include "shell/plugins/opener.h"

namespace wendrel::shell::gtk {

namespace {
constexpr std::string_view kTarget = "wendrel::shell::window";
// Name of the script message handler. The same string forms the signal detail connected in
// open_window, so messages must be posted under exactly this name.
constexpr const char* kHandlerName = "wendrel";
}  // namespace

// Per-window state handed as user data to the scheme callback and every signal handler, so it must
// live as long as the view. The core is held only weakly, so callbacks that outlive the
// application find it gone and refuse. csp is computed once per window from the asset table.
struct Native {
    std::weak_ptr<AppCore> core;
    WebKitWebContext* web_context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string label;
    std::string csp;
    // Set once the automation session has been given the view; later create-web-view requests get
    // nullptr.
    bool automation_view_handed_out = false;
};

namespace {

// Flushes stdio first because _exit skips the buffered output, which would otherwise lose text
// printed just before, such as the set-up failure message.
[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still be inside a request or a wait: leave at once
    // instead of running destructors under them.
    ::_exit(status);
}

// With test hooks, scans the process's own arguments, which /proc/self/cmdline stores as
// NUL-terminated strings, for an exact "--automation". Without the hooks it is always false.
bool automation_requested() {
#ifdef WENDREL_TEST_HOOKS
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t i = 0; i < all.size();) {
        auto end = all.find('\0', i);
        // The last argument may lack a trailing NUL, so the rest of the buffer counts as one
        // argument.
        if (end == std::string::npos) end = all.size();
        if (all.compare(i, end - i, "--automation") == 0) return true;
        i = end + 1;
    }
#endif
    return false;
}

// --- scheme ----------------------------------------------------------------

void fail_request(WebKitURISchemeRequest* request, const char* why) {
    // Every failure reaches WebKit as a not-found I/O error carrying the given text; callers
    // return right after, so each request is finished once.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Serves app: requests from the embedded table. A request is refused unless the core is alive, the
// URI is under our origin, and the request came from this window's own view. The path goes through
// resolve_asset's fallbacks and is decompressed. It is answered with status 200, its MIME type,
// nosniff and, for HTML, the window's content security policy.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* native = static_cast<Native*>(data);
    auto core = native->core.lock();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!core || !uri || !is_app_page(uri) || webkit_uri_scheme_request_get_web_view(request) != native->view) {
        fail_request(request, "not found");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing path counts as empty, which resolve_asset maps to the index page.
    const EmbeddedFile* file = resolve_asset(*core->context.assets, path ? path : "");
    if (!file) {
        fail_request(request, "not found");
        return;
    }
    auto bytes = decompress(*file);
    if (!bytes) {
        log::error(kTarget, "embedded file cannot be read", {{"path", std::string(file->path)}, {"error", bytes.error()}});
        fail_request(request, "unreadable");
        return;
    }
    // Size is taken before the move below empties bytes.
    auto size = static_cast<gint64>(bytes->size());
    // The decompressed text moves to the heap and the GBytes frees it through the lambda, so the
    // buffer lives as long as the stream WebKit reads rather than just this call.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    // The memory stream holds its own reference to the bytes, so ours is dropped at once; the
    // stream and response below are released the same way.
    g_bytes_unref(gbytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Only HTML responses carry the policy. For example, "text/html; charset=utf-8" matches the
    // prefix and "text/css" does not.
    if (mime.starts_with("text/html")) soup_message_headers_append(headers, "Content-Security-Policy", native->csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// --- bridge ----------------------------------------------------------------

std::string js_string_property(JSCValue* object, const char* name, bool* present) {
    // present is true only when the property exists and is a JavaScript string, so a number or
    // object under that name reads as absent and yields an empty string.
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    *present = v && jsc_value_is_string(v);
    if (*present) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

// Wraps WebKit's reply in a channel that can be answered from any thread. The reply and the JS
// context are referenced here and released only after the answer is returned on the main thread,
// so a command answered later from a worker still finds both alive. The answer is one string,
// {"ok":true,"value":<json>} or {"ok":false,"error":<json>}, with the JSON text pasted in
// unchanged.
std::shared_ptr<ReplyChannel> reply_channel(WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    return std::make_shared<ReplyChannel>([reply, js](bool ok, std::string json_text) {
        std::string envelope = ok ? R"({"ok":true,"value":)" + json_text + "}"
                                  : R"({"ok":false,"error":)" + json_text + "}";
        // WebKit objects are touched only on the main thread, so delivery hops there; when already
        // on it, the delivery runs at once.
        run_on_main([reply, js, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(js, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
}

// Always returns TRUE: the reply stays ours and is answered through the channel, either now with
// an error or later by the command's resolver. A message needs a string cmd plus either string
// args (JSON) or string bytes (base64); bytes win when both are present.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* native = static_cast<Native*>(data);
    auto core = native->core.lock();
    // The channel is made first so every early return below can answer through it; dropped
    // unanswered, it answers with an error itself.
    auto channel = reply_channel(reply, jsc_value_get_context(message));

    // Only our own page may reach native code.
    const char* uri = webkit_web_view_get_uri(native->view);
    if (!core || !uri || !is_app_page(uri)) {
        channel->answer_error("this page may not call native commands");
        return TRUE;
    }
    bool has_cmd = false, has_args = false, has_bytes = false;
    std::string cmd = js_string_property(message, "cmd", &has_cmd);
    std::string args = js_string_property(message, "args", &has_args);
    std::string bytes = js_string_property(message, "bytes", &has_bytes);
    if (!has_cmd || (!has_args && !has_bytes)) {
        channel->answer_error("malformed command message");
        return TRUE;
    }
    // For example, "plugin:opener|open_url" is answered "Command plugin:opener|open_url not
    // allowed", so the page cannot call plugin commands directly.
    if (is_plugin_command(cmd)) {
        channel->answer_error("Command " + cmd + " not allowed");
        return TRUE;
    }

    InvokeBody body;
    if (has_bytes) {
        gsize len = 0;
        // GLib allocates the decoded buffer; it is copied into the byte vector and then freed.
        guchar* raw = g_base64_decode(bytes.c_str(), &len);
        body = RawBytes(raw, raw + len);
        g_free(raw);
    } else {
        auto parsed = read_call_arguments(args);
        if (!parsed) {
            channel->answer_error(std::string(kMalformedArguments));
            return TRUE;
        }
        body = std::move(*parsed);
    }

    bool taken = false;
    // An exception must not unwind through WebKit's signal emission.
    try {
        // The handler returns whether it took the call. A taken call answers through its Resolver,
        // now or from another thread. The invoke carries a handle to the core, this window's label
        // and no ACL.
        if (core->handler) {
            Invoke invoke{InvokeMessage{cmd, std::move(body), AppHandle(core), native->label}, Resolver(channel),
                          std::nullopt};
            taken = core->handler(std::move(invoke));
        }
    } catch (const std::exception& e) {
        log::error(kTarget, "the command handler threw", {{"command", cmd}, {"what", e.what()}});
        channel->answer_error(std::string("internal error: ") + e.what());
        return TRUE;
    } catch (...) {
        log::error(kTarget, "the command handler threw", {{"command", cmd}});
        channel->answer_error("internal error");
        return TRUE;
    }
    // A declined call is answered "Command <cmd> not found"; if the handler had already answered,
    // the channel ignores this second answer.
    if (!taken) channel->answer_error("Command " + cmd + " not found");
    return TRUE;
}

// --- navigation ------------------------------------------------------------

void open_externally(const std::shared_ptr<AppCore>& core, const char* uri) {
    AppHandle app(core);
    if (auto* opener = app.plugin<OpenerPlugin>()) {
        if (auto ok = opener->open_url(uri); !ok)
            log::warn(kTarget, "could not open the address in the browser", {{"error", ok.error()}});
    }
}

// Response decisions are left to WebKit's default by returning FALSE. Only an allowed URI in a
// plain navigation action proceeds, so a new-window request is always ignored, even for our own
// pages. A web link opens in the system browser only when a user gesture caused it, so
// script-driven moves to http addresses are dropped silently. Other schemes are logged as refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* native = static_cast<Native*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    auto verdict = decide_navigation(uri ? uri : "");
    if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // New windows are never opened; web links go to the browser instead.
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::OpenExternally && webkit_navigation_action_is_user_gesture(action)) {
        if (auto core = native->core.lock()) open_externally(core, uri);
    } else if (verdict == Navigation::Deny) {
        log::warn(kTarget, "navigation refused", {{"uri", uri ? uri : ""}});
    }
    return TRUE;
}

// Returning nullptr tells WebKit no view was created, so window.open and targeted links open
// nothing here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A close requested by the page destroys the whole window, whose destroy handler ends the process.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* native = static_cast<Native*>(data);
    gtk_widget_destroy(native->window);
}

// A crashed or killed web process leaves the view blank; reloading starts a new one, and the
// reason is logged as its enum number.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    log::error(kTarget, "the web process ended; reloading the page", {{"reason", std::to_string(int(reason))}});
    webkit_web_view_reload(view);
}

// Destroying the window ends the process at once with status 0, without quitting the main loop.
void on_destroy(GtkWidget*, gpointer) { end_process(0); }

#ifdef WENDREL_TEST_HOOKS
// Hands the automation session this window's view the first time only; each later request receives
// nullptr, so no second view is made.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* native = static_cast<Native*>(data);
    if (native->automation_view_handed_out) return nullptr;
    native->automation_view_handed_out = true;
    return native->view;
}

// Names the session after the product and lets it take our view. Without the core, the session
// still gets the view handler but no application name.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* native = static_cast<Native*>(data);
    if (auto core = native->core.lock()) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, core->context.product_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
    }
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), native);
}

// Resolves once the selector matches in the document, checked now and after
// every change to the tree or an attribute; an invalid selector throws.
constexpr const char* kWaitForSelector = R"(
    const found = () => document.querySelector(selector) !== null;
    if (found()) return true;
    return new Promise((resolve) => {
        const watch = new MutationObserver(() => {
            if (!found()) return;
            watch.disconnect();
            resolve(true);
        });
        watch.observe(document, { subtree: true, childList: true, attributes: true });
    });)";

// Any value means the selector matched, and the process exits 0. An error, such as the one an
// invalid selector throws, is printed to stderr and the exit status is 1.
void on_selector_seen(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) {
        g_object_unref(value);
        end_process(0);
    }
    std::fprintf(stderr, "WENDREL_EXIT_ON_SELECTOR failed: %s\n", error ? error->message : "no answer");
    if (error) g_error_free(error);
    end_process(1);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Lets start-up benchmarks see the moment the page has loaded, or the
    // moment it first shows what the selector names.
    if (event == WEBKIT_LOAD_FINISHED && std::getenv("WENDREL_EXIT_ON_LOAD")) end_process(0);
    // The wait starts when the load is committed, before it finishes, so a match that appears
    // early is still seen. An empty variable counts as unset.
    const char* selector = std::getenv("WENDREL_EXIT_ON_SELECTOR");
    if (event != WEBKIT_LOAD_COMMITTED || !selector || !*selector) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "selector", g_variant_new_string(selector));
    // The selector arrives as the named argument the script reads, not pasted into its text, so
    // quotes inside it cannot change the code.
    webkit_web_view_call_async_javascript_function(view, kWaitForSelector, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, on_selector_seen, nullptr);
}
#endif

// Runs the application's set-up from an idle pass of the main loop. It takes the heap weak_ptr
// that run queued and deletes it, so it must run exactly once. A failed or throwing set-up prints
// the reason and ends the process with status 101; a missing core or set-up does nothing.
gboolean run_setup(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
    auto core = weak->lock();
    delete weak;
    if (!core || !core->setup) return G_SOURCE_REMOVE;
    std::optional<std::string> failure;
    // Caught here: an exception must not unwind through the GLib main loop.
    try {
        if (auto ok = core->setup(AppHandle(core)); !ok) failure = std::move(ok.error());
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (failure) {
        std::fprintf(stderr, "the application set-up failed: %s\n", failure->c_str());
        end_process(101);
    }
    return G_SOURCE_REMOVE;
}

void set_default_icon(const Icon& icon) {
    // Skipped unless the buffer holds exactly width × height × 4 bytes; a 16×16 icon needs 1024.
    // Rows are tightly packed RGBA with alpha, hence the stride of width × 4.
    if (icon.width <= 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

// Builds one window: its own web context with the app scheme, the bridge script and message
// handler, then the view with its settings and signals, then the GTK window around it; finally it
// loads the page. The returned Native is the user data of every handler connected here, so it must
// outlive the window; run keeps it in the core.
Native* open_window(const std::shared_ptr<AppCore>& core, const WindowConfig& config) {
    auto* native = new Native;
    native->core = core;
    native->label = config.label;
    native->csp = content_security_policy(*core->context.assets);

    const bool automation = core->options.automation;
    native->web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(native->web_context, "app", on_scheme_request, native, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(native->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
#ifdef WENDREL_TEST_HOOKS
    if (automation) {
        webkit_web_context_set_automation_allowed(native->web_context, TRUE);
        g_signal_connect(native->web_context, "automation-started", G_CALLBACK(on_automation_started), native);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script(kBridgeScript);
    // The bridge goes into the top frame only, before any page script runs, so the page finds it
    // from the start; sub-frames get no bridge.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The reply-capable handler lets the page await an answer. The signal is connected with the
    // handler name as its detail, so only messages for this handler reach on_script_message.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_script_message), native);

    native->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", native->web_context,
                                                "user-content-manager", content, "is-controlled-by-automation",
                                                automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference to the content manager, so ours is released.
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(native->view);
    // Scripts may not open windows without a user action, and any that do still meet the create
    // handler, which opens none.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef WENDREL_TEST_HOOKS
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

    // Each channel scales from 0–255 to 0–1; for example, 128 becomes about 0.502.
    GdkRGBA background{config.background[0] / 255.0, config.background[1] / 255.0, config.background[2] / 255.0,
                       config.background[3] / 255.0};
    webkit_web_view_set_background_color(native->view, &background);

    g_signal_connect(native->view, "decide-policy", G_CALLBACK(on_decide_policy), native);
    g_signal_connect(native->view, "create", G_CALLBACK(on_create), native);
    g_signal_connect(native->view, "close", G_CALLBACK(on_view_close), native);
    g_signal_connect(native->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), native);
#ifdef WENDREL_TEST_HOOKS
    g_signal_connect(native->view, "load-changed", G_CALLBACK(on_load_changed), native);
#endif

    native->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(native->window), config.title.c_str());
    // Width and height are truncated to whole pixels, e.g. 800.9 becomes 800.
    gtk_window_set_default_size(GTK_WINDOW(native->window), int(config.width), int(config.height));
    gtk_window_set_resizable(GTK_WINDOW(native->window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(native->window), config.decorations);
    gtk_container_add(GTK_CONTAINER(native->window), GTK_WIDGET(native->view));
    g_signal_connect(native->window, "destroy", G_CALLBACK(on_destroy), native);

    // The page is served at its folder's address, so the client router sees
    // "/" rather than "/index.html".
    std::string page = config.url.starts_with('/') ? config.url.substr(1) : config.url;
    if (page == "index.html" || page.ends_with("/index.html")) page.resize(page.size() - 10);
    std::string url = std::string(kAppOrigin) + "/" + page;
    webkit_web_view_load_uri(native->view, url.c_str());
    // The page starts loading before the window is shown; a window configured invisible is created
    // but not shown here.
    if (config.visible) gtk_widget_show_all(native->window);
    return native;
}

}  // namespace

// Must run on the thread that will run GTK, before the other calls here. It records that thread
// for run_on_main and initialises GTK, returning false when GTK cannot start.
bool init_window_system() {
#ifdef WENDREL_TEST_HOOKS
    const bool keep_inspector = automation_requested();
#else
    const bool keep_inspector = false;
#endif
    // An inspector port on loopback would let any local process drive the page.
    if (!keep_inspector) {
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    g_set_prgname("wendrel");
    mark_main_thread();
    return gtk_init_check(nullptr, nullptr);
}

void run(const std::shared_ptr<AppCore>& core) {
    // Automation is on if the options asked for it or, with test hooks only, the command line
    // holds --automation.
    core->options.automation = core->options.automation || automation_requested();
    set_default_icon(core->context.default_icon);
    // One window today; the first is the one commands and events reach.
    core->native = open_window(core, core->context.windows.front());
    // Set-up is queued rather than called, so it runs inside the main loop after the window
    // exists. The weak pointer keeps the queued call from holding the core alive.
    g_idle_add(run_setup, new std::weak_ptr<AppCore>(core));
    gtk_main();
    // Reached only if the main loop returns; the process ends without destructors, like every
    // other exit path.
    end_process(0);
}

// Sends an event to the page from any thread. It is dropped when the core is gone, no window
// exists, or the view shows a page outside our origin. Dispatch is called only if
// window.__WENDREL__ exists, and the call's result is ignored.
void emit(const std::shared_ptr<AppCore>& core, std::string event, std::string payload_json) {
    std::weak_ptr<AppCore> weak = core;
    run_on_main([weak, event = std::move(event), payload = std::move(payload_json)] {
        auto core = weak.lock();
        if (!core || !core->native) return;
        WebKitWebView* view = core->native->view;
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || !is_app_page(uri)) return;
        // Name and payload travel as arguments, never pasted into script text.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(
            view, "if (window.__WENDREL__) window.__WENDREL__.dispatch(name, payload);", -1,
            g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

// Closes the application from any thread. Destroying the window fires its destroy handler, which
// ends the process with status 0; with no core or window, the process ends directly.
void exit(const std::shared_ptr<AppCore>& core) {
    std::weak_ptr<AppCore> weak = core;
    run_on_main([weak] {
        if (auto core = weak.lock(); core && core->native) gtk_widget_destroy(core->native->window);
        else end_process(0);
    });
}

}  // namespace wendrel::shell::gtk
