#include "app/mainwindow/main_window_state.h"

#include <algorithm>
#include <any>
#include <string_view>
#include <unordered_set>

#include "app/coordinator/app_model.h"
#include "app/records/record_list.h"
#include "app/records/records_locale.h"
#include "app/records/session_store.h"
#include "platform/runtime/run_loop.h"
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
    : initial(std::move(initial_)),
      search([records = store.get()](const Session& s) { return std::optional<uint64_t>(records->revision(s.id)); }),
      model_(model),
      store_(std::move(store)) {
    showQuotes.set(platform::storage::Defaults::standard().boolean(kShowQuotes).value_or(false));
    // A request already standing when the window is made is not applied: only writes after it are.
    lastShow_ = model_.mainShow.peek();
    watches_.push_back(model_.mainShow.sink([this](const std::optional<std::string>& v) { show(v); }));
    watches_.push_back(selection.sink([this](const auto&) { selectionChanged(); }));
    watches_.push_back(store_->sessions.sink([this](const auto&) {
        // Records edited in place keep their ids, order and days: the sections change only with a query,
        // or on another day.
        ++storeChanges_;
        const Date now = records_locale::now();
        if (restamp() || !query.peek().empty() || now < listedFrom_ || now >= listedUntil_) relist();
        shownChanged();
    }));
    watches_.push_back(query.sink([this](const auto&) { relist(); }));
    watches_.push_back(store_->liveID.sink([this](const auto&) { loadPlayer(); }));
    watches_.push_back(store_->audioFinished.sink([this](const std::optional<std::string>& id) {
        if (id == currentID()) loadPlayer();
    }));
    watches_.push_back(tab.sink([this](const auto&) { pinned.set(false); }));
    watches_.push_back(platform::system::LocalNotifications::observe("ondrel.debugPlay", [this](const std::any& object) {
        if (const double* seconds = std::any_cast<double>(&object)) player.play(*seconds);
        else if (const int* whole = std::any_cast<int>(&object)) player.play(*whole);
    }));
    listData_ = store_->sessions.peek().data();
    listSize_ = store_->sessions.peek().size();
    relist();
    shownChanged();
    prepareSearch();
}

void MainWindowState::relist() {
    const auto day = records_locale::daySpan(records_locale::now());
    listedFrom_ = day.start;
    listedUntil_ = day.end;
    const auto& all = store_->sessions.peek();
    const std::string& q = query.peek();
    const auto groups = q.empty() ? RecordList::groups(all) : RecordList::groups(search.filter(all, q, storeChanges_));
    Listing made;
    made.none = all.empty();
    if (!all.empty()) made.newest = all.front().id;
    made.sections.reserve(groups.size());
    for (const auto& g : groups) {
        Listing::Section& section = made.sections.emplace_back();
        section.title = g.title;
        section.rows.reserve(g.sessions.size());
        for (const Session* s : g.sessions) section.rows.push_back({s->id, size_t(s - all.data())});
    }
    listing.setIfChanged(std::move(made));
}

const platform::runtime::Published<uint64_t>& MainWindowState::stamp(const std::string& id) {
    auto& p = stamps_[id];
    if (!p) p = std::make_unique<Published<uint64_t>>(store_->revision(id));
    return *p;
}

bool MainWindowState::restamp() {
    const auto& all = store_->sessions.peek();
    // Records came, went or were replaced: every view of one is built again, and those gone are forgotten.
    if (all.data() != listData_ || all.size() != listSize_) {
        listData_ = all.data();
        listSize_ = all.size();
        std::unordered_set<std::string_view> listed;
        for (const auto& s : all) listed.insert(s.id);
        std::erase_if(stamps_, [&](const auto& e) { return !listed.contains(e.first); });
        for (auto& [id, p] : stamps_) p->set(store_->revision(id));
        return true;
    }
    for (auto& [id, p] : stamps_) p->setIfChanged(store_->revision(id));
    return false;
}

void MainWindowState::prepareSearch() {
    // A step of a few milliseconds: frames and events run between steps.
    constexpr auto step = std::chrono::milliseconds(3);
    if (search.prepare(store_->sessions.peek(), std::chrono::steady_clock::now() + step)) return;
    platform::runtime::RunLoop::main().post([weak = std::weak_ptr<MainWindowState*>(self_)] {
        if (auto self = weak.lock()) (*self)->prepareSearch();
    });
}

std::optional<std::string> MainWindowState::currentID() const {
    if (auto s = selection.peek()) return s;
    if (initial) return initial->first;
    const auto& all = store_->sessions.peek();
    if (all.empty()) return std::nullopt;
    return all.front().id;
}

const Session* MainWindowState::current() const {
    // Read through the published values so that a view drawing the record follows them.
    (void)selection.get();
    (void)store_->sessions.get();
    return store_->find(currentID());
}

std::string MainWindowState::shownTab() const {
    const std::string t = initial ? initial->second : tab.get();
    return t == "notes" ? "transcript" : t;
}

void MainWindowState::loadPlayer() {
    const Session* record = store_->find(currentID());
    if (record && record->id != store_->liveID.peek()) {
        std::optional<std::filesystem::path> recording;
        if (record->hasAudio) recording = store_->root() / record->id / "system.m4a";
        player.load(*record, recording);
    } else {
        player.load(std::nullopt, std::nullopt);
    }
}

void MainWindowState::shownChanged() {
    auto id = store_->find(currentID()) ? currentID() : std::nullopt;
    shown.setIfChanged(id);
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
    const auto& sections = listing.peek().sections;
    if (sections.empty()) return;
    for (const auto& row : sections.front().rows)
        if (row.id == *picked) return;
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

std::vector<const Session*> MainWindowState::filter(const std::vector<Session>& sessions, const std::string& query) {
    return RecordSearch().filter(sessions, query);
}

void RecordSearch::fold(const Session& s, Record& r) {
    r.folded.clear();
    r.ends.clear();
    auto add = [&r](std::string_view text) {
        platform::text::appendCaseFolded(r.folded, text);
        r.ends.push_back(uint32_t(r.folded.size()));
    };
    add(s.displayTitle());
    for (const auto& l : s.lines) {
        add(l.src);
        if (l.dst) add(*l.dst);
    }
    r.folded.shrink_to_fit();
    r.ends.shrink_to_fit();
}

// A match that runs from one text into the next is none.
bool RecordSearch::holds(const Record& r, std::string_view part) {
    const std::string_view all(r.folded);
    for (size_t at = all.find(part); at != std::string_view::npos; at = all.find(part, at + 1)) {
        const auto end = std::upper_bound(r.ends.begin(), r.ends.end(), uint32_t(at));
        if (end != r.ends.end() && at + part.size() <= *end) return true;
    }
    return false;
}

bool RecordSearch::refresh(const Session& s, Record& r) const {
    const auto now = revision_ ? revision_(s) : std::nullopt;
    if (now && r.revision == now && r.lines == s.lines.data() && r.count == s.lines.size()) return false;
    fold(s, r);
    r.revision = now;
    r.lines = s.lines.data();
    r.count = s.lines.size();
    return true;
}

bool RecordSearch::prepare(const std::vector<Session>& sessions, std::chrono::steady_clock::time_point until) {
    for (; prepared_ < sessions.size(); ++prepared_) {
        if (std::chrono::steady_clock::now() >= until) return false;
        const Session& s = sessions[prepared_];
        refresh(s, records_[s.id]);
    }
    return true;
}

size_t RecordSearch::bytes() const {
    size_t total = 0;
    for (const auto& [id, r] : records_) total += sizeof(r) + id.capacity() + r.folded.capacity() + r.ends.capacity() * sizeof(uint32_t);
    return total;
}

std::vector<const Session*> RecordSearch::filter(const std::vector<Session>& sessions, const std::string& query,
                                                 std::optional<uint64_t> generation) {
    std::vector<const Session*> out;
    if (query.empty()) {
        out.reserve(sessions.size());
        for (const auto& s : sessions) out.push_back(&s);
        return out;
    }
    std::string part;
    platform::text::appendCaseFolded(part, query);
    // Every text holding the new part holds the one before; the same part again keeps what it kept.
    const bool again = part == lastPart_;
    const bool narrows = !lastPart_.empty() && part.find(lastPart_) != std::string::npos;
    ++pass_;
    const bool unchanged = generation && generation == placedGeneration_ && sessions.data() == placedList_ &&
                           placed_.size() == sessions.size();
    if (!unchanged) placed_.assign(sessions.size(), nullptr);
    placedGeneration_ = generation;
    placedList_ = sessions.data();
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = sessions[i];
        Record& r = unchanged ? *placed_[i] : records_[s.id];
        placed_[i] = &r;
        const bool fresh = r.seen == pass_ - 1;  // searched by the query before
        r.seen = pass_;
        const bool same = unchanged || !refresh(s, r);
        if (!(same && fresh && again)) r.kept = (!same || !narrows || !fresh || r.kept) && holds(r, part);
        if (r.kept) out.push_back(&s);
    }
    lastPart_ = part;
    // Deleted records' texts go with them.
    if (records_.size() > sessions.size()) std::erase_if(records_, [this](const auto& e) { return e.second.seen != pass_; });
    return out;
}

}  // namespace ondrel
