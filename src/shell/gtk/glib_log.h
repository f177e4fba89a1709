#pragma once

namespace wendrel::shell {
// Sends GLib's log records (GTK, WebKit) into the process log.
void forward_glib_log();
}
