/*
 * Tests how API keys are saved to private files, read back through a cache, moved over from the
 * older Keychain item and removed, and how the client's key state follows. The cache outlives a
 * single test, so tests reset it to imitate a new launch. Keychain work finishes in the background
 * and hands its result over on the main loop, so a test waits for the Keychain, runs the loop, or
 * does both before it checks an outcome.
 */
#include "app/ai/ai_test_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace ondrel {
namespace {

using namespace std::chrono_literals;

class KeyStoreTest : public testing::AIClientTest {
protected:
    KeyStoreTest() {
        // The cache is static state; without this reset, keys and remembered misses would leak
        // from one test into the next.
        AIKey::resetCacheForTesting();
        server.setDefault("POST", "/v1/chat/completions",
                          testing::ScriptedReply::json(200, R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})"));
    }
    static mode_t modeOf(const std::filesystem::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Drops the file type and keeps the permission bits. If stat fails, st stays zeroed and
        // the result 0 matches none of the expected modes.
        return st.st_mode & 07777;
    }
    // Writes past AIKey, so whatever the cache already holds for that key stays as it was.
    void writeFile(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

TEST_F(KeyStoreTest, FileNamesAndFolder) {
    EXPECT_EQ(AIKey::fileName("dora"), "dora-api-key");
    EXPECT_EQ(AIKey::fileName("openrouter"), "ai-key-openrouter");
    EXPECT_EQ(AIKey::fileName("custom"), "ai-key-custom");
    EXPECT_EQ(AIKey::folder().parent_path(), dirs.dataHome());
}

TEST_F(KeyStoreTest, SavedKeyFileIsPrivateFromCreation) {
    ::umask(0);  // even a permissive umask must not widen the file
    ASSERT_TRUE(AIKey::write("sk-secret", "openrouter"));
    ::umask(022);
    auto path = AIKey::path("openrouter");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(AIKey::folder()), 0700u);
    EXPECT_EQ(*platform::storage::readFile(path), "sk-secret");
    // An existing file with wider rights is narrowed and replaced, not appended to.
    ::chmod(path.c_str(), 0644);
    // The second key is shorter on purpose: overwriting in place without truncating would leave
    // "k2-secret".
    ASSERT_TRUE(AIKey::write("k2", "openrouter"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(*platform::storage::readFile(path), "k2");
    for (const auto& line : logLines()) EXPECT_EQ(line.find("sk-secret"), std::string::npos);
}

TEST_F(KeyStoreTest, ReadTrimsAndCachesMisses) {
    writeFile(AIKey::path("zenmux"), "  sk-ai-1\n");
    EXPECT_EQ(AIKey::read("zenmux"), "sk-ai-1");
    // A file with nothing but white space counts as no key, not as an empty key.
    writeFile(AIKey::path("openai"), "   ");
    EXPECT_FALSE(AIKey::read("openai"));
    writeFile(AIKey::path("openai"), "filled by hand");
    EXPECT_FALSE(AIKey::read("openai"));  // the miss is remembered for the run
    // Must clear both places: a cached value left behind would still answer the read, and a file
    // left behind would bring the key back on the next launch.
    AIKey::remove("zenmux");
    EXPECT_FALSE(AIKey::read("zenmux"));
    EXPECT_FALSE(std::filesystem::exists(AIKey::path("zenmux")));
}

TEST_F(KeyStoreTest, LegacyKeychainItemMovesIntoTheKeyFileOnceOffTheMainThread) {
    AIKey::waitForKeychainForTesting();  // the client's own look-up at its creation
    keychain->mainThread = std::this_thread::get_id();
    keychain->store(AIKey::legacyService(), "dora", "legacy-key");
    // The store call above runs on this very thread, so counting starts only after it.
    keychain->callsOnMainThread = 0;
    AIKey::resetCacheForTesting();
    EXPECT_FALSE(AIKey::read("dora")) << "reading the key file never waits for the Keychain";
    // The read above left a remembered miss; clearing it puts the move in the position of a fresh
    // launch.
    AIKey::resetCacheForTesting();
    std::optional<std::string> moved;
    AIKey::moveLegacyItem([&](std::string key) { moved = key; });
    ASSERT_TRUE(testing::runUntil([&] { return moved.has_value(); }));
    EXPECT_EQ(moved, "legacy-key");
    EXPECT_EQ(AIKey::read("dora"), "legacy-key");
    EXPECT_EQ(modeOf(AIKey::path("dora")), 0600u);
    EXPECT_EQ(modeOf(AIKey::folder()), 0700u);
    // Lets the background work end, so that the call count and the item's deletion are final when
    // checked.
    AIKey::waitForKeychainForTesting();
    EXPECT_EQ(keychain->callsOnMainThread, 0u);
    EXPECT_FALSE(keychain->exists(AIKey::legacyService(), "dora"));
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ai key: moved from the Keychain to the key file"), lines.end());
    AIKey::resetCacheForTesting();  // a later launch: the key file answers, the Keychain is not asked
    const size_t calls = keychain->calls;
    AIKey::moveLegacyItem([&](std::string) { ADD_FAILURE() << "moved twice"; });
    EXPECT_EQ(AIKey::read("dora"), "legacy-key");
    EXPECT_EQ(keychain->calls, calls);
    // Removing the Dora key removes both places.
    keychain->store(AIKey::legacyService(), "dora", "again");
    AIKey::remove("dora");
    AIKey::waitForKeychainForTesting();
    EXPECT_FALSE(keychain->exists(AIKey::legacyService(), "dora"));
    // Forces the next read to look at the disk instead of repeating what the removal left in
    // memory.
    AIKey::resetCacheForTesting();
    EXPECT_FALSE(AIKey::read("dora"));
}

TEST_F(KeyStoreTest, WithoutASecretServiceTheKeychainIsNotAsked) {
    AIKey::waitForKeychainForTesting();
    keychain->unavailable = true;
    keychain->calls = 0;
    AIKey::resetCacheForTesting();
    AIKey::moveLegacyItem([&](std::string) { ADD_FAILURE() << "nothing to move"; });
    AIKey::remove("dora");
    AIKey::waitForKeychainForTesting();
    // Gives a wrongly posted hand-over the chance to run, so that the failing callback would be
    // noticed.
    mainLoop.runUntilIdle();
    EXPECT_EQ(keychain->calls, 0u);
}

TEST_F(KeyStoreTest, KeyRemovedWhileTheMoveIsUnderWayStaysRemoved) {
    AIKey::waitForKeychainForTesting();
    keychain->store(AIKey::legacyService(), "dora", "legacy-key");
    AIKey::resetCacheForTesting();
    bool moved = false;
    AIKey::moveLegacyItem([&](std::string) { moved = true; });
    AIKey::waitForKeychainForTesting();  // the item is read; its hand-over waits on the main loop
    // The removal falls between reading the item and handing it over. The pending hand-over must
    // notice this, or it would write the removed key back to disk.
    AIKey::remove("dora");
    AIKey::waitForKeychainForTesting();
    mainLoop.runUntilIdle();
    EXPECT_FALSE(moved);
    EXPECT_FALSE(std::filesystem::exists(AIKey::path("dora")));
    EXPECT_FALSE(AIKey::read("dora"));
    EXPECT_FALSE(keychain->exists(AIKey::legacyService(), "dora"));
}

TEST_F(KeyStoreTest, NewClientLearnsOfTheMovedKeyWhenItArrives) {
    AIKey::waitForKeychainForTesting();
    keychain->store(AIKey::legacyService(), "dora", "legacy-key");
    AIKey::resetCacheForTesting();
    auto fresh = RivoZuvizo::create(&http);
    // The client starts without a key because only the old item exists. Once the move delivers it,
    // the state becomes unchecked, since no request has tried the key yet.
    EXPECT_TRUE(fresh->keyState.peek().is(RivoZuvizo::KeyState::Kind::none));
    ASSERT_TRUE(testing::runUntil([&] { return fresh->keyState.peek().is(RivoZuvizo::KeyState::Kind::unchecked); }));
    EXPECT_EQ(AIKey::read("dora"), "legacy-key");
}

TEST_F(KeyStoreTest, FailedMoveLeavesTheItemAndStillServesTheKey) {
    keychain->store(AIKey::legacyService(), "dora", "legacy-key");
    // A folder where the key file should be makes the save fail.
    std::filesystem::create_directories(AIKey::path("dora"));
    AIKey::resetCacheForTesting();
    std::optional<std::string> moved;
    AIKey::moveLegacyItem([&](std::string key) { moved = key; });
    ASSERT_TRUE(testing::runUntil([&] { return moved.has_value(); }));
    // A folder occupies the file's path, so this answer comes from memory. The Keychain item has
    // to survive, because it is the only lasting copy.
    EXPECT_EQ(AIKey::read("dora"), "legacy-key");
    EXPECT_TRUE(keychain->exists(AIKey::legacyService(), "dora"));
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ai key: could not create the key file"), lines.end());
}

TEST_F(KeyStoreTest, ClientKeyRulesForTheCustomService) {
    useProvider(AIProvider::Kind::custom, std::nullopt);
    AIKey::resetCacheForTesting();
    // An empty string differs from no value here: it means that requests may go out without a key,
    // which is why hasKey() holds on the next line.
    EXPECT_EQ(client->key(), "");  // nearby server, no stored key
    EXPECT_TRUE(client->hasKey());
    client->removeKey();
    // Removal leads to unchecked and not to none, because a nearby server remains usable without a
    // key.
    EXPECT_TRUE(client->keyState.peek().is(RivoZuvizo::KeyState::Kind::unchecked));
    config.base = Url::parse("https://api.example.com/v1/");
    EXPECT_FALSE(client->key());
    config.base.reset();
    AIKey::cache("custom", "stored");
    EXPECT_FALSE(client->key());  // an unusable address has no key, whatever is stored
    client->hideKey = true;
    config.base = Url::parse("https://api.example.com/v1/");
    // The address is usable and a key is cached, so hideKey alone accounts for the missing key.
    EXPECT_FALSE(client->key());
}

TEST_F(KeyStoreTest, SetKeyStoresTrimmedAndChecks) {
    // Input that trims to nothing is dropped before any request or file write.
    await(client->setKey("  \n "));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(AIKey::path("dora")));

    await(client->setKey("  new-key\n"));
    EXPECT_EQ(*platform::storage::readFile(AIKey::path("dora")), "new-key");
    EXPECT_EQ(server.lastRequest()->header("Authorization"), "Bearer new-key");
    EXPECT_TRUE(client->keyState.peek().is(RivoZuvizo::KeyState::Kind::ok));

    client->hideKey = true;
    // With hideKey set, the new key is not saved: the state turns invalid and the file keeps the
    // earlier key.
    await(client->setKey("other"));
    EXPECT_TRUE(client->keyState.peek().is(RivoZuvizo::KeyState::Kind::invalid));
    EXPECT_EQ(*platform::storage::readFile(AIKey::path("dora")), "new-key");
}

TEST_F(KeyStoreTest, KeyStateTakesTheLastTimedPassedStep) {
    AIKey::cache("dora", "k");
    AICheck c;
    c.set(AICheck::StepID::reach, AICheck::State::ok(0.4));
    // This step passed without a time, so it has no duration to offer for the key state.
    c.set(AICheck::StepID::key, AICheck::State::ok());
    c.at = platform::runtime::Date{};
    client->aiCheck.set(c);
    // A generation that differs from the client's current one marks a result for other settings,
    // so the check must stay untouched.
    client->observe(std::nullopt, 0, false, client->settingsGeneration() + 1);  // older settings: ignored
    EXPECT_EQ(client->aiCheck.peek(), c);
    client->observe(std::nullopt, 1.7, false, client->settingsGeneration());  // a real request passed the text step
    EXPECT_EQ(client->keyState.peek(), RivoZuvizo::KeyState::ok(1.7));
    EXPECT_TRUE(client->aiCheck.peek().passive);
}

}  // namespace
}  // namespace ondrel
