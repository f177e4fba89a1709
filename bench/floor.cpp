// The least a WebKitGTK program must do to show our front end: one context
// serving the embedded table under app://, one view in one window. The
// start-up benchmark measures the app against this, so keep it bare: every
// line added here hides the same cost in the app.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/assets.h"

const wendrel::shell::AssetTable& wendrel_frontend_assets();

namespace {

std::string csp;

void fail(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto* file = wendrel::shell::resolve_asset(wendrel_frontend_assets(), path ? path : "");
    if (!file) return fail(request);
    auto bytes = wendrel::shell::decompress(*file);
    if (!bytes) return fail(request);

    auto size = static_cast<gint64>(bytes->size());
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    g_bytes_unref(gbytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (mime.starts_with("text/html")) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    csp = wendrel::shell::content_security_policy(wendrel_frontend_assets());

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GdkRGBA background{249 / 255.0, 250 / 255.0, 251 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(view, "app://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
