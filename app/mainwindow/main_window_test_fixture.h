/*
 * Gives window tests a model at a fixed date, a store to fill and a host that draws the window. A
 * test adds records, calls show() to build the view and draw it once, then render() after a
 * change. show() goes through view() and windowState(), so they share one MainWindowState. Paths
 * sent to the file manager's revealer are collected in a list.
 */
#pragma once
// The main window over a real coordinator with a fixture store, a fixed "now" (Wednesday 16 December 2026,
// 12:00 in Shanghai) and the Chinese interface.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/import/file_importer.h"
#include "app/mainwindow/main_window_view.h"
#include "app/records/session_store.h"
#include "app/records/test_support.h"
#include "platform/system/file_manager.h"
#include "platform/ui/host.h"

namespace ondrel::mainwindow_test {

using records_test::utc;

inline TranscriptLine line(std::string id, double t, std::string src, std::optional<std::string> dst = std::nullopt,
                           std::string speaker = "them", std::optional<int64_t> voice = std::nullopt,
                           std::optional<std::string> via = std::nullopt) {
    // The speaker goes ahead of the texts here, while the wrapper takes it after them so that most
    // tests can leave it out.
    return records_test::line(std::move(id), t, std::move(speaker), std::move(src), std::move(dst), voice, std::move(via));
}

inline Session record(std::string id, Date start, std::vector<TranscriptLine> lines = {}) {
    Session s;
    s.id = std::move(id);
    s.title = Session::defaultTitle(start);
    s.startedAt = start;
    s.endedAt = start + std::chrono::minutes(30);
    s.lines = std::move(lines);
    return s;
}

class MainWindowTest : public coordinator_test::AppModelTest {
protected:
    static inline const Date kNow = utc(2026, 12, 16, 4);

    MainWindowTest() {
        records_test::pinTimeZone();
        clock().setDate(kNow);
        make();
        platform::system::FileManager::setRevealer([this](const std::vector<std::filesystem::path>& items) {
            for (const auto& i : items) revealed.push_back(i.string());
        });
    }
    // The host goes first because its view holds the state. The revealer captures this, so it is
    // cleared before the fixture is gone.
    ~MainWindowTest() override {
        host.reset();
        state.reset();
        platform::system::FileManager::setRevealer(nullptr);
    }

    SessionStore& store() { return *model->store(); }
    // A failed ASSERT_TRUE returns from add() only; the test that called it runs on.
    void add(const Session& s) { ASSERT_TRUE(store().adopt(s)) << s.id; }
    // A file that exists, for records imported from it.
    std::string sourceFile(const std::string& name) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the path is returned.
        auto p = dirs.tmp() / name;
        std::ofstream(p) << "not really audio";
        return p.string();
    }

    // The initial value counts only on the first call. view() calls this without one, so a test
    // that needs it calls windowState(initial) before show().
    std::shared_ptr<MainWindowState> windowState(std::optional<MainWindowState::Initial> initial = std::nullopt) {
        if (!state) state = std::make_shared<MainWindowState>(*model, model->store(), initial);
        return state;
    }
    MainWindowView view(MainWindowHosts hosts = {}) {
        return MainWindowView{*model, store(), model->settings(), model->importer(), windowState(),
                              std::make_shared<const MainWindowHosts>(std::move(hosts))};
    }
    platform::ui::Host& show(MainWindowHosts hosts = {}, platform::ui::Size size = {1220, 740}) {
        auto v = view(std::move(hosts));
        host = std::make_unique<platform::ui::Host>([v] { return platform::ui::View(v); }, size);
        host->render();
        return *host;
    }
    // Pending work runs first so that its results are in the drawing. Needs an earlier show(),
    // which creates the host.
    void render() {
        runUntilIdle();
        host->render();
    }

    std::shared_ptr<MainWindowState> state;
    std::unique_ptr<platform::ui::Host> host;
    std::vector<std::string> revealed;
};

}  // namespace ondrel::mainwindow_test
