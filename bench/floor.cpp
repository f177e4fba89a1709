// The least a WebKitGTK program must do to show our front end: one context
// serving the embedded table under app://, one view in one window. The
// start-up benchmark measures the app against this, so keep it bare: every
// line added here hides the same cost in the app.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "floor_scheme.h"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    floor_scheme::serve(context);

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
