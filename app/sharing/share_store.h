#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/system/keychain.h"

namespace ondrel {

// The local memory of a meeting record's current share.
struct ShareRecord {
    std::string id;   // the service's share id
    std::string url;  // the published page
    std::optional<platform::runtime::Date> expiresAt;  // none: never expires
    std::string scope;  // "notes" or "full"
    std::optional<std::string> password;
    platform::runtime::Date createdAt{};

    bool operator==(const ShareRecord&) const = default;

    // Whole days of validity left as the share sheet shows them: (expiry - now - 1 h) in days, rounded up,
    // at least 1; none without an expiry.
    std::optional<std::int64_t> daysLeft(platform::runtime::Date now) const;
};

// A page whose closing failed and is tried again on the meeting record's next publish or close.
struct PendingClose {
    std::string id;
    std::string url;
    bool operator==(const PendingClose&) const = default;
};

// One share record file per meeting record ("<record id>.json", compact JSON without the password) in the
// 0700 folder "Shares" of the support folder, each file 0600 and replaced atomically; the password lives in
// the secret store. Pages still waiting to be closed are kept the same way in "Shares/Closing". Record ids
// that are not one plain file name are refused. Main thread; the secret store is called on its own thread.
class ShareStore {
public:
    // The secret-store service of share passwords (account: the meeting record's id).
    static constexpr const char* passwordService = "Ondrel Share Password";
    // The secret-store item of the idempotency-key secret.
    static constexpr const char* keyService = "Ondrel Share Key";
    static constexpr const char* keyAccount = "installation";
    static constexpr const char* keyFileName = "share-key";

    ShareStore(std::filesystem::path supportFolder, std::shared_ptr<platform::system::Keychain> keychain);
    // The application's support folder and the desktop's secret store.
    static ShareStore standard();

    std::filesystem::path folder() const { return support_ / "Shares"; }

    // The record file now; the password from the secret store on its own thread (keychainQueue), after the
    // changes asked for before.
    platform::runtime::Task<std::optional<ShareRecord>> read(const std::string& sessionID) const;
    // The file now, the password's secret-store item on the store's thread. Failures are logged, not returned.
    void save(const ShareRecord& record, const std::string& sessionID) const;
    // Every failure is ignored.
    void remove(const std::string& sessionID) const;

    std::vector<PendingClose> pendingCloses(const std::string& sessionID) const;
    // An empty list removes the file.
    void setPendingCloses(const std::string& sessionID, const std::vector<PendingClose>& pages) const;

    // The random per-installation secret of the idempotency key, made on first use and kept in the secret
    // store, else (no store, or its prompt dismissed) in a 0600 file of the support folder. Never logged.
    // Looked up on the secret store's thread.
    platform::runtime::Task<std::string> idempotencySecret() const;

private:
    // The record as its file has it.
    std::optional<ShareRecord> readFile(const std::string& sessionID) const;
    std::optional<std::filesystem::path> fileFor(const std::filesystem::path& dir, const std::string& sessionID) const;
    bool writePrivate(const std::filesystem::path& dir, const std::filesystem::path& file,
                      const std::string& bytes) const;

    std::filesystem::path support_;
    std::shared_ptr<platform::system::Keychain> keychain_;
};

}  // namespace ondrel
