/*
 * Keeps provider API keys in private files behind an in-memory cache, and carries an older
 * Keychain item over into the Dora file. read() answers from the cache and goes to disk on the
 * first question about an id; write() changes the file alone, so its caller has to update the
 * cache. moveLegacyItem() goes from the main thread to the Keychain queue and back, and a
 * generation counter tells it whether the key was removed in between.
 */
#include "app/ai/ai_key.h"

#include "app/ai/ai_provider.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/storage/files.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/paths.h"
#include "platform/system/keychain.h"
#include "platform/text/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace ondrel {

namespace {

// An absent entry means the file has not been looked at; an entry holding nullopt is a remembered
// miss.
std::map<std::string, std::optional<std::string>>& cached() {
    static std::map<std::string, std::optional<std::string>> map;
    return map;
}

std::shared_ptr<platform::system::Keychain>& keychainSlot() {
    static std::shared_ptr<platform::system::Keychain> k;
    return k;
}

// The system Keychain is created on first use, unless setKeychain() has filled the slot before.
std::shared_ptr<platform::system::Keychain> keychain() {
    auto& k = keychainSlot();
    if (!k) k = platform::system::Keychain::system();
    return k;
}

const char* legacyAccount = "dora";

// Keychain calls block: they run on the secret store's own thread, and only when a secret service is on the bus.
using platform::system::keychainQueue;

// Counts removals of the Dora key (and cache resets): a move that was under way when one happened brings
// nothing back, so a removed key stays removed. Main thread only, like the cache.
unsigned& doraGeneration() {
    static unsigned generation = 0;
    return generation;
}

// The block holds its own reference to the Keychain, so replacing the slot meanwhile does no harm.
void removeLegacyItem(std::shared_ptr<platform::system::Keychain> k, std::string service) {
    keychainQueue().async([k = std::move(k), service = std::move(service)] {
        if (k->available()) k->remove(service, legacyAccount);
    });
}

}  // namespace

namespace AIKey {

std::string fileName(std::string_view id) {
    if (id == "dora") return "dora-api-key";
    return "ai-key-" + std::string(id);
}

std::filesystem::path folder() {
    return supportFolderIn(platform::storage::applicationSupport(), DevBuild::isDevelopment());
}

std::filesystem::path path(std::string_view id) { return folder() / fileName(id); }

std::string legacyService() {
    const auto& info = BundleInfo::main();
    return info.bundleIdentifier.value_or("app.ondrel.desktop.dev") + ".ai";
}

void setKeychain(std::shared_ptr<platform::system::Keychain> k) { keychainSlot() = std::move(k); }

void resetCacheForTesting() {
    cached().clear();
    ++doraGeneration();
}

// The queue is serial, so an empty block run synchronously returns after the blocks queued before
// it.
void waitForKeychainForTesting() { keychainQueue().sync([] {}); }

void cache(std::string_view id, std::optional<std::string> key) { cached()[std::string(id)] = std::move(key); }

// Surrounding whitespace is trimmed, and a missing or blank file is cached as a miss. Later
// changes to the file go unnoticed until cache() or a reset replaces the entry.
std::optional<std::string> read(std::string_view id) {
    std::string key(id);
    if (auto it = cached().find(key); it != cached().end()) return it->second;
    std::optional<std::string> found;
    if (auto text = platform::storage::readFile(path(id))) {
        std::string trimmed = platform::text::trimWhitespaceAndNewlines(*text);
        if (!trimmed.empty()) found = trimmed;
    }
    cached()[key] = found;
    return found;
}

void moveLegacyItem(std::function<void(std::string)> moved) {
    if (read("dora")) return;
    // The Keychain, service name and generation are taken here on the main thread, since the cache
    // and the counter must not be touched from the queue.
    keychainQueue().async([k = keychain(), service = legacyService(), generation = doraGeneration(),
                           moved = std::move(moved)] {
        if (!k->available() || !k->exists(service, legacyAccount)) return;
        auto secret = k->read(service, legacyAccount);
        if (!secret || secret->empty()) return;
        platform::runtime::RunLoop::main().post([k, service, generation, secret = *secret, moved] {
            if (generation != doraGeneration()) return;  // the key was removed meanwhile
            if (read("dora")) return;                     // a key was saved meanwhile: it wins
            // The old item is removed only once the file is written, so a failed save can be tried
            // again on a later run.
            if (write(secret, "dora")) {
                removeLegacyItem(k, service);
                debugLog("ai key: moved from the Keychain to the key file");
            }
            // Needed after a successful save too: the read() calls above have cached a miss.
            cache("dora", secret);
            if (moved) moved(secret);
        });
    });
}

void remove(std::string_view id) {
    (void)platform::storage::removeItem(path(id));
    if (id == "dora") {
        // A queued move may already have read the secret, and removing the item cannot stop that;
        // the new generation does.
        ++doraGeneration();
        removeLegacyItem(keychain(), legacyService());
    }
    cached()[std::string(id)] = std::nullopt;
}

bool write(std::string_view key, std::string_view id) {
    auto fail = [](const std::string& what) {
        debugLog("ai key: save failed " + what);
        return false;
    };
    std::filesystem::path dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // Sets the mode on a folder that already existed as well, which create_directories would leave
    // as it was.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(std::strerror(errno));
    std::filesystem::path file = dir / fileName(id);
    // 0600 from the moment the file exists; O_NOFOLLOW so a planted link cannot redirect the key.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        debugLog("ai key: could not create the key file");
        return false;
    }
    // The mode given to open() applies only to a new file; an existing one is narrowed here,
    // before the key is written.
    if (::fchmod(fd, 0600) != 0) {
        // The error text is taken before close(), which may change errno.
        std::string why = std::strerror(errno);
        ::close(fd);
        return fail(why);
    }
    // Without this a shorter key would keep the tail of the old one: 40 bytes written over 50
    // would leave 10 behind.
    if (::ftruncate(fd, 0) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        return fail(why);
    }
    std::string_view rest = key;
    // write() may take only part of the data: if 20 of 50 bytes go out, the next round sends the
    // other 30. An interrupted call is repeated.
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string why = std::strerror(errno);
            ::close(fd);
            return fail(why);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    // Backup tools on Linux honour no common marker; this attribute is best effort.
    (void)::setxattr(file.c_str(), "user.xdg.robots.backup", "false", 5, 0);
    return true;
}

}  // namespace AIKey

}  // namespace ondrel
