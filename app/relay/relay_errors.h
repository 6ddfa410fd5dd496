#pragma once

#include <stdexcept>
#include <string>

namespace ondrel {

// Thrown when a wait is called off (a closed leg, a cancelled sign-in).
struct CancellationError : std::runtime_error {
    CancellationError() : std::runtime_error("cancelled") {}
};

// The error of every relay call. what() is the localized description.
class RelayError : public std::runtime_error {
public:
    enum class Kind { unavailable, server, notSignedIn, rateLimited, transcriberNotEnabled };
    static RelayError unavailable(std::string text) { return RelayError(Kind::unavailable, std::move(text)); }
    static RelayError server(std::string text) { return RelayError(Kind::server, std::move(text)); }
    static RelayError notSignedIn() { return RelayError(Kind::notSignedIn, {}); }
    static RelayError rateLimited() { return RelayError(Kind::rateLimited, {}); }
    static RelayError transcriberNotEnabled() { return RelayError(Kind::transcriberNotEnabled, {}); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string description() const { return what(); }
    // "notSignedIn", "rateLimited", ...
    const char* caseName() const;
    bool operator==(const RelayError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

private:
    RelayError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

// A failed connection of a live leg. what() is the localized description.
class GeminiError : public std::runtime_error {
public:
    enum class Kind { closedDuringSetup, timeout, goAwayDuringSetup };
    static GeminiError closedDuringSetup(std::string reason) { return GeminiError(Kind::closedDuringSetup, std::move(reason)); }
    static GeminiError timeout() { return GeminiError(Kind::timeout, {}); }
    static GeminiError goAwayDuringSetup() { return GeminiError(Kind::goAwayDuringSetup, {}); }
    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }

private:
    GeminiError(Kind kind, std::string reason);
    Kind kind_;
    std::string reason_;
};

// A transport failure of a relay request, passed on as it came (not a RelayError).
class TransportError : public std::runtime_error {
public:
    // `transient`: the failure may pass by itself (the network's kind, not a bad address or certificate).
    TransportError(const std::string& description, bool transient)
        : std::runtime_error(description), transient_(transient) {}
    bool transient() const { return transient_; }

private:
    bool transient_;
};

}  // namespace ondrel
