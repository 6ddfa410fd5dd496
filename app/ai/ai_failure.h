#pragma once

#include <optional>
#include <string>
#include <variant>

namespace ondrel {

// The failure of an AI-service request (RivoZuvizo::Failure).
struct AIFailure {
    enum class Kind { http, noKey, invalidKey, rateLimited, hijacked, timeout, network, parse };
    Kind kind = Kind::network;
    int code = 0;  // the HTTP status for `http` (0 when the reply was not HTTP)

    static AIFailure http(int status) { return {Kind::http, status}; }
    static AIFailure of(Kind kind) { return {kind, 0}; }
    bool is(Kind k) const { return kind == k; }

    bool operator==(const AIFailure& o) const { return kind == o.kind && (kind != Kind::http || code == o.code); }

    // "http503", "noKey", "invalidKey", ...
    std::string name() const;
};

// Any error an AI request can end with: a service failure, or something the transport did not map
// (a JSON coding error, a cancelled request), carried with its description.
struct AIError {
    std::optional<AIFailure> failure;
    std::string description;
    bool cancelled = false;

    AIError(AIFailure f) : failure(f), description(f.name()) {}
    static AIError other(std::string description) {
        AIError e(AIFailure{});
        e.failure.reset();
        e.description = std::move(description);
        return e;
    }
    static AIError cancel() {
        AIError e = other("cancelled");
        e.cancelled = true;
        return e;
    }
    bool isFailure(AIFailure::Kind k) const { return failure && failure->kind == k; }
};

// The value of an AI request, or its error.
template <class T>
class AIResult {
public:
    AIResult(T value) : v_(std::move(value)) {}
    AIResult(AIError error) : v_(std::move(error)) {}
    AIResult(AIFailure failure) : v_(AIError(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    const AIError& error() const { return std::get<1>(v_); }
    std::optional<AIFailure> failure() const { return ok() ? std::nullopt : error().failure; }

private:
    std::variant<T, AIError> v_;
};

}  // namespace ondrel
