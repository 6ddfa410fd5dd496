#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/records/session.h"
#include "app/sidebar/recording_player.h"
#include "platform/runtime/published.h"
#include "platform/text/containment.h"

namespace ondrel {

class AppModel;
class SessionStore;

// The records a query keeps, in the store's order: a display title or a line's source or translation
// that contains it (letter case ignored); every record for an empty query. The folded texts are kept
// between queries by record id, so a keystroke only compares; a text that differs from the one folded
// is folded again.
class RecordSearch {
public:
    std::vector<Session> filter(const std::vector<Session>& sessions, const std::string& query);

private:
    struct Field {
        std::string text;
        platform::text::FoldedText folded;
        const platform::text::FoldedText& of(const std::string& now);
    };
    struct Record {
        Field title;
        std::vector<Field> src, dst;
        uint64_t seen = 0;
    };
    std::unordered_map<std::string, Record> records_;
    uint64_t pass_ = 0;
};

// What the main window's views share: made once with the window and kept while it lives, so closing and
// reopening the window keeps the selection, the search and the player. Main thread only.
class MainWindowState {
public:
    template <class T>
    using Published = platform::runtime::Published<T>;
    using Initial = std::pair<std::string, std::string>;  // record id, tab

    MainWindowState(AppModel& model, std::shared_ptr<SessionStore> store, std::optional<Initial> initial = std::nullopt);
    MainWindowState(const MainWindowState&) = delete;
    MainWindowState& operator=(const MainWindowState&) = delete;

    const std::optional<Initial> initial;
    RecordingPlayer player;

    Published<bool> dropping{false};
    Published<std::optional<std::string>> selection;
    Published<std::string> query;
    Published<std::string> view{"both"};
    Published<std::string> tab{"transcript"};
    Published<std::optional<double>> jumpTo;
    Published<std::optional<double>> quoteJump;
    Published<double> detailWidth{0};
    Published<bool> pinned{false};
    Published<bool> searchFocused{false};
    Published<bool> searching{false};
    Published<bool> showQuotes{false};
    Published<bool> showOlder{false};
    Published<bool> recordingTurnedOn{false};
    Published<std::optional<Session>> sharing;

    // The id of the record shown: the selection, else the initial one, else the newest.
    std::optional<std::string> currentID() const;
    std::optional<Session> current() const;
    std::string shownTab() const;
    // Loads the player for the shown record (emptied for the live record or none).
    void loadPlayer();
    // Follows one write of the show request.
    void show(const std::optional<std::string>& request);
    void startSearch();
    // The quotes switch, kept in the user defaults.
    void setShowQuotes(bool on);

    // The window's search, its folded texts kept while the window state lives.
    RecordSearch search;
    // `RecordSearch::filter` with nothing kept.
    static std::vector<Session> filter(const std::vector<Session>& sessions, const std::string& query);

private:
    void shownChanged();
    void selectionChanged();

    AppModel& model_;
    std::shared_ptr<SessionStore> store_;
    std::optional<std::string> lastShow_;
    std::optional<std::string> lastShown_;
    bool shownOnce_ = false;
    std::vector<platform::runtime::Subscription> watches_;
};

}  // namespace ondrel
