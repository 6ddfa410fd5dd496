#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

namespace platform::system {
class Keychain;
}

// The API key files, one per provider, in the application's support folder (0600 files in a 0700
// folder), with a process-wide cache of what was read. Main thread only.
namespace AIKey {

// "dora-api-key" or "ai-key-<id>".
std::string fileName(std::string_view id);
std::filesystem::path folder();
std::filesystem::path path(std::string_view id);

// The key file (cached); the legacy Keychain item is not looked at here.
std::optional<std::string> read(std::string_view id);
// Without a Dora key file: looks for the Keychain item of an earlier release off the main thread (only
// when a secret service is on the session bus) and, when found, moves it into the key file and calls
// `moved` with it on the main thread. A failed save still serves the key for the run and keeps the item.
void moveLegacyItem(std::function<void(std::string)> moved);
void remove(std::string_view id);
// Stores the key file; failures are logged (never the key) and answered false.
bool write(std::string_view key, std::string_view id);
// Records a key (or a miss) in the cache.
void cache(std::string_view id, std::optional<std::string> key);

// The Keychain item of an earlier release ("<bundle id>.ai", account "dora").
std::string legacyService();
void setKeychain(std::shared_ptr<platform::system::Keychain> keychain);
void resetCacheForTesting();
// Returns once the Keychain calls asked for so far are done (their results may still wait on the main loop).
void waitForKeychainForTesting();

}  // namespace AIKey

}  // namespace ondrel
