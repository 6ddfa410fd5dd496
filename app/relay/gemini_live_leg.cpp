/*
 * Runs one direction of a live translation or caption session over a WebSocket. connect() opens
 * the socket, sends the setup and waits until the server confirms it; push() then cuts samples
 * into chunks and sends them, while server messages come back through handle() to the callbacks.
 * Frames are parsed on the socket's IO thread, but the leg's state is touched only where home_
 * posts. The parked promise establish_ tells the two phases apart: while it is there, trouble
 * fails the connect, and afterwards it is reported as a loss.
 */
#include "app/relay/gemini_live_leg.h"

#include "app/relay/gemini_live_messages.h"
#include "app/relay/relay_client.h"
#include "app/relay/relay_errors.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/cancel_hook.h"
#include "platform/runtime/run_loop.h"

namespace ondrel {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
namespace net = platform::net;

namespace {
// Samples in one audio message; push() holds back a shorter rest until more arrive.
constexpr std::size_t kChunk = 1600;
}  // namespace

const char* GeminiLiveLeg::rawValue(Leg leg) { return leg == Leg::userToRemote ? "userToRemote" : "remoteToUser"; }

// The leg must be owned by a shared_ptr, because connect() and its callbacks use shared_from_this
// and weak_from_this.
std::shared_ptr<GeminiLiveLeg> GeminiLiveLeg::make(Plan plan, net::WebSocketOptions options) {
    return std::shared_ptr<GeminiLiveLeg>(new GeminiLiveLeg(std::move(plan), std::move(options)));
}

GeminiLiveLeg::GeminiLiveLeg(Plan plan, net::WebSocketOptions options)
    : plan_(std::move(plan)), wantsAudio_(plan_.wantsAudio), options_(std::move(options)) {
    options_.maxMessageSize = 16 * 1024 * 1024;
    // The socket's handlers run on its IO thread, where a frame is parsed as it arrives; each then
    // posts to where the leg lives, so everything reaches it in the order the socket delivered it.
    home_ = std::move(options_.deliver);
    if (!home_) home_ = [](std::function<void()> fn) { runtime::RunLoop::main().post(std::move(fn)); };
    options_.deliver = [](std::function<void()> fn) { fn(); };
}

GeminiLiveLeg::~GeminiLiveLeg() = default;

// The token joins the query and must go before any fragment: /p?x=1#f with token T becomes
// /p?x=1&access_token=T#f. An address that already ends in "?" or "&" gets no further separator.
std::string GeminiLiveLeg::connectionURL(const Plan& plan) {
    std::string url = plan.wsURL.absoluteString();
    std::string fragment;
    if (auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    url += url.find('?') == std::string::npos ? "?" : (url.back() == '?' || url.back() == '&' ? "" : "&");
    return url + "access_token=" + net::percentEncodeComponent(plan.ephemeralToken) + fragment;
}

void GeminiLiveLeg::log(const std::string& message) {
    debugLog(std::string("gemini ") + rawValue(plan_.leg) + ": " + message);
    if (onLog) onLog(message);
}

// Does nothing without a socket or after close(). The completion holds a weak pointer, so a send
// under way does not keep the leg alive, and it goes home before touching it. A failed send is
// logged but does not by itself report the leg lost.
void GeminiLiveLeg::send(std::string json) {
    if (!task_ || closed_) return;
    std::weak_ptr<GeminiLiveLeg> weak = weak_from_this();
    task_->send({net::WebSocketMessage::Kind::text, std::move(json)},
                [weak, home = home_](std::optional<std::string> error) {
                    if (!error) return;
                    home([weak, error = std::move(*error)] {
                        auto self = weak.lock();
                        if (self && !self->closed_) self->log("send failed: " + error);
                    });
                });
}

runtime::Task<void> GeminiLiveLeg::connect() {
    // Keeps the leg alive while the coroutine is suspended, even if its owner lets go.
    auto self = shared_from_this();
    connectCalled_ = true;
    auto url = net::Url::parse(connectionURL(plan_));
    // Only a WebSocket address with a host can be opened, and the token in it travels encrypted unless
    // it stays on this machine.
    if (url && (url->host().empty() || !(url->scheme() == "wss" || (url->scheme() == "ws" && isLoopbackHost(url->host())))))
        url.reset();
    std::weak_ptr<GeminiLiveLeg> weak = self;
    net::WebSocketHandlers handlers;
    // On the IO thread: the leg itself is only touched back home (locking it here could end it here).
    handlers.onMessage = [weak, home = home_](net::WebSocketMessage message) {
        auto parsed = gemini::parseServerMessage(message.data);
        if (!parsed) return;
        home([weak, parsed = std::move(*parsed)]() mutable {
            auto leg = weak.lock();
            if (!leg || leg->closed_) return;
            leg->handle(std::move(parsed));
        });
    };
    handlers.onClose = [weak, home = home_](const net::WebSocketClosure& closure) {
        // Falls back to the error text when the peer gave no reason.
        home([weak, code = closure.code, reason = closure.reason.empty() ? closure.error : closure.reason] {
            auto leg = weak.lock();
            if (!leg || leg->closed_) return;
            leg->socketClosed(code, reason);
        });
    };
    // The setup wait is parked before anything can end it, so a socket that cannot even start fails the
    // connect at once instead of being reported lost and waiting out the limit.
    auto [promise, future] = runtime::makePromise<void>();
    establish_ = promise;
    if (url) {
        task_ = std::make_unique<net::WebSocketClient>(*url, std::move(handlers), options_);
        task_->connect();
    }
    log("connecting (" + plan_.model + ", target " + plan_.targetLanguageCode + ", audio " +
        (wantsAudio_ ? "true" : "false") + ", captions " + (plan_.captions ? "true" : "false") + ")");
    send(plan_.captions ? gemini::captionSetup(plan_.model)
                        : gemini::translationSetup(plan_.model, plan_.targetLanguageCode));
    scheduleExpiry();
    // Takes the same path as a real closure: the promise is rejected, and the wait below throws at
    // once.
    if (!url) socketClosed(0, "bad address");
    // A close() made before the promise was parked found nothing to reject, so the wait is taken
    // back here and ends as cancelled.
    if (closed_ && takeEstablish()) throw CancellationError();

    // The promise may already be settled, as after a bad address, and then no limit is needed.
    if (establish_) {
        limitTimer_ = runtime::Timer::after(15s, [weak] {
            if (auto leg = weak.lock())
                if (auto wait = leg->takeEstablish()) wait->reject(std::make_exception_ptr(GeminiError::timeout()));
        });
    }
    // Stopping a meeting cancels the task that connects: the wait ends at once.
    runtime::CancelHook onCancel([weak] {
        if (auto leg = weak.lock())
            if (auto wait = leg->takeEstablish()) wait->reject(std::make_exception_ptr(CancellationError()));
    });
    try {
        co_await future;
    } catch (...) {
        limitTimer_.cancel();
        throw;
    }
    limitTimer_.cancel();
}

// Hands the waiting promise to one caller. Setup, closure, timeout and cancellation all come
// through here, so the first settles it and the others get nothing. The reset is needed because a
// moved-from optional still counts as holding a value.
std::optional<runtime::Promise<void>> GeminiLiveLeg::takeEstablish() {
    auto wait = std::move(establish_);
    establish_.reset();
    return wait;
}

// Gives notice 120 seconds ahead: a token with 600 seconds left reports after 480, while one with
// 90 left sets no timer.
void GeminiLiveLeg::scheduleExpiry() {
    if (!plan_.expiresAt) return;
    auto delay = *plan_.expiresAt - 120s - runtime::RunLoop::main().date();
    if (delay <= runtime::Duration::zero()) return;
    std::weak_ptr<GeminiLiveLeg> weak = weak_from_this();
    expiryTimer_ = runtime::Timer::after(delay, [weak] {
        if (auto leg = weak.lock()) leg->reportLost("ephemeral token expiring");
    });
}

void GeminiLiveLeg::push(std::span<const float> samples) {
    if (closed_) return;
    // Audio from before the setup is confirmed is dropped, not queued, so sending starts with live
    // sound.
    if (!setupDone_) {
        pending_.clear();
        return;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::size_t offset = 0;
    // With 4000 samples pending, two chunks go out and 800 stay. The chunks point into pending_,
    // so it is trimmed once, after the loop.
    while (pending_.size() - offset >= kChunk) {
        std::span<const float> chunk(pending_.data() + offset, kChunk);
        offset += kChunk;
        send(gemini::audioInput(chunk));
        ++sentChunks_;
        if (plan_.captions && speechEnd_.push(chunk, 0.1)) {
            send(gemini::audioStreamEnd());
            ++streamEnds_;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void GeminiLiveLeg::handle(gemini::ServerMessage message) {
    if (message.setupComplete) {
        setupDone_ = true;
        log("setup complete");
        // Settled before goAway is looked at: if one message carries both, the connect succeeds
        // and the loss is reported separately.
        if (auto wait = takeEstablish()) wait->resolve();
    }
    if (message.goAway) {
        log("server goAway");
        if (auto wait = takeEstablish()) wait->reject(std::make_exception_ptr(GeminiError::goAwayDuringSetup()));
        else reportLost("server goAway");
        return;
    }
    if (!message.content) return;
    const auto& c = *message.content;
    // Caption sessions end here, so they deliver neither transcripts nor audio. The flag tells
    // interim text (false) from settled text (true).
    if (plan_.captions) {
        if (c.interimInput && !c.interimInput->text.empty() && onCaption) onCaption(false, c.interimInput->text);
        if (c.input && !c.input->text.empty() && onCaption) onCaption(true, c.input->text);
        return;
    }
    if (c.input && !c.input->text.empty() && onTranscript)
        onTranscript(TextKind::source, c.input->text, c.input->finished);
    // Text in the parts is used only if this message has no output transcript, so the translation
    // is not delivered twice.
    bool hadOutput = c.output && !c.output->text.empty();
    if (hadOutput && onTranscript) onTranscript(TextKind::translation, c.output->text, c.output->finished);
    for (const auto& part : c.parts) {
        if (part.text && !part.text->empty() && !hadOutput && onTranscript)
            onTranscript(TextKind::translation, *part.text, false);
        // A part without a MIME type is taken as PCM; other audio types are skipped.
        if (wantsAudio_ && part.hasInlineData && part.data &&
            part.mimeType.value_or("audio/pcm").starts_with("audio/pcm")) {
            if (part.mimeType != lastMime_) {
                lastMime_ = part.mimeType;
                log("audio " + lastMime_.value_or("?"));
            }
            if (onAudio) onAudio(gemini::floatsFromPcm16(*part.data));
        }
    }
    if (c.interrupted) log("server interrupted the turn");
    // Comes last, so the listener has this message's text and audio before the turn ends.
    if (c.turnComplete && onTurnComplete) onTurnComplete();
}

void GeminiLiveLeg::socketClosed(int code, const std::string& reason) {
    std::string detail = "code " + std::to_string(code) + ", " + reason;
    log("websocket closed (" + detail + ")");
    // During setup the waiting connect gets the failure and onLost stays silent; the reason text
    // goes to the log.
    if (auto wait = takeEstablish())
        wait->reject(std::make_exception_ptr(GeminiError::closedDuringSetup("code " + std::to_string(code))));
    else reportLost("websocket closed (" + detail + ")");
}

// Expiry, goAway and closure can follow one another, but just the first is passed on. The leg is
// not closed here, so the socket and timers stay until close().
void GeminiLiveLeg::reportLost(const std::string& reason) {
    if (closed_ || lostReported_) return;
    lostReported_ = true;
    log("lost: " + reason);
    if (onLost) onLost(reason);
}

void GeminiLiveLeg::close() {
    if (closed_) return;
    // Set before anything else, so messages and closures already posted home return without
    // calling back.
    closed_ = true;
    expiryTimer_.cancel();
    if (auto wait = takeEstablish()) wait->reject(std::make_exception_ptr(CancellationError()));
    limitTimer_.cancel();
    if (task_) {
        task_->close(1000);
        task_.reset();
    }
    pending_.clear();
}

}  // namespace ondrel
