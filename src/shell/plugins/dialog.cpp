#include "shell/plugins/dialog.h"

#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "shell/gtk/main_thread.h"

namespace wendrel::shell {
namespace {

GtkMessageType message_type(DialogPlugin::Kind kind) {
    switch (kind) {
    case DialogPlugin::Kind::Warning: return GTK_MESSAGE_WARNING;
    case DialogPlugin::Kind::Error: return GTK_MESSAGE_ERROR;
    case DialogPlugin::Kind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*done)(response == GTK_RESPONSE_OK);
}

}  // namespace

void DialogPlugin::show(Message message, std::function<void(bool)> done) {
    run_on_main([message = std::move(message), done = std::move(done)]() mutable {
        // "%s" keeps any percent sign in the text from being read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(message.kind),
                                                   GTK_BUTTONS_OK, "%s", message.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response),
                         new std::function<void(bool)>(std::move(done)));
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

bool DialogPlugin::blocking_show(Message message) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    show(std::move(message), [answer](bool ok) { answer->set_value(ok); });
    return result.get();
}

}  // namespace wendrel::shell
