#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/import/file_importer.h"
#include "app/live/settings_kit.h"
#include "app/mainwindow/main_window_state.h"
#include "app/records/session.h"
#include "platform/ui/menu.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class RecordingPlayer;
class SessionStore;

// The views of other libraries the main window hosts (`real`); tests may hand in small stand-ins, and a
// slot left empty draws nothing.
struct MainWindowHosts {
    using View = platform::ui::View;
    std::function<View(const Session&)> titleField;
    std::function<View(const Session&)> importStatusStrip;
    std::function<View(const Session&)> recordingLanguageStrip;
    std::function<View(RecordingPlayer&)> playerBar;
    std::function<View()> dropOverlay;
    std::function<View()> settingsPage;
    std::function<View()> account;
    std::function<View()> liveBar;
    std::function<View(const Session&)> speakerStrip;
    std::function<View(const std::optional<std::string>& session)> undoToast;
    std::function<View(const Session&, std::function<void()> onClose)> shareSheet;
    // Hears every scroll request of the transcript column (record line id or header, anchor, animated).
    std::function<void(const std::string& id, platform::ui::UnitPoint anchor, bool animated)> scrolled;

    // With `state`, the title field follows the record's title through it.
    static MainWindowHosts real(AppModel& model, std::shared_ptr<MainWindowState> state = nullptr);
};

// The main window's root: the meetings list or the settings navigation beside the shown record, the
// welcome page or the settings page. Its state lives in `state`, made once with the window.
struct MainWindowView {
    using View = platform::ui::View;
    using Color = platform::ui::Color;

    AppModel& model;
    SessionStore& store;
    AppSettings& settings;
    FileImporter& importer;
    std::shared_ptr<MainWindowState> state;
    std::shared_ptr<const MainWindowHosts> hosts;

    static inline const Color hairline = kSettingsHairline;
    static inline const Color listTint = Color::srgb(0.969, 0.969, 0.976);

    // The window over the coordinator's own store and importer, with the real hosted views.
    static MainWindowView make(AppModel& model, std::shared_ptr<MainWindowState> state);

    View body() const;
    View sidebar() const;
    View detail() const;
    // The shown record's transcript, or its empty page.
    View page(const Session& session) const;
    View welcome() const;

    const Session* current() const { return state->current(); }
    std::vector<const Session*> filtered() const;
    std::string shownTab() const { return state->shownTab(); }
    // Takes the dropped files whose extension names sound or video; false when none.
    bool drop(const std::vector<std::string>& paths) const;

    // ---- settings navigation ----
    View settingsNav() const;

    // ---- meetings list ----
    View meetingsNav() const;
    View searchField() const;
    View sessionRow(const Session& session, bool highlighted) const;
    static std::string rowTag(const FileImporter::Status& status, FileImporter::Phase phase, double progress);
    std::vector<platform::ui::MenuItem> rowMenu(const Session& session) const;
    // Transcribes the record again from its source file, after asking when that replaces lines.
    void retranscribe(const std::string& id) const;
    bool canRetranscribe(const Session& session) const;

    // ---- header, tabs and tools ----
    View header(const Session& session) const;
    View tabsRow(const Session& session) const;
    View tabs(const Session& session) const;
    View tabButton(const std::string& title, const std::string& id, const std::string& active) const;
    View tools(const Session& session) const;
    View pinnedBar(const Session& session, double column, double inset, std::function<void()> toTop) const;
    View missingRecording() const;
    static std::string dateLine(const Session& session, bool live);
    static std::string infoText(const Session& session);
    bool live(const Session& session) const;
    // The importer's status of a record and the running job's progress, read through its published values:
    // a job that starts, moves on or ends changes no record, and the views showing it follow it all the same.
    std::optional<FileImporter::Status> importStatus(const Session& session) const;
    double importProgress() const;

    // ---- transcript column ----
    View transcript(const Session& session) const;
    View lineRow(const TranscriptLine& line, std::optional<int> speaker, bool label, bool voices, bool place,
                 const Session* in, bool current, const std::map<int64_t, int>* voiceNumbers = nullptr) const;
    std::vector<platform::ui::MenuItem> assignMenu(const Session& session, const TranscriptLine& line,
                                                   const std::map<int64_t, int>& voices) const;
    bool awaitsTranslation(const Session* session) const;
    // The first line from `time` minus a second on; none when every line is earlier.
    static std::optional<std::string> jumpTarget(const std::vector<TranscriptLine>& lines, double time);

    // ---- quotes column (beside the notes tab, which is not shown) ----
    View quotes(const Session& session) const;
    View quoteRow(const TranscriptLine& line, std::optional<int> speaker, bool picked, bool label, bool voices) const;
    static std::optional<TranscriptLine> pickedLine(const Session& session, double time);
    // The notes tab's jump: into the quotes column when it shows at this width, else to the transcript.
    void notesJump(double seconds) const;
    bool quotesShown() const;
};

}  // namespace ondrel
