/*
 * Carries C++ callables onto GLib's default main context as idle sources, and lets GlibLoopState
 * turn work away once its loop has ended.
 */
#include "platform/window/glib_tasks.h"

#include <glib.h>

namespace corvanel::platform {

void post_to_glib_loop(std::function<void()> task, int priority) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Makes the idle source one-shot; GLib then calls the destroy function below, which
            // frees the boxed task.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace corvanel::platform

namespace corvanel::platform {

bool GlibLoopState::quit(int code, std::function<void()> end_loop) {
    if (ended_.load()) return false;
    bool expected = false;
    // quit(3) followed by quit(0) keeps 3, though both post their `end_loop`.
    if (requested_.compare_exchange_strong(expected, true)) code_.store(code);
    post_to_glib_loop(std::move(end_loop), G_PRIORITY_HIGH);
    return true;
}

bool GlibLoopState::post(std::function<void()> task) {
    if (ended_.load()) return false;
    post_to_glib_loop(std::move(task), G_PRIORITY_DEFAULT);
    return true;
}

}  // namespace corvanel::platform
