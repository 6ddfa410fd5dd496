/*
 * Keeps one JSON file per session id about a published page and holds the page's password apart,
 * in the secret store. Record files are read and written directly in the calling method, while
 * password calls go to keychainQueue, so a read gets its password behind the saves and removals
 * queued earlier. Ids pass through fileFor first, and a refused one ends the method before a file
 * or the secret store is touched. The idempotency secret belongs to no session: it is looked up in
 * the secret store, then in a file, and made if neither has it.
 */
#include "app/sharing/share_store.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/records/session_store.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"

namespace ondrel {

namespace {

using nlohmann::json;
namespace storage = platform::storage;
using platform::runtime::Date;

std::optional<std::string> textMember(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Absent or null: none (`ok` stays); another type, or a date that does not read: `ok` false.
template <class T, class Read>
std::optional<T> optionalMember(const json& o, const char* key, bool& ok, Read read) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    std::optional<T> value = read(*it);
    // A member that is present but unreadable spoils the whole record: "expiresAt": 12 makes
    // dateValue return none, `ok` turns false and readFile gives up.
    if (!value) ok = false;
    return value;
}

std::optional<Date> dateValue(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return storage::parseIso8601Strict(v.get_ref<const std::string&>());
}

std::optional<std::string> textValue(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The record with the password its secret-store item holds, else the one its file had.
platform::runtime::Task<std::optional<ShareRecord>> withStoredPassword(std::optional<ShareRecord> record,
                                                                      std::shared_ptr<platform::system::Keychain> keychain,
                                                                      std::string sessionID) {
    // Without a record there is nothing to attach a password to, so the secret store is not asked.
    if (!record) co_return std::nullopt;
    // Captured by value, because the lookup runs on the queue's thread and must own its id and its
    // share of the keychain.
    std::function<std::optional<std::string>()> lookUp = [keychain, sessionID] {
        return keychain->read(ShareStore::passwordService, sessionID);
    };
    auto stored = co_await platform::runtime::onQueue(platform::system::keychainQueue(), lookUp);
    if (stored) record->password = std::move(stored);
    co_return record;
}

}  // namespace

std::optional<std::int64_t> ShareRecord::daysLeft(Date now) const {
    if (!expiresAt) return std::nullopt;
    // In floating point, so that no difference of two dates can overflow.
    const double seconds = (static_cast<double>(expiresAt->time_since_epoch().count()) -
                            static_cast<double>(now.time_since_epoch().count())) / 1e6 - 3600;
    // With an expiry 7 days ahead, 604800 - 3600 = 601200 seconds are 6.96 days, which round up to
    // 7.
    const double days = std::ceil(seconds / 86400);
    // An expiry in the past or within the next hour comes out at 0 or below and is shown as 1.
    if (days < 1) return 1;
    // Casting a double that does not fit in int64 is undefined; 9.2e18 lies just under the limit
    // of about 9.22e18, so what gets past here fits.
    if (days >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(days);
}

ShareStore::ShareStore(std::filesystem::path supportFolder, std::shared_ptr<platform::system::Keychain> keychain)
    : support_(std::move(supportFolder)), keychain_(std::move(keychain)) {}

ShareStore ShareStore::standard() { return ShareStore(supportFolder(), platform::system::Keychain::system()); }

std::optional<std::filesystem::path> ShareStore::fileFor(const std::filesystem::path& dir,
                                                         const std::string& sessionID) const {
    // The id becomes part of a path, so it is checked before it is joined to the folder.
    if (!SessionStore::isSafeID(sessionID)) return std::nullopt;
    return dir / (sessionID + ".json");
}

// The folders end with 0700 and the file with 0600 whatever they had before; the file is replaced whole.
bool ShareStore::writePrivate(const std::filesystem::path& dir, const std::filesystem::path& file,
                              const std::string& bytes) const {
    // The storage calls return an error that tests true on failure, hence the inverted checks here
    // and in the return below.
    if (storage::createPrivateFolder(dir)) return false;
    // For "Closing" this covers the parent "Shares" as well. The modes are set before the file is
    // written, and a failed chmod means no file is written.
    for (const auto& folder : {folder(), dir})
        if (::chmod(folder.c_str(), 0700) != 0) return false;
    return !storage::writePrivateFile(file, bytes);
}

platform::runtime::Task<std::optional<ShareRecord>> ShareStore::read(const std::string& sessionID) const {
    // Not a coroutine itself: readFile runs during this call, and the coroutine takes its
    // arguments by value, so it does not depend on the caller's sessionID staying alive.
    return withStoredPassword(readFile(sessionID), keychain_, sessionID);
}

std::optional<ShareRecord> ShareStore::readFile(const std::string& sessionID) const {
    auto file = fileFor(folder(), sessionID);
    if (!file) return std::nullopt;
    auto text = storage::readFile(*file);
    if (!text) return std::nullopt;
    auto object = storage::decodeJson(*text);
    if (!object || !object->is_object()) return std::nullopt;

    ShareRecord record;
    auto id = textMember(*object, "id");
    auto url = textMember(*object, "url");
    auto scope = textMember(*object, "scope");
    auto it = object->find("createdAt");
    auto createdAt = it == object->end() ? std::nullopt : dateValue(*it);
    // These four are required. The optional members below can only turn `ok` from true to false,
    // so it is tested once, after both.
    bool ok = id && url && scope && createdAt;
    record.expiresAt = optionalMember<Date>(*object, "expiresAt", ok, dateValue);
    auto filePassword = optionalMember<std::string>(*object, "password", ok, textValue);
    if (!ok) return std::nullopt;
    record.id = *id;
    record.url = *url;
    record.scope = *scope;
    record.createdAt = *createdAt;
    record.password = filePassword;
    return record;
}

void ShareStore::save(const ShareRecord& record, const std::string& sessionID) const {
    auto file = fileFor(folder(), sessionID);
    if (!file) return;
    // The password is left out on purpose; since the file is replaced whole, a password member in
    // an earlier file disappears with this write.
    json object = {{"id", record.id}, {"url", record.url}, {"scope", record.scope}};
    storage::setDate(object, "createdAt", record.createdAt);
    storage::setOptionalDate(object, "expiresAt", record.expiresAt);
    auto bytes = storage::encodeJson(object, {.pretty = false});
    if (!bytes) return;
    // Leaving here on failure also skips the password change below, so the secret store is not
    // updated for a record that was not written.
    if (!writePrivate(folder(), *file, *bytes)) {
        debugLog("share: could not write " + file->filename().string());
        return;
    }
    // Best effort: without a secret store (or with its prompt dismissed) the page is still recorded, only
    // its password is not kept.
    platform::system::keychainQueue().async([keychain = keychain_, sessionID, password = record.password] {
        // A record without a password must clear the item, or the next read would attach the
        // password of an earlier share to this one.
        if (password)
            (void)keychain->store(passwordService, sessionID, *password);
        else
            (void)keychain->remove(passwordService, sessionID);
    });
}

void ShareStore::remove(const std::string& sessionID) const {
    auto file = fileFor(folder(), sessionID);
    if (!file) return;
    (void)storage::removeItem(*file);
    // Queued behind earlier saves, so a password still waiting to be stored is removed after it
    // arrives. The job holds its own copies and does not use this ShareStore.
    platform::system::keychainQueue().async(
        [keychain = keychain_, sessionID] { (void)keychain->remove(passwordService, sessionID); });
}

std::vector<PendingClose> ShareStore::pendingCloses(const std::string& sessionID) const {
    std::vector<PendingClose> out;
    auto file = fileFor(folder() / "Closing", sessionID);
    if (!file) return out;
    auto text = storage::readFile(*file);
    auto list = text ? storage::decodeJson(*text) : std::nullopt;
    if (!list || !list->is_array()) return out;
    // More lenient than readFile: a bad entry is skipped and the rest kept.
    // [{"id":"a"},{"url":"u"},5] gives one page, "a" with an empty url.
    for (const json& e : *list) {
        if (!e.is_object()) continue;
        auto id = textMember(e, "id");
        if (id) out.push_back({*id, textMember(e, "url").value_or("")});
    }
    return out;
}

void ShareStore::setPendingCloses(const std::string& sessionID, const std::vector<PendingClose>& pages) const {
    const auto dir = folder() / "Closing";
    auto file = fileFor(dir, sessionID);
    if (!file) return;
    // pendingCloses reads a missing file as an empty list, so removing the file says the same as
    // writing one.
    if (pages.empty()) {
        (void)storage::removeItem(*file);
        return;
    }
    json list = json::array();
    // Two name and value pairs in braces become a JSON object, the form pendingCloses expects of
    // each entry.
    for (const auto& p : pages) list.push_back({{"id", p.id}, {"url", p.url}});
    auto bytes = storage::encodeJson(list, {.pretty = false});
    if (!bytes || !writePrivate(dir, *file, *bytes)) debugLog("share: could not write Closing/" + file->filename().string());
}

platform::runtime::Task<std::string> ShareStore::idempotencySecret() const {
    // The first one of a new installation may make the secret service ask for a new keyring's password.
    std::function<std::string()> find = [keychain = keychain_, support = support_] {
        // The search, the making and the keeping are one job on the queue, so of two overlapping
        // calls the second finds what the first stored. An empty item counts as missing.
        if (auto stored = keychain->read(keyService, keyAccount); stored && !stored->empty()) return *stored;
        const auto file = support / keyFileName;
        if (auto text = storage::readFile(file); text && !text->empty()) return *text;
        std::string secret = platform::crypto::randomHexToken(32);
        if (keychain->store(keyService, keyAccount, secret)) return secret;
        if (storage::createPrivateFolder(support) || storage::writePrivateFile(file, secret))
            debugLog("share: could not keep the idempotency secret");
        // Returned even when neither place could keep it; a later call then makes a different one.
        return secret;
    };
    co_return co_await platform::runtime::onQueue(platform::system::keychainQueue(), find);
}

}  // namespace ondrel
