/*
 * Tests the generated share passwords and their verifiers, the day count of a share record, and
 * the store that keeps records, pending closes and the idempotency secret. The store tests work in
 * a temporary folder with a simulated secret store, which can be switched to unavailable. Since
 * saves and removals only queue their password change, the tests look at the secret store through
 * the same queue, which lets that work finish first. After each store test, TearDown checks that
 * the fixture's secret store was not called on the main thread.
 */
#include "app/sharing/share_store.h"

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings/debug_log.h"
#include "app/sharing/share_password.h"
#include "platform/crypto/crypto.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/runtime/serial_queue.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
namespace crypto = platform::crypto;
namespace storage = platform::storage;
using namespace std::chrono;
using platform::runtime::Date;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with
    // 0700 also fails if one of those is set.
    return st.st_mode & 07777;
}

TEST(SharePasswordTest, MakeGivesWordNumberWord) {
    const auto& words = SharePassword::words();
    ASSERT_EQ(words.size(), 65u);
    EXPECT_EQ(words.front(), "amber");
    EXPECT_EQ(words.back(), "wind");
    const std::set<std::string> known(words.begin(), words.end());
    const std::regex pattern("([a-z]+)-([0-9]{2})-([a-z]+)");
    std::set<int> numbers;
    for (int i = 0; i < 2000; ++i) {
        std::string p = SharePassword::make();
        std::smatch m;
        // An assertion rather than an expectation, because the groups read below exist only after
        // a match. regex_match needs the whole password to fit, not just a part of it.
        ASSERT_TRUE(std::regex_match(p, m, pattern)) << p;
        EXPECT_TRUE(known.count(m[1]) && known.count(m[3])) << p;
        int n = std::stoi(m[2]);
        EXPECT_TRUE(n >= 10 && n <= 99) << p;
        numbers.insert(n);
    }
    // With even draws from 90 numbers, one given number is missed 2000 times with a chance of
    // about 2e-10, so the chance that some number is missing is about 2 in 100 million.
    EXPECT_EQ(numbers.size(), 90u);  // every number drawn at least once in 2000 tries (all but certain)
}

// PBKDF2-HMAC-SHA-256 as RFC 8018 defines it, for the inputs "password" / "salt".
TEST(SharePasswordTest, VerifierMatchesIndependentPbkdf2Values) {
    // A single iteration checks the first HMAC step alone; the 4096 iterations below also check
    // the chaining from one round to the next.
    EXPECT_EQ(crypto::toHex(SharePassword::verifier("password", crypto::bytesOf("salt"), 1)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(crypto::toHex(SharePassword::verifier("password", crypto::bytesOf("salt"), 4096)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(SharePasswordTest, VerifierObjectShape) {
    const crypto::Bytes salt = crypto::randomBytes(SharePassword::saltBytes);
    nlohmann::json v = SharePassword::verifierObject("amber-42-wind", salt, 1000);
    ASSERT_TRUE(v["salt"].is_string() && v["hash"].is_string());
    const std::string s = v["salt"], h = v["hash"];
    // Base64 without padding carries 6 bits a character: 22 characters hold a 16-byte salt (128
    // bits) and 43 hold a 32-byte hash (256 bits).
    EXPECT_EQ(s.size(), 22u);
    EXPECT_EQ(h.size(), 43u);
    // None of these may appear: "+" and "/" belong to the ordinary base64 alphabet, and "=" is its
    // padding.
    for (const std::string& text : {s, h}) EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(v["iter"], 1000);
    EXPECT_EQ(crypto::fromBase64Url(s), salt);
    auto key = SharePassword::verifier("amber-42-wind", salt, 1000);
    // The object carries the SHA-256 of the derived key, not the key itself.
    EXPECT_EQ(h, crypto::base64Url(crypto::sha256(crypto::ByteView(key))));
}

TEST(ShareRecordTest, DaysLeft) {
    const Date now = Date(sys_days(2026y / 5 / 1));
    ShareRecord r;
    EXPECT_FALSE(r.daysLeft(now));
    // The pair at 25 hours pins the rounding edge: 90000 - 3600 = 86400 seconds are exactly 1 day,
    // and one second more gives 2. The expiry 3 hours ago and the one at `now` come out at zero or
    // below and are raised to 1.
    const std::pair<Date, std::int64_t> cases[] = {
        {now + days(7), 7}, {now + 25h, 1}, {now + 25h + 1s, 2}, {now - 3h, 1}, {now, 1}, {now + days(365), 365},
    };
    for (auto [expiry, expected] : cases) {
        r.expiresAt = expiry;
        EXPECT_EQ(r.daysLeft(now), expected) << (expiry - now).count();
    }
}

class ShareStoreTest : public testing::TempDirTest {
protected:
    void SetUp() override {
        // Sends the debug log into the temporary folder, where log() reads it back.
        setDebugLogPathOverride((dirs.root() / "debug.log").string());
        // The simulated secret store needs to know the main thread to count the calls made on it,
        // which TearDown expects to be none.
        keychain->mainThread = std::this_thread::get_id();
    }
    void TearDown() override {
        setDebugLogPathOverride(std::nullopt);
        EXPECT_EQ(keychain->callsOnMainThread.load(), 0u) << "the secret store is called off the main thread only";
    }

    // The star takes the task's result out of what runTask returns; the optional that is left is
    // the store's own answer, empty when there is no readable record.
    std::optional<ShareRecord> read(const std::string& id) { return *testing::runTask(store.read(id)); }
    static std::string secret(const ShareStore& s) { return *testing::runTask(s.idempotencySecret()); }
    // The secret store's item, once the calls asked for before are done.
    std::optional<std::string> kept(const char* service, const std::string& account) {
        // sync waits its turn behind queued saves and removals. Calling keychain->read directly
        // would miss them and count as a call on the main thread.
        return platform::system::keychainQueue().sync([&] { return keychain->read(service, account); });
    }

    testing::ScopedMainLoop mainLoop;
    // Declared before `store`, as members are initialised in order of declaration and `store` is
    // built from `support` and this pointer.
    std::shared_ptr<platform::system::SimulatedKeychain> keychain = std::make_shared<platform::system::SimulatedKeychain>();
    fs::path support = dirs.dataHome() / "Ondrel";
    ShareStore store{support, keychain};

    ShareRecord record(std::optional<std::string> password = "amber-42-wind") {
        // The half second in createdAt is there to show that dates are written in whole seconds.
        return {"share-9", "https://relay.example.com/s/share-9", Date(sys_days(2026y / 5 / 8) + 10h),
                "full", std::move(password), Date(sys_days(2026y / 5 / 1) + 10h + 500ms)};
    }
    std::string log() const { return storage::readFile(dirs.root() / "debug.log").value_or(""); }
};

TEST_F(ShareStoreTest, SavedRecordReadsBackWithItsPasswordFromTheSecretStore) {
    store.save(record(), "rec-1");
    const fs::path file = store.folder() / "rec-1.json";
    auto object = storage::decodeJson(*storage::readFile(file));
    ASSERT_TRUE(object);
    EXPECT_FALSE(object->contains("password"));
    // Compared as JSON values, so the order of the members in the file does not matter.
    EXPECT_EQ(*object, nlohmann::json::parse(R"({"id":"share-9","url":"https://relay.example.com/s/share-9",)"
                                             R"("expiresAt":"2026-05-08T10:00:00Z","scope":"full",)"
                                             R"("createdAt":"2026-05-01T10:00:00Z"})"));
    EXPECT_EQ(kept(ShareStore::passwordService, "rec-1"), "amber-42-wind");
    ShareRecord expected = record();
    // record() has 10:00:00.5, the file keeps 10:00:00, so the expected value has to lose the
    // fraction before the comparison.
    expected.createdAt = Date(sys_days(2026y / 5 / 1) + 10h);  // whole seconds
    EXPECT_EQ(read("rec-1"), expected);
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // Saved again without a password: the secret-store item goes too.
    store.save(record(std::nullopt), "rec-1");
    EXPECT_FALSE(kept(ShareStore::passwordService, "rec-1"));
    EXPECT_FALSE(read("rec-1")->password);

    store.remove("rec-1");
    EXPECT_FALSE(storage::fileExists(file));
    EXPECT_FALSE(read("rec-1"));
}

TEST_F(ShareStoreTest, ModesEndRightEvenWhenFolderAndFileExistedWithOthers) {
    ASSERT_FALSE(storage::createFolder(store.folder()));
    // The loose modes are set by chmod rather than left to creation, so the starting point does
    // not depend on the umask.
    ASSERT_EQ(::chmod(store.folder().c_str(), 0755), 0);
    ASSERT_FALSE(storage::writeAtomically(store.folder() / "rec-1.json", "{}"));
    ASSERT_EQ(::chmod((store.folder() / "rec-1.json").c_str(), 0644), 0);
    store.save(record(), "rec-1");
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(store.folder() / "rec-1.json"), 0600u);
    // Replaced whole, through a temporary file: nothing else is left in the folder.
    EXPECT_EQ(storage::listFolder(store.folder())->size(), 1u);
}

TEST_F(ShareStoreTest, WithoutASecretStoreTheFileIsStillWritten) {
    keychain->unavailable = true;
    store.save(record(), "rec-1");
    auto back = read("rec-1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, "share-9");
    // The save could not store the password and the file does not hold it, so the record comes
    // back without one.
    EXPECT_FALSE(back->password);
}

TEST_F(ShareStoreTest, AFolderThatCannotBeMadeIsLogged) {
    ASSERT_FALSE(storage::createFolder(support));
    // A plain file now sits at the path of the "Shares" folder, so the folder cannot be made and
    // writePrivate fails.
    ASSERT_FALSE(storage::writeAtomically(store.folder(), "a file where the folder should be"));
    store.save(record(), "rec-1");
    EXPECT_NE(log().find("share: could not write rec-1.json"), std::string::npos);
    // save returned at the failed write, before it queued the password.
    EXPECT_FALSE(kept(ShareStore::passwordService, "rec-1"));
}

TEST_F(ShareStoreTest, FilesThatAreNotShareRecords) {
    ASSERT_FALSE(storage::createPrivateFolder(store.folder()));
    // Without its braces, so that a case can append a member or leave the closing brace off.
    const std::string good = R"("id":"s","url":"u","scope":"notes","createdAt":"2026-05-01T10:00:00Z")";
    struct Case {
        const char* what;
        std::string text;
        bool reads;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"plain", "{" + good + "}", true, std::nullopt},
        {"with a password member", "{" + good + R"(,"password":"old-11-pass"})", true, "old-11-pass"},
        {"null expiry", "{" + good + R"(,"expiresAt":null})", true, std::nullopt},
        {"corrupt", "{" + good, false, std::nullopt},
        {"an array", "[]", false, std::nullopt},
        {"id a number", R"({"id":1,"url":"u","scope":"notes","createdAt":"2026-05-01T10:00:00Z"})", false, std::nullopt},
        {"no createdAt", R"({"id":"s","url":"u","scope":"notes"})", false, std::nullopt},
        {"expiry a number", "{" + good + R"(,"expiresAt":12})", false, std::nullopt},
        {"password a number", "{" + good + R"(,"password":12})", false, std::nullopt},
        {"a date that is not ISO 8601", R"({"id":"s","url":"u","scope":"notes","createdAt":"yesterday"})", false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(storage::writeAtomically(store.folder() / "rec.json", c.text));
        // No secret-store item exists for "rec" during this loop, so a password that comes back
        // can only be the file's.
        auto r = read("rec");
        EXPECT_EQ(r.has_value(), c.reads) << c.what;
        if (r) {
            EXPECT_EQ(r->password, c.password) << c.what;
        }
    }
    // The secret store's password wins over the file's.
    ASSERT_FALSE(storage::writeAtomically(store.folder() / "rec.json", "{" + good + R"(,"password":"old-11-pass"})"));
    // Stored directly instead of through save, which would rewrite the file without its password
    // member and leave nothing to win over.
    platform::system::keychainQueue().sync([&] { return keychain->store(ShareStore::passwordService, "rec", "new-22-pass"); });
    EXPECT_EQ(read("rec")->password, "new-22-pass");
    EXPECT_FALSE(read("missing"));
}

TEST_F(ShareStoreTest, RecordIdsThatAreNotAFileNameAreRefused) {
    // Each id would go wrong as a path: "../escape" would land beside the "Shares" folder, "a/b"
    // in a subfolder, and the empty one would give just ".json".
    for (const char* id : {"../escape", "a/b", "", ".."}) {
        store.save(record(), id);
        EXPECT_FALSE(read(id)) << id;
    }
    EXPECT_FALSE(storage::fileExists(support / "escape.json"));
    // The id is refused before any folder is made, so not even "Shares" exists.
    EXPECT_FALSE(storage::fileExists(store.folder()));
}

TEST_F(ShareStoreTest, PendingClosesKeepTheirOwnFolderAndFileRules) {
    EXPECT_TRUE(store.pendingCloses("rec-1").empty());
    // Nothing exists yet, so this one call has to make both "Shares" and "Closing", whose modes
    // are checked below.
    store.setPendingCloses("rec-1", {{"old-1", "u1"}, {"old-2", "u2"}});
    EXPECT_EQ(store.pendingCloses("rec-1"), (std::vector<PendingClose>{{"old-1", "u1"}, {"old-2", "u2"}}));
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(store.folder() / "Closing"), 0700u);
    EXPECT_EQ(modeOf(store.folder() / "Closing" / "rec-1.json"), 0600u);
    // Not a share record: the record file of "rec-1" stays its own.
    EXPECT_FALSE(read("rec-1"));
    store.setPendingCloses("rec-1", {});
    EXPECT_FALSE(storage::fileExists(store.folder() / "Closing" / "rec-1.json"));
}

TEST_F(ShareStoreTest, IdempotencySecretIsMadeOnceAndKeptInTheSecretStoreElseInAPrivateFile) {
    const std::string first = secret(store);
    // 32 random bytes written as hexadecimal give 64 characters.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(secret(store), first);
    EXPECT_EQ(kept(ShareStore::keyService, ShareStore::keyAccount), first);
    // The file is only the fallback; once the secret store has accepted the secret, none is
    // written.
    EXPECT_FALSE(storage::fileExists(support / ShareStore::keyFileName));

    auto none = std::make_shared<platform::system::SimulatedKeychain>();
    none->unavailable = true;
    // A support folder and a secret store of its own, so the first secret cannot be found and a
    // new one has to be made.
    ShareStore fileOnly(dirs.dataHome() / "Other", none);
    const std::string second = secret(fileOnly);
    EXPECT_NE(second, first);
    // With the secret store unavailable, the same value can only come from the file written by the
    // first call.
    EXPECT_EQ(secret(fileOnly), second);
    EXPECT_EQ(modeOf(dirs.dataHome() / "Other" / ShareStore::keyFileName), 0600u);
    EXPECT_EQ(log().find(second), std::string::npos);
}

}  // namespace
}  // namespace ondrel
