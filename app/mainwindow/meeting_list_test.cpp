#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "app/mainwindow/main_window_test_fixture.h"
#include "app/live/palette.h"
#include "app/live/view_extensions.h"
#include "app/records/record_list.h"
#include "app/records/records_locale.h"
#include "app/records/session_store.h"
#include "platform/storage/files.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel::mainwindow_test {
namespace {

namespace ui = platform::ui;
using ui::Query;
using Status = FileImporter::Status;

class MeetingListTest : public MainWindowTest {
protected:
    MeetingListTest() {
        add(record("today", utc(2026, 12, 16, 2), {line("t1", 1, "Budget review", "预算评审")}));
        add(record("yesterday", utc(2026, 12, 15, 2), {line("y1", 1, "hello there", "你好")}));
        add(record("monday", utc(2026, 12, 14, 2), {line("m1", 1, "plain words", "只有译文里有 Kubernetes")}));
        add(record("nov", utc(2026, 11, 20, 2), {line("n1", 1, "budget again", "又是预算")}));
        add(record("lastyear", utc(2025, 10, 5, 2), {line("o1", 1, "old budget talk")}));
    }
    static std::vector<std::string> ids(const std::vector<const Session*>& list) {
        std::vector<std::string> out;
        for (const Session* s : list) out.push_back(s->id);
        return out;
    }
    std::vector<std::string> allHeaders() {
        return {"今天", "昨天", "本周", records_locale::dateText(utc(2026, 11, 20, 2), "MMMM"),
                records_locale::dateText(utc(2025, 10, 5, 2), "yMMMM")};
    }
    std::vector<std::string> shownHeaders() {
        std::vector<std::string> out;
        for (const auto& h : allHeaders())
            if (host->find(Query::id("header." + h))) out.push_back(h);
        return out;
    }
    std::vector<std::string> shownRows() {
        std::vector<std::string> out;
        for (const auto& s : store().sessions.peek())
            if (host->find(Query::id("row." + s.id))) out.push_back(s.id);
        return out;
    }
    std::string foldLabel() {
        auto fold = host->find(Query::id("fold"));
        return fold ? fold->text() : "";
    }
    std::vector<std::string> menu(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& item : view().rowMenu(*store().session(id)))
            out.push_back(item.title + (item.isEnabled() ? "" : " (disabled)"));
        return out;
    }
};

TEST_F(MeetingListTest, FilterMatchesTitlesSourcesAndTranslationsAsTyped) {
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"", {"today", "yesterday", "monday", "nov", "lastyear"}},
        {"kubernetes", {"monday"}},  // in a translation only, in other letter case
        {"BUDGET", {"today", "nov", "lastyear"}},
        {"review", {"today"}},
        {"review ", {}},  // the blank is not trimmed
        {"会议 ", {"today", "yesterday", "monday", "nov", "lastyear"}},  // the automatic titles
        {"nothing like it", {}},
    };
    RecordSearch kept;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.query + (pass ? " (texts folded before)" : ""));
            EXPECT_EQ(ids(MainWindowState::filter(store().sessions.peek(), c.query)), c.ids);
            EXPECT_EQ(ids(kept.filter(store().sessions.peek(), c.query)), c.ids);
        }
}

// The search keeps each record's folded texts between keystrokes: a record changed since is searched as it
// is now, never as it was folded.
TEST_F(MeetingListTest, AKeptSearchFindsChangedRecordsAsTheyAreNow) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Session>&)> change;
        std::vector<std::string> alpha, beta;  // what "ALPHA" and "beta" find after the change
    };
    const Case cases[] = {
        {"unchanged", [](auto&) {}, {"a"}, {"b"}},
        {"source rewritten", [](auto& v) { v[0].lines[0].src = "beta now"; }, {}, {"a", "b"}},
        {"translation added", [](auto& v) { v[1].lines[0].dst = "and alpha"; }, {"a", "b"}, {"b"}},
        {"translation removed", [](auto& v) { v[0].lines[1].dst.reset(); }, {"a"}, {"b"}},
        {"line appended", [](auto& v) { v[1].lines.push_back(line("b3", 3, "Alpha too")); }, {"a", "b"}, {"b"}},
        {"lines cut", [](auto& v) { v[0].lines.resize(1); }, {"a"}, {"b"}},
        {"renamed", [](auto& v) { v[1].title = "Alpha meeting"; v[1].renamed = true; }, {"a", "b"}, {"b"}},
        {"removed, and another under its id", [](auto& v) { v[0] = record("a", utc(2026, 12, 16, 2), {line("x", 1, "nothing")}); }, {}, {"b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Session> records{record("a", utc(2026, 12, 16, 3), {line("a1", 1, "alpha one"), line("a2", 2, "two", "二 gamma")}),
                                     record("b", utc(2026, 12, 16, 2), {line("b1", 1, "Beta", "贝塔")})};
        RecordSearch search;
        ASSERT_EQ(ids(search.filter(records, "ALPHA")), std::vector<std::string>{"a"});
        ASSERT_EQ(ids(search.filter(records, "gamma")), std::vector<std::string>{"a"});
        ASSERT_EQ(ids(search.filter(records, "beta")), std::vector<std::string>{"b"});
        c.change(records);
        EXPECT_EQ(ids(search.filter(records, "ALPHA")), c.alpha);
        EXPECT_EQ(ids(search.filter(records, "beta")), c.beta);
        EXPECT_EQ(ids(search.filter(records, "ALPHA")), ids(MainWindowState::filter(records, "ALPHA")));
        EXPECT_EQ(ids(search.filter(records, "gamma")), ids(MainWindowState::filter(records, "gamma")));
    }
}

// Records read from their files keep their lines' texts one after another in one buffer, which the search
// sweeps at once: it finds what a search that folds afresh finds, and nothing in the lines' ids or running
// from one text into the next, also once records change.
TEST_F(MeetingListTest, RecordsReadFromTheirFilesFindWhatAFreshSearchFinds) {
    const std::vector<Session> made{
        record("a", utc(2026, 12, 16, 3), {line("firstalpha", 1, "first Alpha", "第一"), line("l2", 2, "Straße talk", "预算 review"), line("l3", 3, "tail")}),
        record("b", utc(2026, 12, 16, 2), {line("b1", 1, "the end", "Beginning"), line("b2", 2, std::string("nul\0inside", 11))}),
        record("c", utc(2026, 12, 16, 1), {line("c1", 1, "İstanbul trip"), line("c2", 2, "", "only translation BUDGET")}),
    };
    std::vector<Session> records;
    for (const auto& s : made) records.push_back(*decodeSession(*encodeSession(s)));
    ASSERT_EQ(records[1].lines[1].src.size(), 11u);
    std::map<std::string, uint64_t> revisions;
    RecordSearch search([&](const Session& s) { return std::optional<uint64_t>(revisions[s.id]); });
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"alpha", {"a"}}, {"firstalpha", {}}, {"alpha第一", {}}, {"endbeginning", {}}, {"l2", {}}, {"STRASSE", {"a"}},
        {"预算 R", {"a"}}, {"inside", {"b"}}, {"budget", {"c"}}, {"ta", {"a", "c"}}, {"e", {"a", "b", "c"}},
    };
    auto check = [&](const char* when) {
        for (const auto& [query, found] : expected) {
            SCOPED_TRACE(std::string(when) + ": " + query);
            const auto fresh = ids(MainWindowState::filter(records, query));
            EXPECT_EQ(ids(search.filter(records, query)), fresh);
            if (std::string(when) == "as read") {
                EXPECT_EQ(fresh, found);
            }
        }
    };
    check("as read");
    check("as read");
    records[0].lines[0].src = "changed words";
    revisions["a"]++;
    check("a source rewritten");
    records[1] = *decodeSession(*encodeSession(record("b", utc(2026, 12, 16, 2), {line("b9", 1, "alpha review")})));
    check("a record read again under the same revision");
}

// A long record is looked through ahead in pieces, with frames between them: one that changes, is replaced
// or is searched before its last piece is searched as it is at the end, as a search that folds afresh does.
TEST_F(MeetingListTest, ALongRecordLookedThroughInPiecesIsSearchedAsItIsAtTheEnd) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Session>&, std::map<std::string, uint64_t>&)> change;
        bool searchedBetween;
    };
    auto reread = [](const Session& s) { return *decodeSession(*encodeSession(s)); };
    const Case cases[] = {
        {"unchanged", [](auto&, auto&) {}, false},
        {"searched between pieces", [](auto&, auto&) {}, true},
        {"a looked-through line rewritten", [](auto& v, auto& r) { v[0].lines[1].src = "omega Straße"; r["long"]++; }, false},
        {"a line appended", [](auto& v, auto&) { v[0].lines.push_back(line("tail", 9e3, "ZETA end")); }, false},
        {"read again under the same revision", [&](auto& v, auto&) {
             Session again = v[0];
             again.lines[0].src = "omega again";
             v[0] = reread(again);
         }, false},
        {"rewritten after a search between pieces", [](auto& v, auto& r) { v[0].lines[1].src = "omega"; r["long"]++; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptLine> lines;
        for (int i = 0; i < 5000; ++i)
            lines.push_back(line("l" + std::to_string(i), i, i % 7 ? "alpha words " + std::to_string(i) : "Straße " + std::to_string(i),
                                 i % 3 ? std::optional<std::string>("译文 beta") : std::nullopt));
        std::vector<Session> records{reread(record("long", utc(2026, 12, 16, 3), std::move(lines))),
                                     reread(record("short", utc(2026, 12, 16, 2), {line("s1", 1, "alpha short")}))};
        std::map<std::string, uint64_t> revisions;
        RecordSearch search([&](const Session& s) { return std::optional<uint64_t>(revisions[s.id]); });
        ASSERT_FALSE(search.prepare(records, {})) << "the long record in one piece";
        if (c.searchedBetween) {
            EXPECT_EQ(ids(search.filter(records, "alpha")), (std::vector<std::string>{"long", "short"}));
        }
        c.change(records, revisions);
        while (!search.prepare(records, std::chrono::steady_clock::now() + std::chrono::seconds(1))) {}
        for (const char* query : {"alpha", "omega", "straße", "STRASSE 0", "zeta", "words 1", "译文 b", "again", "short"})
            EXPECT_EQ(ids(search.filter(records, query)), ids(MainWindowState::filter(records, query))) << query;
    }
}

// Once through every record, the search places them for the first query over the same generation, which then
// looks none of them up: a record changed after it was looked through, or since the last query, is searched as
// it is now.
TEST_F(MeetingListTest, RecordsPlacedAheadAreSearchedAsTheyAreNow) {
    struct Case {
        const char* name;
        const char* before;  // the query before the change, if any
        std::function<void(std::vector<Session>&, std::map<std::string, uint64_t>&)> change;
    };
    const Case cases[] = {
        {"unchanged", nullptr, [](auto&, auto&) {}},
        {"changed after it was looked through", nullptr, [](auto& v, auto& r) { v[0].lines[0].src = "budget plans"; r["a"]++; }},
        {"changed after a query that kept nothing", "bu", [](auto& v, auto& r) { v[0].lines[0].src = "budget plans"; r["a"]++; }},
        {"kept by the query before, changed away", "bu", [](auto& v, auto& r) { v[2].lines[0].src = "gone"; r["c"]++; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptLine> lines;
        for (int i = 0; i < 3000; ++i) lines.push_back(line("b" + std::to_string(i), i, "long talk " + std::to_string(i)));
        std::vector<Session> records{record("a", utc(2026, 12, 16, 3), {line("a1", 1, "nothing yet")}),
                                     record("b", utc(2026, 12, 16, 2), std::move(lines)),
                                     record("c", utc(2026, 12, 16, 1), {line("c1", 1, "Budget talk")})};
        std::map<std::string, uint64_t> revisions;
        RecordSearch search([&](const Session& s) { return std::optional<uint64_t>(revisions[s.id]); });
        uint64_t generation = 0;
        if (c.before) EXPECT_EQ(ids(search.filter(records, c.before, generation)), std::vector<std::string>{"c"});
        else ASSERT_FALSE(search.prepare(records, {}, generation)) << "a and the first piece of b";
        c.change(records, revisions);
        ++generation;
        while (!search.prepare(records, std::chrono::steady_clock::now() + std::chrono::seconds(1), generation)) {}
        for (const char* query : {"bud", "budget", "talk", "long talk 29", "bu", "b"})
            EXPECT_EQ(ids(search.filter(records, query, generation)), ids(MainWindowState::filter(records, query))) << query;
    }
}

// The window's search folds every record ahead, on the loop, as the window is made, or takes what the store's
// reading made of the records read from their files; each change made through the store afterwards is searched
// as the record is now: it finds what a search that folds afresh finds.
TEST_F(MeetingListTest, TheWindowsSearchFoldedAheadFollowsEveryChangeOfTheStore) {
    struct Case {
        const char* name;
        std::function<void(SessionStore&)> change;
    };
    const Case cases[] = {
        {"live line appended", [](SessionStore& s) { s.begin(); s.append(line("l1", 1, "Quarterly alpha")); }},
        {"renamed", [](SessionStore& s) { s.rename("yesterday", "Alpha sync"); }},
        {"source rewritten", [](SessionStore& s) { s.setSource("monday", "m1", "alpha words"); }},
        {"source rewritten with letters that fold", [](SessionStore& s) { s.setSource("today", "t1", "Straße ALPHA budget"); }},
        {"folding letters rewritten away", [](SessionStore& s) {
             s.setSource("today", "t1", "Straße budget");
             s.setSource("today", "t1", "strasse plain");
         }},
        {"translation rewritten", [](SessionStore& s) { s.setTranslation("today", "t1", "预算 gone"); }},
        {"removed", [](SessionStore& s) { s.remove("nov"); }},
        {"imported line", [this](SessionStore& s) {
             const Session imported = s.beginImport(sourceFile("talk.m4a"), utc(2026, 12, 16, 1), 60);
             s.append(line("i1", 1, "an ALPHA budget"), imported.id);
         }},
        {"records replaced under the same ids", [](SessionStore& s) {
             auto list = s.sessions.peek();
             for (auto& r : list) r.lines = {line("z", 1, "budget alpha")};
             s.sessions.set(std::move(list));
         }},
    };
    for (const bool read : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (read ? ", records read from their files" : ""));
        if (read) {
            // The files as the records are (a case before removed one).
            for (const auto& r : store().sessions.peek()) store().saveNow(r.id);
            std::vector<Session> list;
            SessionStore::startReading(store().root());
            SessionStore loaded(store().root());
            loaded.finishReading();
            loaded.awaitDigests();
            runUntilIdle();
            loaded.sessions.modify([&](std::vector<Session>& v) { list = std::move(v); });
            for (const auto& r : list) ASSERT_TRUE(r.digest.made) << r.id;
            store().sessions.set(std::move(list));
        }
        state.reset();
        auto window = windowState();
        runUntilIdle();
        ASSERT_GT(window->search.bytes(), 0u) << "folded before any query";
        const auto before = store().sessions.peek();
        ASSERT_EQ(ids(window->search.filter(store().sessions.peek(), "budget")), (std::vector<std::string>{"today", "nov", "lastyear"}));
        // The list shown follows each query typed after the change, and the change made with a query set.
        window->query.set("budget");
        c.change(store());
        // Typed on, shortened, edited in the middle.
        for (const char* query : {"alpha", "budget", "budget", "bu", "bud", "budgt", "budget", "STRASSE", "straße", "预算", ""}) {
            window->query.set(query);
            std::vector<std::string> listed;
            for (const auto& section : window->listing.peek().sections)
                for (const auto& row : section.rows) listed.push_back(row.id);
            // Copies: what the reading made of a record holds no copy of it, so they are folded afresh.
            const std::vector<Session> copies = store().sessions.peek();
            const auto fresh = ids(MainWindowState::filter(copies, query));
            EXPECT_EQ(listed, fresh) << query;
            EXPECT_EQ(ids(window->search.filter(store().sessions.peek(), query)), fresh) << query;
        }
        // The next case starts from the same records.
        window->query.set("");
        if (auto live = store().liveID.peek()) store().end(std::nullopt, false);
        store().sessions.set(before);
    }
}

TEST_F(MeetingListTest, TheListFollowsAnEditedRecordWhileAQueryIsSet) {
    windowState()->query.set("kubernetes");
    show();
    EXPECT_EQ(shownRows(), std::vector<std::string>{"monday"});
    store().setTranslation("today", "t1", "Kubernetes 预算");
    render();
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"today", "monday"}));
}

// A change of one record builds again only what shows it: its row and, when it is the one shown, what its
// page's scroll view holds;
// the other rows and the bar below the page keep what they built, and the changed parts show the change.
TEST_F(MeetingListTest, AChangedRecordBuildsOnlyItsOwnRowAndPage) {
    struct Case {
        const char* name;
        std::function<void(SessionStore&)> change;
        std::string row;   // the row built again
        std::string text;  // which it (and the page when it is the live record's) shows afterwards
    };
    const Case cases[] = {
        {"line added to the live record", [](SessionStore& s) { s.append(line("l2", 2, "second live words")); }, "live", "second live words"},
        {"the live record renamed", [](SessionStore& s) { s.rename(*s.liveID.peek(), "Standup"); }, "live", "Standup"},
        {"another record renamed", [](SessionStore& s) { s.rename("today", "Planning"); }, "today", "Planning"},
        {"another record's line translated anew", [](SessionStore& s) { s.setTranslation("today", "t1", "路线图"); }, "today", "路线图"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        state.reset();
        if (store().liveID.peek()) store().end(std::nullopt, false);
        const std::string live = store().begin().id;
        store().append(line("l1", 1, "live words"));
        MainWindowHosts hosts;
        hosts.liveBar = [] { return ui::Text("live bar"); };
        show(hosts);
        const std::string changed = c.row == "live" ? live : c.row;
        auto nodeOf = [&](const std::string& id) { return &host->get(Query::id("row." + id)).get(Query::id("rowTitle")).node(); };
        std::map<std::string, const ui::Node*> rows;
        for (const std::string& id : {live, std::string("today")}) rows[id] = nodeOf(id);
        const ui::Node* bar = &host->get(Query::id("liveBar")).node();
        const ui::Node* page = &host->get(Query::id("transcript." + live)).node();
        const ui::Node* header = &host->get(Query::id("transcript." + live)).get(Query::id(PinnedHeader::top)).node();
        c.change(store());
        render();
        for (const auto& [id, node] : rows)
            if (id == changed) EXPECT_NE(nodeOf(id), node) << id;
            else EXPECT_EQ(nodeOf(id), node) << id << " was built again";
        EXPECT_EQ(&host->get(Query::id("liveBar")).node(), bar) << "the bar below the page was built again";
        const auto shownPage = host->get(Query::id("transcript." + live));
        // The scroll view around the lines stays; what it holds follows its record.
        EXPECT_EQ(&shownPage.node(), page) << "the live record's page around its lines was built again";
        if (changed == live) EXPECT_NE(&shownPage.get(Query::id(PinnedHeader::top)).node(), header);
        else EXPECT_EQ(&shownPage.get(Query::id(PinnedHeader::top)).node(), header) << "the page of the live record was built again";
        EXPECT_FALSE(host->get(Query::id("row." + changed)).findAll(Query::containing(c.text)).empty()) << c.text;
        if (std::string(c.name).find("line added") != std::string::npos) {
            EXPECT_FALSE(shownPage.findAll(Query::containing(c.text)).empty()) << c.text;
        }
    }
}

// Past the lines its preview shows, a line added leaves the live record's row as it was; what the row shows
// of the record still reaches it.
TEST_F(MeetingListTest, ALiveRowPastItsPreviewIsKeptAndFollowsWhatItShows) {
    const std::string live = store().begin().id;
    for (int i = 1; i <= 6; ++i) store().append(line("l" + std::to_string(i), i, "live words number " + std::to_string(i)));
    show();
    auto row = [&] { return host->get(Query::id("row." + live)); };
    const ui::Node* title = &row().get(Query::id("rowTitle")).node();
    store().append(line("l7", 7, "live words number 7"));
    render();
    EXPECT_EQ(&row().get(Query::id("rowTitle")).node(), title) << "the row was built again";
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* text;
    };
    const Case cases[] = {
        {"a shown line said anew", [&] { store().setSource(live, "l2", "words said anew"); }, "words said anew"},
        {"renamed", [&] { store().rename(live, "Standup"); }, "Standup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        render();
        EXPECT_FALSE(row().findAll(Query::containing(c.text)).empty());
    }
}

// The sections are kept while records change in place, but a change on another day makes them again: a
// meeting that runs past midnight moves with today's records under "yesterday".
TEST_F(MeetingListTest, SectionsFollowTheDayAsALiveRecordGrows) {
    store().begin();
    store().append(line("l1", 1, "before midnight"));
    windowState()->showOlder.set(true);
    show();
    EXPECT_EQ(shownHeaders().front(), "今天");
    store().append(line("l2", 2, "still today"));
    render();
    EXPECT_EQ(shownHeaders().front(), "今天");
    clock().setDate(kNow + std::chrono::hours(24));
    store().append(line("l3", 3, "after midnight"));
    render();
    EXPECT_EQ(shownHeaders().front(), "昨天");
}

// The day turns with no change of the store: the sections and the rows' times follow it.
TEST_F(MeetingListTest, SectionsAndRowTimesFollowTheDayWithoutAChangeOfTheStore) {
    windowState()->showOlder.set(true);
    show();
    auto meta = [this] { return host->get(Query::id("row.yesterday")).get(Query::id("rowMeta")).text(); };
    EXPECT_EQ(shownHeaders().front(), "今天");
    const std::string before = meta();
    // Wednesday noon to Thursday just past midnight: yesterday's record is now one of this week's.
    advance(std::chrono::hours(12) + std::chrono::minutes(1));
    render();
    EXPECT_EQ(shownHeaders().front(), "昨天");
    EXPECT_EQ(meta(), RecordList::rowTime(*store().session("yesterday")) + " · 30 分钟");
    EXPECT_NE(meta(), before);
}

// A selection whose record is gone shows and highlights the newest record, as no selection would, not the
// empty window beside a list of meetings.
TEST_F(MeetingListTest, ASelectionWhoseRecordIsGoneShowsTheNewest) {
    const std::function<void(SessionStore&)> gone[] = {
        [](SessionStore& s) { s.remove("monday"); },
        [this](SessionStore& s) {
            // A meeting that ends before it heard anything: its record goes with it.
            windowState()->selection.set(s.begin().id);
            render();
            s.end(std::nullopt, false);
        },
    };
    for (const auto& removal : gone) {
        windowState()->selection.set("monday");
        show();
        removal(store());
        render();
        EXPECT_FALSE(host->find(Query::id("welcome")));
        EXPECT_TRUE(host->find(Query::id("transcript.today")));
        EXPECT_TRUE(host->get(Query::id("row.today")).hasTrait(ui::Trait::isSelected));
    }
}

TEST_F(MeetingListTest, SectionsAndFoldByQueryOlderAndSelection) {
    const auto all = allHeaders();
    struct Case {
        const char* name;
        std::string query;
        bool older;
        std::optional<std::string> select;
        std::vector<std::string> headers;
        std::string fold;
        bool olderAfter;
    };
    const Case cases[] = {
        {"folded", "", false, std::nullopt, {"今天"}, "更早的会议", false},
        {"unfolded", "", true, std::nullopt, all, "收起更早的会议", true},
        {"first section picked", "", false, "today", {"今天"}, "更早的会议", false},
        {"older picked unfolds", "", false, "nov", all, "收起更早的会议", true},
        {"search shows every match", "budget", false, std::nullopt, {"今天", all[3], all[4]}, "", false},
        {"search keeps older as it was", "budget", true, std::nullopt, {"今天", all[3], all[4]}, "", true},
        {"picked while hidden by the query", "hello", false, "nov", {"昨天"}, "", true},
        {"picked during a search, later section", "budget", false, "lastyear", {"今天", all[3], all[4]}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        state.reset();
        windowState()->query.set(c.query);
        state->showOlder.set(c.older);
        show();
        if (c.select) state->selection.set(*c.select);
        render();
        EXPECT_EQ(shownHeaders(), c.headers);
        EXPECT_EQ(foldLabel(), c.fold);
        EXPECT_EQ(state->showOlder.peek(), c.olderAfter);
    }
}

TEST_F(MeetingListTest, FoldTogglesAndClearingTheQueryFoldsAgain) {
    show();
    EXPECT_EQ(shownRows(), std::vector<std::string>{"today"});
    EXPECT_FALSE(host->get(Query::id("foldChevron")).rotation());
    host->get(Query::id("fold")).tap();
    render();
    EXPECT_EQ(shownRows().size(), 5u);
    EXPECT_EQ(host->get(Query::id("foldChevron")).rotation(), -90);
    host->get(Query::id("fold")).tap();
    state->query.set("budget");
    render();
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"today", "nov", "lastyear"}));
    state->query.set("");
    render();
    EXPECT_EQ(shownRows(), std::vector<std::string>{"today"});
}

// Each letter typed shows what the query finds; a letter that leaves the matches as they were keeps the rows
// it built, and one that changes only the query's own text (no match, or every record matching) shows it.
TEST_F(MeetingListTest, EachLetterShowsItsMatchesAndKeepsTheRowsThatStay) {
    struct Case {
        std::string query;
        std::vector<std::string> rows;
        bool kept;  // the rows shown before are the nodes they were
        std::string noMatch;
    };
    const Case cases[] = {
        {"", {"today"}, false, ""},
        {"会议 ", {"today", "yesterday", "monday", "nov", "lastyear"}, false, ""},  // every record, none folded
        {"b", {"today", "monday", "nov", "lastyear"}, false, ""},  // "Kubernetes"
        {"bu", {"today", "nov", "lastyear"}, false, ""},
        {"bud", {"today", "nov", "lastyear"}, true, ""},
        {"budget", {"today", "nov", "lastyear"}, true, ""},
        {"budget a", {"nov"}, false, ""},
        {"budget az", {}, false, "没有找到“budget az”"},
        {"budget azz", {}, false, "没有找到“budget azz”"},
        {"budget", {"today", "nov", "lastyear"}, false, ""},
        {"", {"today"}, false, ""},
    };
    show();
    std::map<std::string, const ui::Node*> before;
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.query + "\"");
        state->query.set(c.query);
        render();
        EXPECT_EQ(shownRows(), c.rows);
        const auto noMatch = host->find(Query::id("noMatch"));
        EXPECT_EQ(noMatch ? noMatch->text() : "", c.noMatch);
        EXPECT_EQ(static_cast<bool>(host->find(Query::id("fold"))), c.query.empty());
        std::map<std::string, const ui::Node*> now;
        for (const auto& id : c.rows) now[id] = &host->get(Query::id("row." + id)).get(Query::id("rowTitle")).node();
        if (c.kept) {
            EXPECT_EQ(now, before);
        }
        before = now;
    }
}

TEST_F(MeetingListTest, EmptyStoreAndNoMatch) {
    show();
    state->query.set("zzz");
    render();
    EXPECT_EQ(host->get(Query::id("noMatch")).text(), "没有找到“zzz”");
    EXPECT_TRUE(shownHeaders().empty());
    EXPECT_FALSE(host->find(Query::id("fold")));
    for (const auto& s : std::vector<Session>(store().sessions.peek())) store().remove(s.id);
    state->query.set("");
    render();
    EXPECT_EQ(host->get(Query::id("noMeetings")).text(), "还没有会议");
    EXPECT_FALSE(host->find(Query::id("noMatch")));
    EXPECT_FALSE(host->find(Query::id("fold")));
}

TEST_F(MeetingListTest, TheNewestIsHighlightedUntilARowIsPicked) {
    show();
    host->get(Query::id("fold")).tap();
    render();
    EXPECT_TRUE(host->get(Query::id("row.today")).hasTrait(ui::Trait::isSelected));
    host->get(Query::id("row.yesterday")).tap();
    render();
    EXPECT_EQ(state->selection.peek(), "yesterday");
    EXPECT_FALSE(host->get(Query::id("row.today")).hasTrait(ui::Trait::isSelected));
    EXPECT_TRUE(host->get(Query::id("row.yesterday")).hasTrait(ui::Trait::isSelected));
}

TEST_F(MeetingListTest, RowTagTexts) {
    struct Case {
        Status status;
        FileImporter::Phase phase;
        double progress;
        const char* text;
    };
    const Case cases[] = {
        {Status::queued(2), FileImporter::Phase::transcribing, 0.5, "排队中"},
        {Status::unfinished(), FileImporter::Phase::translating, 0, "没转完"},
        {Status::running(), FileImporter::Phase::preparing, 0.9, "准备中"},
        {Status::running(), FileImporter::Phase::transcribing, 0.425, "转写中 42%"},
        {Status::running(), FileImporter::Phase::transcribing, 0.999, "转写中 99%"},
        {Status::running(), FileImporter::Phase::translating, 0.1, "翻译中"},
    };
    for (const auto& c : cases) EXPECT_EQ(MainWindowView::rowTag(c.status, c.phase, c.progress), c.text);
}

// An import whose run ends without finishing its record changes the importer, not the record: its row's tag
// and its page follow the importer all the same, as a window made afresh shows them.
TEST_F(MeetingListTest, AnEndedImportsRowAndPageFollowTheImporter) {
    Session imported = record("imported", utc(2026, 12, 16, 3));
    imported.sourceFile = "talk.m4a";
    imported.sourcePath = sourceFile("talk.m4a");
    add(imported);
    windowState()->selection.set("imported");
    show();
    model->importer().retry("imported", std::nullopt);
    host->render();
    EXPECT_EQ(host->get(Query::id("row.imported")).get(Query::id("rowTag")).text(), "准备中");
    EXPECT_EQ(host->get(Query::id("emptyState")).text(), "转出的文字会陆续出现在这里");
    ASSERT_TRUE(testing::runUntil([&] { return !model->importer().busy(); }));
    render();
    const std::string tag = host->get(Query::id("row.imported")).get(Query::id("rowTag")).text();
    const std::string page = host->get(Query::id("emptyState")).text();
    EXPECT_EQ(tag, "没转完");
    EXPECT_NE(page, "转出的文字会陆续出现在这里");
    host.reset();
    state.reset();
    windowState()->selection.set("imported");
    show();
    EXPECT_EQ(host->get(Query::id("row.imported")).get(Query::id("rowTag")).text(), tag);
    EXPECT_EQ(host->get(Query::id("emptyState")).text(), page);
}

TEST_F(MeetingListTest, RowMarksOfLiveImportedAndRecordingOnlyRecords) {
    Session imported = record("imported", utc(2026, 12, 16, 3));
    imported.sourceFile = "call.m4a";
    imported.sourcePath = sourceFile("call.m4a");
    imported.importing = true;
    add(imported);
    Session audioOnly = record("audioOnly", utc(2026, 12, 16, 2, 30));
    audioOnly.sourcePath = sourceFile("audio-only.m4a");
    add(audioOnly);
    const auto live = store().begin();
    store().append(line("l1", 1, "live words"));
    show();
    EXPECT_TRUE(host->get(Query::id("row." + live.id)).find(Query::id("liveDot")));
    EXPECT_EQ(host->get(Query::id("row." + live.id)).get(Query::id("rowMeta")).text(), "正在记录");
    EXPECT_EQ(host->get(Query::id("row." + live.id)).get(Query::id("rowMeta")).foreground(), Palette::accentInk);
    EXPECT_EQ(host->get(Query::id("row." + live.id)).tooltip(), "正在记录");
    auto importedRow = host->get(Query::id("row.imported"));
    EXPECT_TRUE(importedRow.find(Query::id("docMark")));
    EXPECT_FALSE(importedRow.find(Query::id("audioMark")));
    EXPECT_EQ(importedRow.get(Query::id("rowTag")).text(), "没转完");
    auto audioRow = host->get(Query::id("row.audioOnly"));
    EXPECT_EQ(audioRow.get(Query::id("audioMark")).tooltip(), "只有录音");
    EXPECT_FALSE(audioRow.find(Query::id("rowTag")));
    EXPECT_EQ(host->get(Query::id("row.today")).tooltip(), RecordList::when(*store().session("today")) + " · 30 分钟");
}

TEST_F(MeetingListTest, ContextMenusByRecord) {
    const std::string file = sourceFile("talk.m4a");
    Session importedWithFile = record("withFile", utc(2026, 12, 16, 3), {line("a", 1, "x")});
    importedWithFile.sourceFile = "talk.m4a";
    importedWithFile.sourcePath = file;
    add(importedWithFile);
    Session importedGone = importedWithFile;
    importedGone.id = "gone";
    importedGone.sourcePath = (dirs.tmp() / "vanished.m4a").string();
    add(importedGone);
    Session audioOnly = record("audioOnly", utc(2026, 12, 16, 2, 30));
    audioOnly.sourcePath = sourceFile("rec.m4a");
    add(audioOnly);
    Session renamed = record("renamed", utc(2026, 12, 16, 2, 20), {line("r", 1, "y")});
    renamed.title = "Weekly";
    renamed.renamed = true;
    renamed.notes = MeetingNotes{};
    renamed.notes->title = "周会";
    add(renamed);
    Session renamedNoNotesTitle = renamed;
    renamedNoNotesTitle.id = "renamedPlain";
    renamedNoNotesTitle.notes->title = std::nullopt;
    add(renamedNoNotesTitle);
    Session leftImporting = importedWithFile;
    leftImporting.id = "leftImporting";
    leftImporting.importing = true;
    add(leftImporting);
    const auto live = store().begin();

    struct Case {
        std::string id;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {live.id, {"在文件管理器中显示", "删除 (disabled)"}},
        {"withFile", {"显示原文件", "在文件管理器中显示", "重新转写", "删除"}},
        {"gone", {"在文件管理器中显示", "删除"}},
        {"audioOnly", {"显示原文件", "在文件管理器中显示", "重新转写", "删除"}},
        {"renamed", {"在文件管理器中显示", "恢复自动标题", "删除"}},
        {"renamedPlain", {"在文件管理器中显示", "删除"}},
        {"leftImporting", {"显示原文件", "在文件管理器中显示", "重新转写", "删除"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(menu(c.id), c.items);
    }

    // The file is looked for as the menu opens: one removed after the row was drawn is not offered.
    show();
    host->get(Query::id("fold")).tap();
    render();
    std::filesystem::remove(file);
    ASSERT_TRUE(host->get(Query::id("row.withFile")).rightClick());
    ASSERT_TRUE(host->openMenu());
    EXPECT_FALSE(host->openMenu()->find("显示原文件")->isEnabled());
    EXPECT_FALSE(host->openMenu()->find("重新转写")->isEnabled());
    ASSERT_TRUE(host->chooseMenuItem("在文件管理器中显示"));
    EXPECT_EQ(revealed, std::vector<std::string>{(store().root() / "withFile" / "").string()});
}

TEST_F(MeetingListTest, MenuActionsRestoreTitleAndDelete) {
    Session renamed = record("renamed", utc(2026, 12, 16, 3), {line("r", 1, "y")});
    renamed.title = "Weekly";
    renamed.renamed = true;
    renamed.notes = MeetingNotes{};
    renamed.notes->title = "周会";
    add(renamed);
    auto items = view().rowMenu(*store().session("renamed"));
    for (auto& i : items)
        if (i.title == "恢复自动标题") i.action();
    EXPECT_EQ(store().session("renamed")->renamed, false);
    EXPECT_EQ(store().session("renamed")->displayTitle(), "12月16日 周会");
    for (auto& i : view().rowMenu(*store().session("renamed")))
        if (i.title == "删除") i.action();
    EXPECT_FALSE(store().session("renamed"));
    EXPECT_FALSE(std::filesystem::exists(store().root() / "renamed"));
}

TEST_F(MeetingListTest, RetranscribingAsksFirstAndCancelKeepsEveryLine) {
    Session imported = record("imported", utc(2026, 12, 16, 3), {line("a", 1, "first"), line("b", 2, "second")});
    imported.sourceFile = "talk.m4a";
    imported.sourcePath = sourceFile("talk.m4a");
    add(imported);
    ui->alertResponses = {1};  // 取消
    view().retranscribe("imported");
    ASSERT_EQ(ui->alerts.size(), 1u);
    const auto& alert = ui->alerts[0];
    EXPECT_EQ(alert.messageText, "重新转写这场会议？");
    EXPECT_EQ(alert.informativeText, "现有的文字记录会被新转出的文字替换。");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"重新转写", "取消"}));
    EXPECT_EQ(alert.destructiveButton, 0);
    EXPECT_EQ(alert.returnButton, 1);
    runUntilIdle();
    EXPECT_EQ(store().session("imported")->lines.size(), 2u);
    EXPECT_FALSE(model->importer().status(*store().session("imported")));

    // Chosen after the file went away: nothing is asked and nothing is emptied.
    std::filesystem::remove(*imported.sourcePath);
    ui->alerts.clear();
    view().retranscribe("imported");
    EXPECT_TRUE(ui->alerts.empty());
    EXPECT_EQ(store().session("imported")->lines.size(), 2u);
}

TEST_F(MeetingListTest, RetranscribingARecordingOnlyRecordAsksNothing) {
    Session audioOnly = record("audioOnly", utc(2026, 12, 16, 3));
    audioOnly.sourcePath = sourceFile("rec.m4a");
    add(audioOnly);
    view().retranscribe("audioOnly");
    EXPECT_TRUE(ui->alerts.empty());
    EXPECT_TRUE(model->importer().status(*store().session("audioOnly")));
    model->importer().cancelAll();
    runUntilIdle();
}

TEST_F(MeetingListTest, ConfirmedRetranscribeRestartsTheImport) {
    Session imported = record("imported", utc(2026, 12, 16, 3), {line("a", 1, "first")});
    imported.sourceFile = "talk.m4a";
    imported.sourcePath = sourceFile("talk.m4a");
    add(imported);
    ui->alertResponses = {0};
    view().retranscribe("imported");
    EXPECT_EQ(ui->alerts.size(), 1u);
    EXPECT_TRUE(model->importer().status(*store().session("imported")));
    model->importer().cancelAll();
    runUntilIdle();
}

TEST_F(MeetingListTest, ExportIntoAFolderThatCannotBeWrittenShowsTheAlert) {
    show();
    // A folder that is a plain file: no write can succeed there, whoever runs the test.
    const auto locked = dirs.tmp() / "not-a-folder";
    std::ofstream(locked) << "x";
    const auto to = locked / "today.md";
    ui->saveResponses = {to.string()};
    auto exportMenu = host->get(Query::id("export"));
    ASSERT_TRUE(exportMenu.tap());
    ASSERT_TRUE(host->openMenu());
    ASSERT_TRUE(host->chooseMenuItem("导出 Markdown…"));
    // The file is encoded and written off the main loop; the alert follows on it.
    ASSERT_TRUE(waitFor([&] { return !ui->alerts.empty(); }));
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, "导出失败");
    EXPECT_FALSE(platform::storage::fileExists(to));
}

TEST_F(MeetingListTest, SearchFieldFacesAndCommandF) {
    show();
    EXPECT_TRUE(host->find(Query::id("searchPlaceholder")));
    EXPECT_EQ(host->get(Query::id("searchHint")).text(), "Ctrl+F");
    model->mainPane.set(MainPane::settings);
    render();
    ASSERT_TRUE(host->pressKey("f", ui::KeyModifiers::cmd()));
    render();
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
    EXPECT_TRUE(state->searching.peek());
    ASSERT_TRUE(host->find(Query::id("searchText")));
    // The field takes the focus a turn later.
    render();
    EXPECT_TRUE(state->searchFocused.peek());
    state->searchFocused.set(false);
    state->query.set("x");
    render();
    model->mainPane.set(MainPane::settings);
    ASSERT_TRUE(host->pressKey("f", ui::KeyModifiers::cmd()));
    EXPECT_EQ(model->mainPane.peek(), MainPane::meetings);
    EXPECT_TRUE(state->searchFocused.peek()) << "a second Command-F focuses the field";
    render();
    EXPECT_EQ(host->get(Query::id("clearSearch")).tooltip(), "清除");
    host->get(Query::id("clearSearch")).tap();
    EXPECT_EQ(state->query.peek(), "");
    EXPECT_TRUE(state->searchFocused.peek());
    host->pressEscape();
    render();
    EXPECT_FALSE(state->searching.peek());
    EXPECT_TRUE(host->find(Query::id("searchPlaceholder")));
}

}  // namespace
namespace {

// Records of 40 lines, one of them translated with `word`, written as their files.
void writeWithWord(const std::filesystem::path& root, const std::string& id, Date start, const std::string& word) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 40; ++i) lines.push_back(line("l" + std::to_string(i), i, "we said " + std::to_string(i), "第 " + std::to_string(i) + " 行"));
    lines[30].dst = "一只 " + word;
    std::filesystem::create_directories(root / id);
    std::ofstream(root / id / "session.json") << *encodeSession(record(id, start, lines));
}

// Records of `count` lines, the last one translated with `word`, written as their files.
void writeWithWord(const std::filesystem::path& root, const std::string& id, Date start, const std::string& word, int count) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < count; ++i) lines.push_back(line("l" + std::to_string(i), i, "we said " + std::to_string(i), "第 " + std::to_string(i) + " 行"));
    lines.back().dst = "一只 " + word;
    std::filesystem::create_directories(root / id);
    std::ofstream(root / id / "session.json") << *encodeSession(record(id, start, lines));
}

// Two records in November, three in October (two of them with zebras), one in September with a zebra.
void writeMonths(const std::filesystem::path& root) {
    writeWithWord(root, "nov-a", utc(2026, 11, 20), "cat");
    writeWithWord(root, "nov-b", utc(2026, 11, 10), "dog");
    writeWithWord(root, "oct-zebra", utc(2026, 10, 20), "Zebra");
    writeWithWord(root, "oct-zebra-b", utc(2026, 10, 15), "zebras");
    writeWithWord(root, "oct-plain", utc(2026, 10, 10), "cow");
    writeWithWord(root, "sep-zebra", utc(2026, 9, 10), "zebra");
}

std::vector<std::string> rowsOf(const MainWindowState& s) {
    std::vector<std::string> rows;
    for (const auto& section : s.listing.peek().sections)
        for (const auto& row : section.rows) rows.push_back(row.id);
    return rows;
}

}  // namespace

// A store that lists its newest records while it reads the others: the older meetings show every record,
// those still being read included.
TEST_F(MainWindowTest, TheOlderMeetingsRightAfterTheStartShowEveryRecord) {
    const auto root = dirs.root() / "store";
    writeMonths(root);
    SessionStore::startReading(root);
    auto records = std::make_shared<SessionStore>(root);
    ASSERT_LT(records->sessions.peek().size(), 6u) << "the older records are read after the newest are listed";
    MainWindowState s(*model, records);
    s.showOlder.set(true);
    EXPECT_EQ(rowsOf(s), (std::vector<std::string>{"nov-a", "nov-b", "oct-zebra", "oct-zebra-b", "oct-plain", "sep-zebra"}));
}

// A search typed while the store still reads the older records (its threads held back on them here) answers
// at once from the records listed, without the main thread reading the others, and takes those in, in the
// store's order, once the store lists them.
TEST_F(MainWindowTest, ASearchWhileTheStoreReadsAnswersFromWhatIsListedAndGrowsAsTheRestIsListed) {
    const auto root = dirs.root() / "store";
    writeMonths(root);
    // The newest month and the first record after it are listed before the store is made; the others wait
    // until released, at the latest when the test ends.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    std::shared_ptr<SessionStore> records;
    struct HeldBack {
        std::function<void()> release;
        ~HeldBack() {
            release();
            SessionStore::setBeforeThreadReadForTesting(nullptr);
        }
    } heldBack{release};
    SessionStore::setBeforeThreadReadForTesting([&](const std::string& entry) {
        if (entry.starts_with("nov-") || entry == "oct-zebra") return;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    });
    SessionStore::startReading(root);
    records = std::make_shared<SessionStore>(root);
    ASSERT_EQ(records->sessions.peek().size(), 3u);
    MainWindowState s(*model, records);
    s.query.set("zebra");
    EXPECT_EQ(rowsOf(s), (std::vector<std::string>{"oct-zebra"})) << "the letter waited for the reading";
    release();
    EXPECT_TRUE(testing::runUntil([&] { return records->sessions.peek().size() == 6; }));
    const std::vector<std::string> all{"oct-zebra", "oct-zebra-b", "sep-zebra"};
    EXPECT_TRUE(testing::runUntil([&] { return rowsOf(s) == all; })) << ::testing::PrintToString(rowsOf(s));
}

// A record too long to be looked through between two frames, listed while the store's own thread still makes
// what a search reads of it, is left to that thread: a search answers at once from the others and takes the
// long one in once its digest is handed in.
TEST_F(MainWindowTest, ALongRecordListedBeforeItsDigestIsSearchedOnceTheStoresThreadHandsItIn) {
    const auto root = dirs.root() / "store";
    writeWithWord(root, "long", utc(2026, 11, 20), "zebra", 20000);
    writeWithWord(root, "short", utc(2026, 11, 10), "zebra", 40);
    SessionStore::startReading(root);
    auto records = std::make_shared<SessionStore>(root);
    records->finishReading();
    ASSERT_EQ(records->sessions.peek().size(), 2u);
    MainWindowState s(*model, records);
    s.query.set("zebra");
    EXPECT_EQ(rowsOf(s), (std::vector<std::string>{"short"})) << "the main thread looked through the long record";
    EXPECT_TRUE(testing::runUntil([&] { return rowsOf(s) == std::vector<std::string>{"long", "short"}; }));
}

}  // namespace ondrel::mainwindow_test
