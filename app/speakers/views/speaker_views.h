#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/records/session.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class SpeakerNamer;

// The form that names one voice of a record, keeps or refuses the model's guess, or merges the voice into
// another; every change goes through the coordinator's speaker edits, then the form closes.
struct SpeakerEditor {
    AppModel& model;
    SpeakerNamer& namer;
    std::string sessionID;
    int64_t voice = 0;
    bool inlineForm = false;  // an embedded card with its own close button, else the popover form
    std::function<void()> close;

    // The name chips: the stored or given guess first, then the people of the notes not taken by another
    // speaker, the name in force in front; four at most.
    static std::vector<std::string> suggestions(const Session& session, const std::map<int, std::string>& names, int number,
                                                const std::optional<VoiceGuess>& guess, int64_t voice);
    // Commits a typed or picked name, then closes.
    void apply(const Session& session, const std::optional<VoiceGuess>& guess, const std::string& text) const;
    static platform::ui::View choice(const std::string& title, bool dark, std::function<void()> action);
    platform::ui::View body() const;
};

// The row of speaker chips above a record's transcript; a chip opens the editor for its voice, in a
// popover or inline below the strip when the host holds the voice being edited.
struct SpeakerStrip {
    // The store's own record is looked up again at each build instead of copied (a long record is large);
    // any other record is kept as given.
    SpeakerStrip(AppModel& model, const Session& session,
                 std::optional<platform::ui::Binding<std::optional<int64_t>>> editing = std::nullopt);
    AppModel& model;
    std::string sessionID;
    std::shared_ptr<const Session> kept;  // a record the store does not hold
    std::optional<platform::ui::Binding<std::optional<int64_t>>> editing;
    platform::ui::View body() const;
    // The inline editor closed: the notes panel, when it has the keyboard, gives it up, back to the
    // application in front when Ondrel is not the active one.
    static void closeInline(const platform::ui::Binding<std::optional<int64_t>>& editing);
};

// How a record's speakers come out: its strip and its first twelve lines, each run headed by its speaker.
struct SpeakerPreview {
    AppModel& model;
    Session session;
    platform::ui::View body() const;
};

}  // namespace ondrel
