// The least a WebKitGTK program must do to answer the page's calls the way
// the app does: the same page under app://, the same injected script and the
// same "wendrel" handler with reply, but every call answered inline on the
// main thread by echoing its args text. No dispatcher, no worker hop. The
// invoke benchmark drives it through WebKitWebDriver like the app, so it
// allows automation; it is never shipped.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge_js.h"
#include "floor_scheme.h"

namespace {

WebKitWebView* view = nullptr;
bool view_handed_out = false;

std::string string_property(JSCValue* object, const char* name, bool* present) {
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

// The two properties any command transport must read: the name to route by
// and the arguments. The name is read, not used.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer) {
    bool has_cmd = false, has_args = false;
    std::string cmd = string_property(message, "cmd", &has_cmd);
    std::string args = string_property(message, "args", &has_args);
    std::string envelope = has_cmd && has_args ? R"({"ok":true,"value":)" + args + "}"
                                               : R"({"ok":false,"error":"malformed command message"})";
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    if (view_handed_out) return nullptr;
    view_handed_out = true;
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

void on_destroy(GtkWidget*, gpointer) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    floor_scheme::serve(context);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script(wendrel::shell::kBridgeScript);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "wendrel", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::wendrel", G_CALLBACK(on_script_message),
                     nullptr);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "is-controlled-by-automation", TRUE, nullptr));
    g_object_unref(content);
    GdkRGBA background{249 / 255.0, 250 / 255.0, 251 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

    webkit_web_view_load_uri(view, "app://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
