// GLib, GTK and WebKit log through GLib; their records join our log, with the
// log domain as the target.
#include "shell/gtk/glib_log.h"

#include <glib.h>

#include "shared/log.h"

namespace wendrel::shell {
namespace {

log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    std::string_view domain = "glib", message;
    for (gsize i = 0; i < n; ++i) {
        std::string_view key = fields[i].key;
        if (fields[i].length != -1) continue;  // binary values are not text
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        else if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    auto level = level_of(flags);
    if (log::enabled(level, domain)) log::write(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_log() { g_log_set_writer_func(write_glib, nullptr, nullptr); }

}  // namespace wendrel::shell
