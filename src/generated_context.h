#pragma once

#include "shell/context.h"

namespace wendrel {

// The application context: identity, the window, plugin settings and the
// embedded front end, all fixed when the program was built.
shell::Context build_generated_context();

// The 256x256 RGBA icon used for windows that name none.
shell::Icon default_window_icon();

}  // namespace wendrel
