#include "shell/gtk/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace wendrel::shell {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean call_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

void run_on_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_main_thread.load()) {
        fn();
        return;
    }
    // Queued, never run here: a worker could otherwise take the idle main
    // context (before the loop starts) and call GTK itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, call_once, new std::function<void()>(std::move(fn)), destroy);
}

}  // namespace wendrel::shell
