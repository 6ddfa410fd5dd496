#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/storage/files.h"

namespace ondrel {

// The stored voice-clone reference: "voice/reference.wav" (the user reading a text) and "voice/reference.txt"
// (that text) in the support folder, both 0600 in a 0700 folder. Main thread.
namespace VoiceReference {

std::filesystem::path folder();
bool exists();
// ("data:audio/wav;base64,…", text); none when either file cannot be read or the text is empty.
std::optional<std::pair<std::string, std::string>> reference();
// Stores a new pair. Both files are staged in the folder and renamed over the old pair, so a failure at any
// step leaves the old pair as it was.
[[nodiscard]] std::optional<platform::storage::FileError> save(const std::filesystem::path& wav, std::string_view text);
// The recording's length in seconds; 0 when it cannot be read.
double duration();
// Whether the stored reference is read too slowly (cached per modification date of the recording).
bool savedIsSlow();
// Tokens per second of a recording read with a text; none for an unreadable or silent file or an empty text.
std::optional<double> pace(const std::filesystem::path& file, std::string_view text);
// Seconds from the first to the last loud 20 ms window; none for silence.
std::optional<double> speechSpan(std::span<const float> samples, double sampleRate);
bool isSlow(std::string_view text, double pace);
void remove();

}  // namespace VoiceReference

}  // namespace ondrel
