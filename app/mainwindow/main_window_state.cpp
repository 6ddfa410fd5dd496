#include "app/mainwindow/main_window_state.h"

#include <any>

#include "app/coordinator/app_model.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "platform/storage/defaults.h"
#include "platform/system/local_notifications.h"
#include "platform/text/containment.h"

namespace ondrel {

namespace {

constexpr const char* kShowQuotes = "mainShowQuotes";

std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        if (comma > from) out.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

}  // namespace

MainWindowState::MainWindowState(AppModel& model, std::shared_ptr<SessionStore> store, std::optional<Initial> initial_)
    : initial(std::move(initial_)), model_(model), store_(std::move(store)) {
    showQuotes.set(platform::storage::Defaults::standard().boolean(kShowQuotes).value_or(false));
    // A request already standing when the window is made is not applied: only writes after it are.
    lastShow_ = model_.mainShow.peek();
    watches_.push_back(model_.mainShow.sink([this](const std::optional<std::string>& v) { show(v); }));
    watches_.push_back(selection.sink([this](const auto&) { selectionChanged(); }));
    watches_.push_back(store_->sessions.sink([this](const auto&) { shownChanged(); }));
    watches_.push_back(store_->liveID.sink([this](const auto&) { loadPlayer(); }));
    watches_.push_back(store_->audioFinished.sink([this](const std::optional<std::string>& id) {
        if (id == currentID()) loadPlayer();
    }));
    watches_.push_back(tab.sink([this](const auto&) { pinned.set(false); }));
    watches_.push_back(platform::system::LocalNotifications::observe("ondrel.debugPlay", [this](const std::any& object) {
        if (const double* seconds = std::any_cast<double>(&object)) player.play(*seconds);
        else if (const int* whole = std::any_cast<int>(&object)) player.play(*whole);
    }));
    shownChanged();
}

std::optional<std::string> MainWindowState::currentID() const {
    if (auto s = selection.peek()) return s;
    if (initial) return initial->first;
    const auto& all = store_->sessions.peek();
    if (all.empty()) return std::nullopt;
    return all.front().id;
}

std::optional<Session> MainWindowState::current() const {
    // Read through the published values so that a view drawing the record follows them.
    (void)selection.get();
    (void)store_->sessions.get();
    return store_->session(currentID());
}

std::string MainWindowState::shownTab() const {
    const std::string t = initial ? initial->second : tab.get();
    return t == "notes" ? "transcript" : t;
}

void MainWindowState::loadPlayer() {
    auto record = store_->session(currentID());
    if (record && record->id != store_->liveID.peek()) {
        std::optional<std::filesystem::path> recording;
        if (record->hasAudio) recording = store_->root() / record->id / "system.m4a";
        player.load(record, recording);
    } else {
        player.load(std::nullopt, std::nullopt);
    }
}

void MainWindowState::shownChanged() {
    auto id = store_->session(currentID()) ? currentID() : std::nullopt;
    if (shownOnce_ && id == lastShown_) return;
    shownOnce_ = true;
    lastShown_ = id;
    pinned.set(false);
    loadPlayer();
}

void MainWindowState::selectionChanged() {
    shownChanged();
    const auto& picked = selection.peek();
    if (!picked) return;
    const auto groups = RecordList::groups(search.filter(store_->sessions.peek(), query.peek()));
    if (groups.empty()) return;
    for (const auto& s : groups.front().sessions)
        if (s.id == *picked) return;
    showOlder.set(true);
}

void MainWindowState::show(const std::optional<std::string>& request) {
    if (request == lastShow_) return;
    lastShow_ = request;
    if (!request) return;
    const auto parts = pieces(*request);
    if (parts.empty()) return;
    model_.mainPane.set(MainPane::meetings);
    tab.set(parts.size() > 1 ? parts[1] : "transcript");
    if (parts.size() > 2) view.set(parts[2]);
    selection.set(parts[0]);
}

void MainWindowState::startSearch() {
    model_.mainPane.set(MainPane::meetings);
    if (searching.peek()) searchFocused.set(true);
    else searching.set(true);
}

void MainWindowState::setShowQuotes(bool on) {
    showQuotes.set(on);
    platform::storage::Defaults::standard().setBool(kShowQuotes, on);
}

std::vector<Session> MainWindowState::filter(const std::vector<Session>& sessions, const std::string& query) {
    return RecordSearch().filter(sessions, query);
}

const platform::text::FoldedText& RecordSearch::Field::of(const std::string& now) {
    if (now != text) {
        text = now;
        folded = platform::text::FoldedText(now);
    }
    return folded;
}

std::vector<Session> RecordSearch::filter(const std::vector<Session>& sessions, const std::string& query) {
    if (query.empty()) return sessions;
    const platform::text::FoldedText part(query);
    ++pass_;
    std::vector<Session> out;
    for (const auto& s : sessions) {
        Record& r = records_[s.id];
        r.seen = pass_;
        if (r.src.size() != s.lines.size()) {
            r.src.resize(s.lines.size());
            r.dst.resize(s.lines.size());
        }
        bool keep = r.title.of(s.displayTitle()).contains(part);
        for (size_t i = 0; !keep && i < s.lines.size(); ++i) {
            const auto& l = s.lines[i];
            keep = r.src[i].of(l.src).contains(part) || (l.dst && r.dst[i].of(*l.dst).contains(part));
        }
        if (keep) out.push_back(s);
    }
    // Deleted records' texts go with them.
    if (records_.size() > sessions.size()) std::erase_if(records_, [this](const auto& e) { return e.second.seen != pass_; });
    return out;
}

}  // namespace ondrel
