#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/coordinator/meeting_end_watch.h"
#include "app/live/status_views.h"
#include "app/notesviews/notes_views.h"
#include "app/notesviews/transcript_list.h"
#include "app/noteswindow/notes_window_commands.h"
#include "app/noteswindow/notes_window_state.h"
#include "app/records/meeting_notes.h"
#include "app/records/session.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class NotesEngine;
class SessionStore;

// The views the notes window hosts, from the notes views library (`real`); tests hand in small stand-ins,
// and a view left empty is not drawn.
struct NotesWindowHosts {
    using View = platform::ui::View;
    // The notes views' own inputs, as the notes window fills them.
    using NotesContent = NotesContentView;
    using TranscriptList = TranscriptListView;
    std::function<View(const NotesContent&)> notesContent;
    std::function<View(const TranscriptList&)> transcriptList;
    std::function<View(int heard)> generating;
    std::function<View(int heard)> listening;
    std::function<View(const MeetingEndWatch::Pending&, bool compact)> endingStrip;
    std::function<View(const std::string& session, platform::ui::Binding<std::optional<int64_t>> editing)> speakerStrip;
    std::function<View(const std::optional<std::string>& session)> undoToast;
    // The one monitor of scroll-wheel events, and when it last saw one (tells the user's scrolls from ours).
    std::function<void()> installUserScroll;
    std::function<std::optional<platform::runtime::Date>()> userScrollLast;

    // The notes views library's own views.
    static NotesWindowHosts real(AppModel& model);
};

// The floating notes panel's full view: the notes of the shown record beside its transcript, laid out by
// the panel's width (a compact card below 360 pt, one pane with tabs, side by side from 760 pt).
struct NotesWindowView {
    using View = platform::ui::View;
    using Date = platform::runtime::Date;
    using Command = NotesWindowCommands::Command;
    using Layout = NotesWindowCommands::Layout;
    using SetWidth = std::function<void(double width, std::optional<double> height)>;

    AppModel& model;
    NotesEngine& engine;
    SessionStore& store;
    AppSettings& settings;
    std::shared_ptr<NotesWindowState> state;
    SetWidth setWidth;
    std::shared_ptr<const NotesWindowHosts> hosts;

    View body() const;
    void run(const Command& command) const;

    // ---- derived values -------------------------------------------------------------------------------
    // The live record, else the one whose notes the engine shows (never the newest).
    std::optional<Session> shown() const;
    bool live() const;
    int heard() const;
    double elapsed() const;
    std::set<std::string> items(double before) const;
    double lastCovered() const;
    std::string statusLine() const;
    std::vector<std::string> searchTerms() const;
    std::vector<std::string> matches() const;
    int currentIndex() const;
    int behind() const;
    std::string span() const;
    std::vector<std::pair<NoteTopic, std::vector<std::string>>> added() const;
    std::pair<int, int> addedCount() const;
    std::string addedLabel() const;
    std::string endedText() const;
    std::optional<std::pair<std::string, std::string>> otherNotesLanguage(const std::string& id) const;
    std::optional<StatusLine> bannerLine() const;
    std::string serviceLabel() const;
    bool partialShown() const;

    // ---- the same, over plain values (tables test these) ---------------------------------------------
    struct Status {
        bool live = false;
        int heard = 0;
        double elapsed = 0;
        std::optional<std::string> shownHeader;  // `TranscriptExport.header` of the shown record
        std::optional<Date> updatedAt;
        bool updating = false;
        Date now{};
    };
    static std::string statusLine(const Status& s);
    static std::set<std::string> items(const MeetingNotes& notes, double before);
    static double lastCovered(const MeetingNotes& notes, const std::vector<TranscriptLine>& lines);
    static std::vector<std::string> searchTerms(const std::string& query, const std::vector<NoteTerm>& terms);
    static std::vector<std::string> matches(const std::vector<std::string>& terms, const std::vector<TranscriptLine>& lines);
    static int currentIndex(int matchIndex, size_t count);
    static int behind(bool live, const std::vector<TranscriptLine>* lines, const MeetingNotes& notes, double elapsed);
    static std::string span(double elapsed, double collapsedAt);
    static std::vector<std::pair<NoteTopic, std::vector<std::string>>> added(const MeetingNotes& notes,
                                                                              const std::set<std::string>& seen);
    static std::pair<int, int> addedCount(const std::vector<std::pair<NoteTopic, std::vector<std::string>>>& added,
                                          const std::set<std::string>& seen);
    static std::string addedLabel(std::pair<int, int> count, bool chinese);
    static bool partialShown(bool live, const std::string& liveSource, const std::vector<TranscriptLine>& lines);
    // Notes with something to show: a summary or a topic.
    static bool hasNotes(const MeetingNotes& notes);
    // A text of the panel in the system font.
    static View styled(const std::string& text, double size, platform::ui::Color color,
                       platform::ui::FontWeight weight = platform::ui::FontWeight::regular);

    // ---- pieces ----------------------------------------------------------------------------------------
    View header(bool wide) const;
    View meetingBar() const;
    View languageLink() const;
    View languageCard(const std::string& id) const;
    View banner() const;
    View liveAsks() const;
    View capturableBadge() const;
    View searchField() const;
    View notesPane() const;
    View caption() const;
    View transcript() const;
    View card() const;
    View segment(const std::string& title, const std::string& value) const;
    View iconButton(const std::string& symbol, const std::string& help, std::function<void()> action) const;

    // Brings the last topic's card to the top of the notes (nothing with fewer than two topics).
    void showCurrentTopic(const platform::ui::ScrollProxy& proxy, bool animated) const;
    // A scroll moved by the user: within 0.6 s of a wheel event.
    static bool userScrolled(Date at, std::optional<Date> lastWheel);
    // A new notes version brings the current topic into view unless the user scrolled in the last 20 s.
    static bool followsUpdate(Date notesScrolledAt, Date at);

    void collapse() const;
    void stepMatch(int by) const;
    void hoverBadge(bool inside) const;
};

// The notes panel's root: the conversation of the meeting, with the notes window view held beside it.
struct ConversationView {
    using View = platform::ui::View;
    AppModel& model;
    std::shared_ptr<const NotesWindowHosts> hosts;
    std::string initialTab = "conversation";

    struct Row {
        std::string id;
        bool mine = false;
        std::string primary, secondary;
        bool live = false;
        bool operator==(const Row&) const = default;
    };
    // The bubbles: the record's lines by time (stable), then the sentences being spoken that the last three
    // lines do not already hold.
    static std::vector<Row> rows(const std::vector<TranscriptLine>& lines, bool live,
                                 const std::pair<std::string, std::string>& them,
                                 const std::pair<std::string, std::string>& me);
    View body() const;
};

struct LiveWindowRoot {
    AppModel& model;
    NotesWindowView cicada;
    platform::ui::View body() const { return ConversationView{model, cicada.hosts}; }
};

}  // namespace ondrel
