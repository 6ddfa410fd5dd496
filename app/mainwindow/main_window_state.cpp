#include "app/mainwindow/main_window_state.h"

#include <algorithm>
#include <any>
#include <string_view>
#include <unordered_set>

#include "app/coordinator/app_model.h"
#include "app/records/record_digest.h"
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
        const bool came = restamp();
        if (came || !query.peek().empty() || now < listedFrom_ || now >= listedUntil_) relist();
        shownChanged();
        if (came && searchPrepared_) prepareSearch();
    }));
    // A search looks through the records listed, and those the store is still reading as it lists them (the
    // results are made again as its list changes): a letter never waits for the reading. The older sections
    // show every record: those still being read are waited for.
    watches_.push_back(query.sink([this](const std::string& q) {
        if (!q.empty()) store_->readRestSoon();
        relist(true);
    }));
    // Digests made on the store's thread: the records they describe are searched from now on.
    watches_.push_back(store_->digestsMade.sink([this](const auto&) {
        if (!query.peek().empty()) relist();
    }));
    watches_.push_back(showOlder.sink([this](bool shown) {
        if (shown) store_->finishReading();
    }));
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
    watchDay();
}

void MainWindowState::watchDay() {
    const Date now = records_locale::now();
    if (now < listedFrom_ || now >= listedUntil_) relist();
    const auto untilEnd = std::chrono::duration_cast<platform::runtime::Duration>(listedUntil_ - now);
    dayTimer_ = platform::runtime::Timer::after(std::min<platform::runtime::Duration>(untilEnd, std::chrono::minutes(1)),
                                                [weak = std::weak_ptr<MainWindowState*>(self_)] {
                                                    if (auto self = weak.lock()) (*self)->watchDay();
                                                });
}

void MainWindowState::relist(bool typed) {
    const auto day = records_locale::daySpan(records_locale::now());
    listedFrom_ = day.start;
    listedUntil_ = day.end;
    this->day.setIfChanged(day.start);
    const auto& all = store_->sessions.peek();
    const std::string& q = query.peek();
    const auto groups = q.empty() ? RecordList::groups(all)
                                  : RecordList::groups(search.filter(all, q, storeChanges_, typed ? RecordSearch::kComingLinesATyping : 0));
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

namespace {
uint8_t outlineOf(const Session* s) {
    if (!s) return 0;
    return uint8_t(1 | (s->lines.empty() ? 0 : 2) | (s->sourceFile ? 4 : 0) | (s->sourcePath ? 8 : 0));
}
}  // namespace

const platform::runtime::Published<uint8_t>& MainWindowState::outline(const std::string& id) {
    auto& p = outlines_[id];
    if (!p) p = std::make_unique<Published<uint8_t>>(outlineOf(store_->find(id)));
    return *p;
}

namespace {
std::string titleOf(const Session* s) { return s ? RecordList::rowTitle(*s) : std::string(); }
}  // namespace

std::shared_ptr<const platform::runtime::Published<std::string>> MainWindowState::title(const std::string& id) {
    auto& p = titles_[id];
    if (!p) p = std::make_shared<Published<std::string>>(titleOf(store_->find(id)));
    return p;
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
        std::erase_if(outlines_, [&](const auto& e) { return !listed.contains(e.first); });
        std::erase_if(titles_, [&](const auto& e) {
            if (listed.contains(e.first)) return false;
            e.second->setIfChanged(std::string());
            return true;
        });
        for (auto& [id, p] : stamps_) p->set(store_->revision(id));
        for (auto& [id, p] : outlines_) p->set(outlineOf(store_->find(id)));
        for (auto& [id, p] : titles_) p->setIfChanged(titleOf(store_->find(id)));
        return true;
    }
    for (auto& [id, p] : stamps_) p->setIfChanged(store_->revision(id));
    for (auto& [id, p] : outlines_) p->setIfChanged(outlineOf(store_->find(id)));
    for (auto& [id, p] : titles_) p->setIfChanged(titleOf(store_->find(id)));
    return false;
}

void MainWindowState::prepareSearch() {
    // A step of a few milliseconds: frames and events run between steps.
    constexpr auto step = std::chrono::milliseconds(3);
    searchPrepared_ = search.prepare(store_->sessions.peek(), std::chrono::steady_clock::now() + step, storeChanges_);
    if (searchPrepared_) return;
    platform::runtime::RunLoop::main().post([weak = std::weak_ptr<MainWindowState*>(self_)] {
        if (auto self = weak.lock()) (*self)->prepareSearch();
    });
}

std::optional<std::string> MainWindowState::currentID() const {
    // A selection whose record is gone (removed, or a meeting that failed to start) shows what no selection
    // would, not the empty window beside a list of meetings.
    if (auto s = selection.peek(); s && store_->find(s)) return s;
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
        player.load(record, recording);
    } else {
        player.load(nullptr, std::nullopt);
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


// Whether a text matched in place starts at `begins` in the run of `r`: looked for from where the texts'
// spread puts it, widening in steps that double.
bool RecordSearch::spotted(const RecordDigest& r, uint32_t begins) {
    const auto& spots = r.spots;
    if (spots.empty()) return false;
    const size_t guess = std::min(spots.size() - 1, size_t(uint64_t(begins) * spots.size() / std::max<uint32_t>(r.runLength, 1)));
    size_t low = guess, high = guess + 1;  // [low, high) holds `begins` if any place does
    for (size_t step = 1; low > 0 && spots[low] > begins; step *= 2) low = low > step ? low - step : 0;
    for (size_t step = 1; high < spots.size() && spots[high - 1] < begins; step *= 2) high = std::min(spots.size(), high + step);
    return std::binary_search(spots.begin() + std::ptrdiff_t(low), spots.begin() + std::ptrdiff_t(high), begins);
}

bool RecordSearch::hasBytes(const std::array<uint64_t, 4>& bytes, std::string_view part) {
    for (const char c : part)
        if (!RecordDigest::noted(bytes, uint8_t(c))) return false;
    return true;
}

bool RecordSearch::holds(const Session& s, const RecordDigest& r, std::string_view part, std::string_view held) {
    // A record lacking one of the part's byte pairs holds it nowhere; those of a part it held, it has.
    const size_t within = held.empty() ? std::string_view::npos : part.find(held);
    for (size_t i = 1; i < part.size(); ++i)
        if ((within == std::string_view::npos || i <= within || i >= within + held.size()) &&
            !RecordDigest::noted(r.pairs, RecordDigest::pairBit(uint8_t(part[i - 1]), uint8_t(part[i]))))
            return false;
    // The texts kept folded; a match that runs from one text into the next is none.
    const std::string_view all(r.folded);
    for (size_t at = all.find(part); at != std::string_view::npos; at = all.find(part, at + 1)) {
        const auto copy = std::upper_bound(r.copies.begin(), r.copies.end(), uint32_t(at), [](uint32_t a, const Copy& c) { return a < c.end; });
        if (copy != r.copies.end() && at + part.size() <= copy->end) return true;
    }
    // The others where they are: in one sweep over their run, a match counting when it lies in one of them.
    // A part holds no NUL, so a match never runs from one text into the next.
    if (r.run && part.find('\0') == std::string_view::npos) {
        const std::string_view run(r.run, r.runLength);
        for (size_t at = platform::text::loweredFind(run, part); at != std::string_view::npos;
             at = platform::text::loweredFind(run, part, at + 1)) {
            const size_t nul = run.rfind('\0', at);
            const auto begins = uint32_t(nul == std::string_view::npos ? 0 : nul + 1);
            if (spotted(r, begins)) return true;
        }
        return false;
    }
    auto copy = r.copies.begin();
    auto inPlace = [&](uint32_t text, std::string_view raw) {
        while (copy != r.copies.end() && copy->text < text) ++copy;
        return !(copy != r.copies.end() && copy->text == text) && platform::text::loweredContains(raw, part);
    };
    const LineList::Texts lines = s.lines.texts();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (inPlace(uint32_t(1 + 2 * i), lines.src(i))) return true;
        const auto dst = lines.dst(i);
        if (dst && inPlace(uint32_t(2 + 2 * i), *dst)) return true;
    }
    return false;
}

bool RecordSearch::current(const Session& s, const Record& r) const {
    if (!r.digest) return false;
    // The digest a record was read with goes with its first change in the store: no revision is asked for.
    if (r.digest == s.digest.made) return r.digest->describes(s);
    const auto revision = revision_ ? revision_(s) : std::nullopt;
    return revision && r.revision == revision && r.digest->describes(s);
}

namespace {
// The digest the record was read with, while it holds the record as it is.
std::shared_ptr<const RecordDigest> readWith(const Session& s) {
    const auto& d = s.digest.made;
    return d && d->describes(s) ? d : nullptr;
}
}  // namespace

bool RecordSearch::refresh(const Session& s, Record& r, size_t& lines) {
    if (current(s, r)) return false;
    r.digest = readWith(s);
    r.revision.reset();
    if (!r.digest && (!s.digest.coming || s.lines.size() <= lines)) {
        if (s.digest.coming) lines -= s.lines.size();
        r.digest = RecordDigest::of(s);
        r.revision = revision_ ? revision_(s) : std::nullopt;
    }
    ++folds_;
    return true;
}

void RecordSearch::place(const std::vector<Session>& sessions, uint64_t generation) {
    std::vector<Placed> placed;
    placed.reserve(sessions.size());
    for (const Session& s : sessions) {
        const auto r = records_.find(s.id);
        // One changed after it was looked through: the first query looks each one up.
        if (r == records_.end() || !current(s, r->second)) return;
        placed.push_back({&r->second, r->second.digest->bytes, false});
    }
    placed_ = std::move(placed);
    placedList_ = sessions.data();
    placedGeneration_ = generation;
    placedFolds_ = folds_;
    placedWaiting_ = false;
    // What the last query kept is not known for the records placed: the next one narrows nothing.
    lastPart_.clear();
}

bool RecordSearch::prepare(const std::vector<Session>& sessions, std::chrono::steady_clock::time_point until,
                           std::optional<uint64_t> generation) {
    // About a millisecond of work between looks at the clock.
    constexpr size_t kLinesAtOnce = 2048;
    bool worked = false;
    auto late = [&] { return worked && std::chrono::steady_clock::now() >= until; };
    for (; prepared_ < sessions.size(); ++prepared_) {
        if (late()) return false;
        const Session& s = sessions[prepared_];
        Record& r = records_[s.id];
        if (current(s, r)) continue;
        if (auto d = readWith(s)) {
            r.digest = std::move(d);
            r.revision.reset();
            ++folds_;
            worked = true;
            continue;
        }
        if (s.digest.coming) continue;  // the store's thread makes it
        const auto revision = revision_ ? revision_(s) : std::nullopt;
        // Begun again when the record changed since: its texts may have moved.
        if (!folding_ || folding_->id != s.id || folding_->revision != revision || folding_->lines != s.lines.identity() ||
            folding_->count != s.lines.size()) {
            folding_ = Folding{};
            folding_->id = s.id;
            folding_->revision = revision;
            folding_->lines = s.lines.identity();
            folding_->packed = s.lines.sharedPacked();
            folding_->count = s.lines.size();
            folding_->walk = RecordDigest::begin(s, folding_->record);
        }
        Folding& f = *folding_;
        while (f.walk.next < s.lines.size()) {
            if (late()) return false;
            RecordDigest::fold(s, f.record, f.walk, f.walk.next + kLinesAtOnce);
            worked = true;
        }
        RecordDigest::end(f.record, f.walk);
        // What the last query kept of it stays with it.
        f.record.lines = s.lines.identity();
        f.record.count = s.lines.size();
        r.digest = std::make_shared<const RecordDigest>(std::move(f.record));
        r.revision = revision;
        ++folds_;
        folding_.reset();
        worked = true;
    }
    folding_.reset();
    if (generation) place(sessions, *generation);
    return true;
}

size_t RecordSearch::bytes() const {
    size_t total = 0;
    auto of = [](const RecordDigest& r) { return sizeof(r) + r.folded.capacity() + r.copies.capacity() * sizeof(Copy) + r.spots.capacity() * sizeof(uint32_t); };
    for (const auto& [id, r] : records_) total += id.capacity() + sizeof(r) + (r.digest ? of(*r.digest) : 0);
    if (folding_) total += of(folding_->record);
    return total;
}

std::vector<const Session*> RecordSearch::filter(const std::vector<Session>& sessions, const std::string& query,
                                                 std::optional<uint64_t> generation, size_t comingLines) {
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
                           placed_.size() == sessions.size() && placedFolds_ == folds_ && !placedWaiting_;
    placedGeneration_ = generation;
    placedList_ = sessions.data();
    if (unchanged) {
        // Nothing changed since the last pass: what each record kept, and its bytes, are read from one array,
        // and a record is looked at only when it has the part's bytes.
        for (size_t i = 0; i < sessions.size(); ++i) {
            Placed& p = placed_[i];
            // The records lie far apart in memory: those a few places on are asked for ahead, and the start of
            // their run and texts' places once they have come.
            if (i + 8 < sessions.size()) __builtin_prefetch(placed_[i + 8].record);
            if (i + 4 < sessions.size() && placed_[i + 4].record->digest->run) {
                const RecordDigest& ahead = *placed_[i + 4].record->digest;
                for (uint32_t at = 0; at < std::min<uint32_t>(ahead.runLength, 192); at += 64) __builtin_prefetch(ahead.run + at);
                __builtin_prefetch(ahead.spots.data() + ahead.spots.size() / 2);
            }
            if (!again && (p.kept || !narrows))
                p.kept = hasBytes(p.bytes, part) && holds(sessions[i], *p.record->digest, part, p.kept ? std::string_view(lastPart_) : std::string_view());
            if (p.kept) out.push_back(&sessions[i]);
        }
    } else {
        // The records remember what the last pass kept.
        for (const Placed& p : placed_) {
            p.record->kept = p.kept;
            p.record->seen = pass_ - 1;
        }
        placed_.assign(sessions.size(), {});
        records_.reserve(sessions.size());
        placedWaiting_ = false;
        for (size_t i = 0; i < sessions.size(); ++i) {
            const Session& s = sessions[i];
            Record& r = records_[s.id];
            const bool fresh = r.seen == pass_ - 1;  // searched by the query before
            r.seen = pass_;
            const bool same = !refresh(s, r, comingLines);
            if (!r.digest) {
                r.kept = false;
                placed_[i] = {&r, {}, false};
                placedWaiting_ = true;
                continue;
            }
            if (!(same && fresh && again)) r.kept = (!same || !narrows || !fresh || r.kept) && hasBytes(r.digest->bytes, part) && holds(s, *r.digest, part, {});
            placed_[i] = {&r, r.digest->bytes, r.kept};
            if (r.kept) out.push_back(&s);
        }
        placedFolds_ = folds_;
        // Deleted records' texts go with them.
        if (records_.size() > sessions.size()) std::erase_if(records_, [this](const auto& e) { return e.second.seen != pass_; });
    }
    lastPart_ = part;
    return out;
}

}  // namespace ondrel
