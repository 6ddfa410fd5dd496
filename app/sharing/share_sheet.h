#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/records/session.h"
#include "app/sharing/share_client.h"
#include "platform/runtime/clock.h"
#include "platform/ui/view.h"

namespace ondrel {

class RelayClient;

// The dialog that publishes one meeting record as a web page: settings, upload, the link (done) or a
// failure. All network work goes through the share client; the sheet keeps its state in view state, so
// every opening starts from the defaults with a fresh password.
struct ShareSheet {
    using Date = platform::runtime::Date;
    using View = platform::ui::View;

    struct Step {
        enum class Kind { settings, working, done, failed };
        Kind kind = Kind::settings;
        std::optional<ShareRecord> record = std::nullopt;  // done
        std::string message = {};                          // failed
        static Step done(ShareRecord r) { return {Kind::done, std::move(r), {}}; }
        static Step failed(std::string m) { return {Kind::failed, std::nullopt, std::move(m)}; }
        bool operator==(const Step&) const = default;
    };
    struct State {
        Step step;
        ShareScope scope = ShareScope::full;
        std::int64_t days = 7;
        bool names = false;
        bool usePassword = true;
        std::string password;
        std::optional<std::int64_t> views;
        bool confirmRevoke = false;
        std::optional<std::string> copied;
        bool showOptions = false;
        bool proposed = false;  // the password field holds this opening's proposed password
    };

    Session session;
    std::shared_ptr<ShareClient> client;
    std::function<void()> onClose;
    RelayClient& relay;

    View body() const;

    // The text copied for "everything": title line, address, validity (inside the password line when
    // the page has one).
    static std::string clipboardText(const ShareRecord& record, const std::string& title, Date now);
    static std::string message(const std::string& code, const std::string& host);
    static std::string daysLabel(std::int64_t days);
    static std::string summary(const State& state);
    // The password sent: the typed text without leading and trailing spaces and tabs.
    static std::string sentPassword(const std::string& typed);
    // "生成并复制" is offered: no password, or one of at least 6 characters as typed that is not blanks alone.
    static bool canShare(const State& state);
    // What the sheet says of a password of blanks alone.
    static std::string blankPasswordMessage();
    // The host named in the texts: the relay's, else the product's public web domain.
    static std::string hostOf(const RelayClient& relay);
    // Only web pages open in the browser: https, or http on this machine.
    static bool opensInBrowser(const std::string& url);
    static constexpr const char* publicWebDomain = "ondrel.app";

    bool hasNotes() const;
    bool hasLines() const;

private:
    using Handle = platform::ui::State<State>;
    View header(const std::string& title) const;
    View settings(const Handle& s) const;
    View options(const Handle& s) const;
    View working() const;
    View failed(const Handle& s) const;
    View done(const Handle& s, const ShareRecord& record) const;
    View copyButton(const Handle& s, const ShareRecord& record) const;
    std::string status(const State& state, const ShareRecord& record) const;
    void go(const Handle& s) const;
    void loadViews(const Handle& s, const ShareRecord& record) const;
    void revoke(const Handle& s, const ShareRecord& record) const;
    void copy(const Handle& s, const std::string& text, const std::string& what) const;
    void appear(const Handle& s) const;
};

}  // namespace ondrel
