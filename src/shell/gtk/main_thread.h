// GTK and WebKit are called on the main thread only; workers hop there.
#pragma once

#include <functional>

namespace wendrel::shell {

// Remembers the calling thread as the one that runs GTK.
void mark_main_thread();

// Runs `fn` on the main loop's thread: at once when called there, otherwise
// as soon as the loop gets to it.
void run_on_main(std::function<void()> fn);

}  // namespace wendrel::shell
