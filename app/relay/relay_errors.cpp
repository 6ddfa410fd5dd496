/*
 * Builds the message an error carries in what() from its kind and detail, while the constructors
 * keep the raw detail beside it, so callers can read it without the wording around it.
 */
#include "app/relay/relay_errors.h"

#include "platform/text/localization.h"

namespace ondrel {

using platform::text::localized;

namespace {
std::string describe(RelayError::Kind kind, const std::string& text) {
    switch (kind) {
    // These two kinds show the caller's text as it came; the kinds below have fixed messages.
    case RelayError::Kind::unavailable:
    case RelayError::Kind::server: return text;
    case RelayError::Kind::notSignedIn: return localized("请先登录 Ondrel");
    case RelayError::Kind::rateLimited: return localized("请求太频繁，稍后再试");
    case RelayError::Kind::transcriberNotEnabled: return "Transcription is not enabled for this account.";
    }
    // Reached only by a value outside the enumerators.
    return text;
}

std::string describe(GeminiError::Kind kind, const std::string& reason) {
    switch (kind) {
    case GeminiError::Kind::closedDuringSetup: return localized("翻译服务断开了（%@）", reason);
    case GeminiError::Kind::timeout: return localized("翻译服务没有及时响应");
    case GeminiError::Kind::goAwayDuringSetup: return localized("翻译服务暂时繁忙");
    }
    return reason;
}
}  // namespace

// The base is initialized before the members, so describe() reads `text` before it is moved into
// text_.
RelayError::RelayError(Kind kind, std::string text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

const char* RelayError::caseName() const {
    switch (kind_) {
    case Kind::unavailable: return "unavailable";
    case Kind::server: return "server";
    case Kind::notSignedIn: return "notSignedIn";
    case Kind::rateLimited: return "rateLimited";
    case Kind::transcriberNotEnabled: return "transcriberNotEnabled";
    }
    return "";
}

GeminiError::GeminiError(Kind kind, std::string reason)
    : std::runtime_error(describe(kind, reason)), kind_(kind), reason_(std::move(reason)) {}

}  // namespace ondrel
