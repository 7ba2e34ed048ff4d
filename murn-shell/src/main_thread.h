// Work handed to the thread that turns the GTK main loop, the only thread that may touch GTK,
// WebKit and JavaScriptCore objects.
#pragma once

#include <functional>

namespace murn::shell {

// Queues `fn` on the default main context; it runs in a later turn of whichever loop turns that
// context, on that loop's thread. Never on the calling thread, even when no loop owns the context
// at the moment (before the event loop starts, between the turns of a start-up wait, after it
// ends), where g_main_context_invoke would run it at once on the caller. Any thread.
void queue_on_main(std::function<void()> fn);

}  // namespace murn::shell
