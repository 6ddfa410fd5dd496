#include "app/noteswindow/notes_window_state.h"

#include "app/records/session_store.h"
#include "platform/runtime/run_loop.h"

namespace ondrel {

using namespace std::chrono_literals;

NotesWindowState::NotesWindowState(SessionStore& store) : now(platform::runtime::RunLoop::main().date()) {
    tick = platform::runtime::Timer::every(1s, [this] { now.set(platform::runtime::RunLoop::main().date()); });
    // A confirmation left open when the meeting ended another way (automatic end, the menu) would come back
    // in the next meeting, offering to end a meeting nobody asked to end.
    liveWatch_ = store.liveID.sink([this, last = store.liveID.peek()](const std::optional<std::string>& id) mutable {
        if (id == last) return;
        last = id;
        if (confirmEnd.peek()) confirmEnd.set(false);
    });
}

void NotesWindowState::setQuery(std::string q) {
    query.set(std::move(q));
    matchIndex.set(0);
}

}  // namespace ondrel
