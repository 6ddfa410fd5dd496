/*
 * Keeps `now` current by setting it to the main run loop's date every second, and restarts match
 * stepping whenever the query is replaced.
 */
#include "app/noteswindow/notes_window_state.h"

#include "platform/runtime/run_loop.h"

namespace ondrel {

using namespace std::chrono_literals;

NotesWindowState::NotesWindowState() : now(platform::runtime::RunLoop::main().date()) {
    tick = platform::runtime::Timer::every(1s, [this] { now.set(platform::runtime::RunLoop::main().date()); });
}

void NotesWindowState::setQuery(std::string q) {
    query.set(std::move(q));
    matchIndex.set(0);
}

}  // namespace ondrel
