#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/task.h"

namespace ondrel::platform::translation {

// How far the system can translate one language pair on the device.
enum class Availability { installed, supported, unsupported };

// A translation, or the error the engine reported (its textual form).
struct Outcome {
    std::optional<std::string> text;
    std::string error;  // set when `text` is none
};

// The system's on-device translation engine. Languages are the engine's own identifiers ("zh-Hans",
// "en"); callers map their codes first. Main thread.
class Engine {
public:
    virtual ~Engine() = default;

    // Whether the system has an engine that translates (the answer of a new enough system).
    virtual bool translates() const = 0;
    // Whether the system can be asked to download missing languages.
    virtual bool downloads() const = 0;
    virtual runtime::Task<Availability> status(std::string source, std::string target) = 0;
    // Translates on an installed pair.
    virtual runtime::Task<Outcome> translate(std::string text, std::string source, std::string target) = 0;
    // Lets the system ask the user and download the pair's languages; the error's description on failure.
    virtual runtime::Task<std::optional<std::string>> prepare(std::string source, std::string target) = 0;
};

// This system's engine. Linux has none: it answers as a system too old for on-device translation.
std::shared_ptr<Engine> systemEngine();

// The engine in use (the system's unless replaced).
Engine& engine();
// Replaces the engine in use (tests); nullptr restores the system's.
void setEngine(std::shared_ptr<Engine> replacement);

}  // namespace ondrel::platform::translation
