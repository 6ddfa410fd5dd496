#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/records/record_digest.h"
#include "app/records/session.h"
#include "app/sidebar/recording_player.h"
#include "platform/runtime/published.h"
#include "platform/runtime/timer.h"

namespace ondrel {

class AppModel;
class SessionStore;

// The records a query keeps, in the store's order, as pointers into `sessions`: a display title or a
// line's source or translation that contains it (letter case ignored); every record for an empty query.
// Each record's texts are looked through once while its revision stays the same: a text whose folding only
// lowers its ASCII letters (most: English, Chinese) is matched where it is, in one sweep over the buffer a
// loaded record's texts share; the others are kept folded in one buffer; and the bytes and byte pairs of all
// of them are noted, so that a keystroke only compares, and skips the records lacking one. A query that
// extends the one before searches only the records that one kept. Without a revision a record is looked
// through at every query. A record read from its file comes looked through (RecordDigest): that is taken
// until the record first changes.
class RecordSearch {
public:
    using Revision = std::function<std::optional<uint64_t>(const Session&)>;
    explicit RecordSearch(Revision revision = {}) : revision_(std::move(revision)) {}

    // `generation` names the state of `sessions`: given the same one as the last time, for the same list,
    // its records are taken as they were then, without looking each one up. A record whose digest the store's
    // thread is making is not searched until it is handed in, unless it fits in `comingLines` lines, taken in
    // order (made here: a letter typed answers at once from the few records just listed).
    std::vector<const Session*> filter(const std::vector<Session>& sessions, const std::string& query,
                                       std::optional<uint64_t> generation = std::nullopt, size_t comingLines = 0);
    // About what is looked through between two frames.
    static constexpr size_t kComingLinesATyping = 16384;
    // Looks through, from where the last call stopped, the records not looked through as they are now, until
    // `until`, a long record in pieces, at least one record or piece a call: done ahead, a query only compares.
    // True once it has been through every record; then, given the `generation` of `sessions`, the first query
    // over them unchanged takes their records as placed, without looking each one up.
    bool prepare(const std::vector<Session>& sessions, std::chrono::steady_clock::time_point until,
                 std::optional<uint64_t> generation = std::nullopt);
    // The bytes the kept texts and notes take.
    size_t bytes() const;

private:
    struct Record {
        bool kept = false;           // by the query before
        uint64_t seen = UINT64_MAX;  // the pass that last searched it
        std::optional<uint64_t> revision;
        // Its texts looked through: the one the record was read with while that holds it, else made here.
        std::shared_ptr<const RecordDigest> digest;
    };
    using Copy = RecordDigest::Copy;
    using Walk = RecordDigest::Walk;
    // Whether `r` was looked through as `s` is now.
    bool current(const Session& s, const Record& r) const;
    // Places every record of `sessions` as a pass would, none kept, when each was looked through as it is now.
    void place(const std::vector<Session>& sessions, uint64_t generation);
    // Whether the record with these folded bytes has every byte of `part`.
    static bool hasBytes(const std::array<uint64_t, 4>& bytes, std::string_view part);
    // Whether `r` holds `part`, given it has its bytes and held `held` (empty: unknown).
    static bool holds(const Session& s, const RecordDigest& r, std::string_view part, std::string_view held);
    static bool spotted(const RecordDigest& r, uint32_t begins);
    // Looks through `r` again unless it holds `s` as it is now; whether it did. A record whose digest the store's
    // thread is making is left without one (not searched yet) unless it has at most `lines` lines, which it
    // takes from them.
    bool refresh(const Session& s, Record& r, size_t& lines);

    Revision revision_;
    std::unordered_map<std::string, Record> records_;
    std::string lastPart_;
    uint64_t pass_ = 0;
    size_t prepared_ = 0;
    // The record `prepare` is looking through in pieces, as it was when begun; put in place once whole.
    struct Folding {
        std::string id;
        std::optional<uint64_t> revision;
        const void* lines = nullptr;  // LineList::identity
        std::shared_ptr<const PackedLines> packed;  // so that no other lines take their identity meanwhile
        size_t count = 0;
        RecordDigest record;
        Walk walk;
    };
    std::optional<Folding> folding_;
    // The last pass's records by their place in its list, with their bytes and what it kept: the pass after,
    // over the same list unchanged, reads them in order.
    struct Placed {
        Record* record = nullptr;
        std::array<uint64_t, 4> bytes{};
        bool kept = false;
    };
    std::vector<Placed> placed_;
    const Session* placedList_ = nullptr;
    std::optional<uint64_t> placedGeneration_;
    uint64_t folds_ = 0, placedFolds_ = 0;  // records looked through again, in all and by the last placing
    bool placedWaiting_ = false;  // some record placed waits for the digest the store's thread makes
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

    // The meetings list as the sidebar shows it: its sections with their records' ids (and places in the
    // store's list), for the query. Made again as the store or the query change, and published only when
    // it differs: a line added to a record leaves it as it is.
    struct Listing {
        struct Row {
            std::string id;
            size_t at = 0;
            bool operator==(const Row&) const = default;
        };
        struct Section {
            std::string title;
            std::vector<Row> rows;
            bool operator==(const Section&) const = default;
        };
        std::vector<Section> sections;
        bool none = true;  // the store holds no record
        std::optional<std::string> newest;
        bool operator==(const Listing&) const = default;
    };
    Published<Listing> listing;
    // The start of the day the sections and the rows' times are made for: set anew as the day turns, so
    // that yesterday's meetings move out of "today" with no change of the store.
    Published<Date> day;
    // The id of the record shown when the store holds it; published as another one is shown.
    Published<std::optional<std::string>> shown;
    // Changes whenever the record of that id changes (every one when records come or go): a view of one
    // record reads it to be built again alone.
    const Published<uint64_t>& stamp(const std::string& id);
    // What of the record of that id decides which page it shows (lines or none, imported, from a file):
    // far rarer than its other changes, so the page around its lines is built again only with this.
    const Published<uint8_t>& outline(const std::string& id);
    // The title the record of that id shows at the head of its page, published only when it changes (empty
    // once the record is gone): its title field reads it instead of every change of the store.
    std::shared_ptr<const Published<std::string>> title(const std::string& id);

    // The id of the record shown: the selection, else the initial one, else the newest.
    std::optional<std::string> currentID() const;
    // Valid until the store's list next changes.
    const Session* current() const;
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
    static std::vector<const Session*> filter(const std::vector<Session>& sessions, const std::string& query);

private:
    void shownChanged();
    // `typed`: for a query just typed (see RecordSearch::filter).
    void relist(bool typed = false);
    // Looks at the day again at its end, and at least once a minute: the loop's timers follow the
    // monotonic clock, which a suspended machine or a new date leaves behind.
    void watchDay();
    // Tells the views of records that changed; whether records came, went or were replaced.
    bool restamp();
    // Folds the records' texts for the search in short steps on the loop, so that the first letter
    // typed finds them folded.
    void prepareSearch();
    void selectionChanged();

    AppModel& model_;
    std::shared_ptr<SessionStore> store_;
    std::optional<std::string> lastShow_;
    std::optional<std::string> lastShown_;
    bool shownOnce_ = false;
    std::vector<platform::runtime::Subscription> watches_;
    std::unordered_map<std::string, std::unique_ptr<Published<uint64_t>>> stamps_;
    std::unordered_map<std::string, std::unique_ptr<Published<uint8_t>>> outlines_;
    std::unordered_map<std::string, std::shared_ptr<Published<std::string>>> titles_;
    const Session* listData_ = nullptr;
    size_t listSize_ = 0;
    uint64_t storeChanges_ = 0;
    bool searchPrepared_ = false;  // every record listed was looked through ahead
    // The day the sections were made on: their titles name days relative to it.
    Date listedFrom_{}, listedUntil_{};
    platform::runtime::Timer dayTimer_;
    // Work posted to the loop holds this weakly: none runs once the state is gone.
    std::shared_ptr<MainWindowState*> self_ = std::make_shared<MainWindowState*>(this);
};

}  // namespace ondrel
