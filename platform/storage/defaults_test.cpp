/*
 * Checks the key-value stores through their public calls: what the typed reads return, how
 * registered fallbacks give way to stored values, and what ends up in the JSON file. Tests of
 * plain value behaviour use an in-memory store and read its write log. File tests flush a store or
 * let it go out of scope, then open a second store on the same path, which can know just what
 * reached the disk. The log sink, the rename hook and the process-wide store outlive a test, so
 * the tests that set them also reset them.
 */
#include "platform/storage/defaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/storage/files.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::storage {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// What each typed getter gives for one stored value.
struct TypedCase {
    // Also becomes part of the generated test name, after the lambda below the table has replaced
    // characters not allowed there.
    const char* name;
    json stored;
    // Here and in the other optional fields, an empty value means that the getter must return
    // nothing.
    std::optional<bool> boolean;
    std::optional<std::int64_t> integer;
    std::optional<double> number;
    std::optional<std::string> string;
    std::optional<std::vector<std::string>> array;
    std::optional<StringMap> map;
    ValueKind kind;
};

class TypedReadTest : public ::testing::TestWithParam<TypedCase> {};

// Puts one stored value through the strict getters, so a getter that accepts too much fails just
// as one that accepts too little.
TEST_P(TypedReadTest, GetterGivesValueOnlyForItsType) {
    const TypedCase& c = GetParam();
    MemoryDefaults d(json{{"k", c.stored}});
    EXPECT_EQ(d.boolean("k"), c.boolean);
    EXPECT_EQ(d.integer("k"), c.integer);
    EXPECT_EQ(d.number("k"), c.number);
    EXPECT_EQ(d.string("k"), c.string);
    EXPECT_EQ(d.stringArray("k"), c.array);
    EXPECT_EQ(d.stringMap("k"), c.map);
    // A stored null still reports a kind, Null, whereas an absent key reports none.
    EXPECT_EQ(d.kind("k"), c.kind);
    // No row stores a date, so texts and maps in the table must not pass for one.
    EXPECT_FALSE(d.date("k"));
    EXPECT_EQ(d.jsonValue("k"), c.stored);
}

const std::nullopt_t no = std::nullopt;

// After the name and the stored value, a row lists boolean, integer, number, string, array, map
// and kind. Many rows sit at the borders between types: 61.0 reads as integer 61 yet keeps the
// kind Double, 4.5 and 1e300 have no int64 form, and the largest unsigned 64-bit value reads as a
// double although its kind is Integer. An empty array passes as a text array because no element
// breaks the rule.
INSTANTIATE_TEST_SUITE_P(
    Defaults, TypedReadTest,
    ::testing::Values(
        TypedCase{"bool", true, true, no, no, no, no, no, ValueKind::Bool},
        TypedCase{"integer", 42, no, 42, 42.0, no, no, no, ValueKind::Integer},
        TypedCase{"negative", -7, no, -7, -7.0, no, no, no, ValueKind::Integer},
        TypedCase{"whole double", 61.0, no, 61, 61.0, no, no, no, ValueKind::Double},
        TypedCase{"fraction", 4.5, no, no, 4.5, no, no, no, ValueKind::Double},
        TypedCase{"huge double", 1e300, no, no, 1e300, no, no, no, ValueKind::Double},
        TypedCase{"unsigned beyond int64", json(std::uint64_t(18446744073709551615ull)), no, no,
                  18446744073709551615.0, no, no, no, ValueKind::Integer},
        TypedCase{"text", "61:0", no, no, no, "61:0", no, no, ValueKind::String},
        TypedCase{"text that looks true", "true", no, no, no, "true", no, no, ValueKind::String},
        TypedCase{"text array", json::array({"en", "ja"}), no, no, no, no, std::vector<std::string>{"en", "ja"}, no,
                  ValueKind::Array},
        TypedCase{"empty array", json::array(), no, no, no, no, std::vector<std::string>{}, no, ValueKind::Array},
        TypedCase{"mixed array", json::array({"en", 1}), no, no, no, no, no, no, ValueKind::Array},
        TypedCase{"text map", json{{"dora", "m1"}}, no, no, no, no, no, StringMap{{"dora", "m1"}}, ValueKind::Map},
        TypedCase{"map with a number", json{{"dora", "m1"}, {"x", 2}}, no, no, no, no, no, no, ValueKind::Map},
        TypedCase{"null", nullptr, no, no, no, no, no, no, ValueKind::Null}),
    [](const auto& info) {
        // GoogleTest takes letters, digits and underscores here and needs unique names, so "whole
        // double" becomes "whole_double". Two rows that differ just in punctuation would clash.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(DefaultsTest, AbsentKeyGivesNothing) {
    MemoryDefaults d;
    EXPECT_FALSE(d.boolean("x"));
    EXPECT_FALSE(d.integer("x"));
    EXPECT_FALSE(d.string("x"));
    EXPECT_FALSE(d.kind("x"));
    // A plain bool cannot say "absent", so this read gives false where the typed getters return
    // nothing.
    EXPECT_FALSE(d.boolValue("x"));
    EXPECT_FALSE(d.contains("x"));
}

TEST(DefaultsTest, BoolValueTurnsNumbersAndTextsIntoFlags) {
    struct Case {
        json stored;
        bool expected;
    };
    // In "  +0001" the blanks, the sign and three zeros are skipped and the 1 decides, giving
    // true. In "000" nothing is left after the zeros, so it is false. Arrays and objects are false
    // even when they hold a true.
    const Case cases[] = {
        {true, true},    {false, false},  {1, true},         {0, false},       {-3, true},    {0.0, false},
        {0.25, true},    {"YES", true},   {"yes", true},     {"true", true},   {"T", true},   {"1", true},
        {"  +0001", true}, {"NO", false}, {"false", false},  {"0", false},     {"", false},   {"abc", false},
        {"000", false},  {json::array({true}), false},       {json{{"a", true}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        MemoryDefaults d(json{{"k", c.stored}});
        EXPECT_EQ(d.boolValue("k"), c.expected);
    }
}

TEST(DefaultsTest, DateRoundTripsToTheMicrosecondAndIsNoOtherType) {
    MemoryDefaults d;
    using namespace std::chrono;
    // The 123456 microseconds would come back as 123000 if the stored form kept just milliseconds.
    Date when = sys_days(2026y / 3 / 1) + 9h + 30min + 5s + microseconds(123456);
    d.setDate("historyImportedAt", when);
    EXPECT_EQ(d.date("historyImportedAt"), when);
    EXPECT_EQ(d.kind("historyImportedAt"), ValueKind::Date);
    EXPECT_FALSE(d.string("historyImportedAt"));
    // A date is kept as an object with one text member, so without special treatment it would pass
    // as a text map.
    EXPECT_FALSE(d.stringMap("historyImportedAt"));
    // This is -500000 microseconds from the epoch. Splitting it by truncation would give second 0
    // instead of -1, so the case guards the rounding direction.
    Date before1970 = sys_days(1969y / 12 / 31) + 23h + 59min + 59s + microseconds(500000);
    d.setDate("old", before1970);
    EXPECT_EQ(d.date("old"), before1970);
}

TEST(DefaultsTest, SettersStoreTheirTypes) {
    MemoryDefaults d;
    d.setBool("b", true);
    d.setInteger("i", -9000000000LL);
    d.setDouble("x", 4.0);
    d.setString("s", "中文");
    d.setStringArray("a", {"en", "ja"});
    d.setStringMap("m", {{"en", "v1"}, {"ja", "v2"}});
    d.setJsonValue("j", json{{"nested", json::array({1, 2})}});
    EXPECT_EQ(d.boolean("b"), true);
    EXPECT_EQ(d.integer("i"), -9000000000LL);
    EXPECT_EQ(d.kind("x"), ValueKind::Double);  // stays a double even when whole
    EXPECT_EQ(d.number("x"), 4.0);
    EXPECT_EQ(d.string("s"), "中文");
    EXPECT_EQ(d.stringArray("a"), (std::vector<std::string>{"en", "ja"}));
    EXPECT_EQ(d.stringMap("m"), (StringMap{{"en", "v1"}, {"ja", "v2"}}));
    EXPECT_EQ(d.jsonValue("j"), (json{{"nested", json::array({1, 2})}}));
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "b", "i", "j", "m", "s", "x"}));
}

TEST(DefaultsTest, NonFiniteNumbersAreNotStored) {
    MemoryDefaults d;
    d.setDouble("x", 1.5);
    d.setDouble("x", std::numeric_limits<double>::quiet_NaN());
    d.setDouble("x", std::numeric_limits<double>::infinity());
    // One bad element rejects the whole array; the 1.0 beside it is not kept either.
    d.setJsonValue("j", json::array({1.0, std::numeric_limits<double>::infinity()}));
    EXPECT_EQ(d.number("x"), 1.5);
    EXPECT_FALSE(d.contains("j"));
    // Ignored calls leave no record: of the three calls on x, the first alone is listed.
    EXPECT_EQ(d.writtenKeys(), std::vector<std::string>{"x"});
}

TEST(DefaultsTest, RegistrationDomainIsTheFallback) {
    MemoryDefaults d;
    d.registerBool("NSFullScreenMenuItemEverywhere", false);
    d.registerDefaults(json{{"overlayHideAfter", 4.0}, {"target", "system"}});
    d.registerDefaults(json{{"target", "en"}});  // later registrations win
    d.registerDefaults(json::array({1}));        // not an object: ignored
    // Stricter than EXPECT_FALSE: an empty optional does not equal false, so the registered value
    // must really have been found.
    EXPECT_EQ(d.boolean("NSFullScreenMenuItemEverywhere"), false);
    EXPECT_EQ(d.string("target"), "en");
    EXPECT_FALSE(d.contains("target"));
    EXPECT_TRUE(d.keys().empty());
    EXPECT_TRUE(d.writes().empty());

    d.setString("target", "ja");
    EXPECT_EQ(d.string("target"), "ja");
    d.remove("target");
    EXPECT_EQ(d.string("target"), "en");
    // A stored value of another type hides the registered one.
    d.setInteger("overlayHideAfter", 3);
    EXPECT_EQ(d.number("overlayHideAfter"), 3.0);
    d.setString("overlayHideAfter", "soon");
    // The fallback depends on whether the key is stored, not on whether the stored value fits, so
    // "soon" gives nothing rather than 4.0.
    EXPECT_FALSE(d.number("overlayHideAfter"));
}

TEST(MemoryDefaultsTest, RecordsEveryWriteInOrder) {
    // Contents given at construction are not recorded, so "pre" first enters the log when it is
    // removed.
    MemoryDefaults d(json{{"pre", 1}});
    d.setBool("speakerVoices", true);
    d.setBool("speakerVoices", true);  // equal values are still writes
    d.setString("ondrel.mine", "en");
    d.setStringArray("ondrel.recentTheirs", {"ja"});
    d.setDouble("overlayHideAfter", 4.0);
    d.remove("pre");
    d.remove("never-there");  // nothing to remove: no write
    auto writes = d.writes();
    // Stops the test on a wrong count, because the checks below index up to writes[5]. Seven calls
    // were made, and the last one found nothing to remove.
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_THAT(d.writtenKeys(), ElementsAre("speakerVoices", "speakerVoices", "ondrel.mine", "ondrel.recentTheirs",
                                             "overlayHideAfter", "pre"));
    EXPECT_EQ(writes[0].value, "true");
    EXPECT_EQ(writes[2].value, "\"en\"");
    EXPECT_EQ(writes[3].value, "[\"ja\"]");
    // A whole double keeps its decimal point in the text, which lets a parser tell it from an
    // integer.
    EXPECT_EQ(writes[4].value, "4.0");
    EXPECT_TRUE(writes[5].removed);
    EXPECT_FALSE(writes[4].removed);
    d.clearWrites();
    EXPECT_TRUE(d.writes().empty());
}

TEST(MemoryDefaultsTest, ConcurrentWritersAndReaders) {
    MemoryDefaults d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread has ten keys of its own, so a key's final value does not depend on
                // how the threads interleave.
                std::string key = "k" + std::to_string(t) + "-" + std::to_string(i % 10);
                d.setInteger(key, i);
                (void)d.integer(key);
                (void)d.keys();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads with 200 writes make 800 records, and 4 threads with 10 keys make 40 keys.
    EXPECT_EQ(d.writes().size(), 800u);
    EXPECT_EQ(d.keys().size(), 40u);
    // 199 is the last i for which i % 10 is 9.
    EXPECT_EQ(d.integer("k3-9"), 199);
}

class FileDefaultsTest : public ondrel::testing::TempDirTest {
protected:
    // Must equal standardPath(), which the last test checks. The folder is not created here, so
    // tests that plant bytes in the file create it first.
    fs::path file() const { return dirs.configHome() / "Ondrel" / "defaults.json"; }
};

TEST_F(FileDefaultsTest, RoundTripThroughTheFile) {
    using namespace std::chrono;
    Date when = sys_days(2026y / 3 / 1) + 9h + microseconds(7);
    {
        // The destructor flushes at the end of this scope, so the second store below reads
        // finished contents.
        FileDefaults d(file());
        EXPECT_TRUE(d.keys().empty());
        d.setBool("speakEnabled", true);
        d.setDouble("silenceMinutes", 10.0);
        d.setDouble("overlayHideAfter", 2.5);
        d.setInteger("count", 3);
        d.setString("target", "ja");
        d.setStringArray("ondrel.recentTheirs", {"ja", "en"});
        d.setStringMap("aiModels", {{"dora", "Dora-3.1-flash"}});
        d.setDate("historyImportedAt", when);
        // Set and then removed, to show that a removal reaches the disk and not just the memory.
        d.setString("gone", "x");
        d.remove("gone");
        EXPECT_TRUE(d.lastWriteSucceeded());
        EXPECT_TRUE(d.synchronize());
    }
    FileDefaults again(file());
    EXPECT_EQ(again.boolean("speakEnabled"), true);
    EXPECT_EQ(again.number("silenceMinutes"), 10.0);
    EXPECT_EQ(again.number("overlayHideAfter"), 2.5);
    EXPECT_EQ(again.integer("count"), 3);
    EXPECT_EQ(again.string("target"), "ja");
    EXPECT_EQ(again.stringArray("ondrel.recentTheirs"), (std::vector<std::string>{"ja", "en"}));
    EXPECT_EQ(again.stringMap("aiModels"), (StringMap{{"dora", "Dora-3.1-flash"}}));
    EXPECT_EQ(again.date("historyImportedAt"), when);
    EXPECT_FALSE(again.contains("gone"));

    auto parsed = json::parse(readFile(file()).value());
    EXPECT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["target"], "ja");

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileDefaultsTest, CorruptFileStartsEmptyAndIsKeptAside) {
    // Nested far deeper than anything the program writes: read, it would overflow the writer's stack.
    const std::string deep = "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
    // Four ways to be unusable: cut off before the closing brace, valid JSON that is not an
    // object, bytes that are not JSON even once replaced, and nesting 50000 levels deep.
    for (const std::string& bytes : {std::string("{\"target\": \"ja\""), std::string("[1, 2]"),
                                     std::string("\xff\xfe garbage"), deep}) {
        SCOPED_TRACE(bytes.substr(0, 40));
        // These helpers return an error or nothing, so a false result means success.
        ASSERT_FALSE(createFolder(file().parent_path()));
        ASSERT_FALSE(writeAtomically(file(), bytes));
        fs::path aside = file();
        aside += ".corrupt";
        // Frees the name for this round. If the previous copy were still there, the new one would
        // go to ".corrupt-2" and the check below would read old bytes.
        ASSERT_FALSE(removeItem(aside));
        {
            FileDefaults d(file());
            EXPECT_TRUE(d.keys().empty());
            EXPECT_EQ(readFile(file()), bytes);  // loading leaves it alone
            // The first change causes the move aside, and the end of the scope waits until the
            // disk has caught up.
            d.setBool("speakEnabled", true);
        }
        EXPECT_EQ(readFile(aside), bytes);
        FileDefaults again(file());
        EXPECT_EQ(again.boolean("speakEnabled"), true);
    }
}

TEST_F(FileDefaultsTest, BytesThatAreNotUtf8CostOnlyThemselves) {
    std::vector<std::string> log;
    // The sink refers to the local log but stays installed in the process, so it is taken out
    // again before log goes out of scope.
    Defaults::setLog([&](const std::string& line) { log.push_back(line); });
    // \xc3 opens a two-byte sequence, but \x28 is a plain "(" and cannot continue it. One byte
    // therefore becomes U+FFFD and the parenthesis survives.
    const std::string bytes = "{\"onboarded\": true, \"subtitleFontSize\": 30, \"note\": \"caf\xc3\x28\"}";
    ASSERT_FALSE(createFolder(file().parent_path()));
    ASSERT_FALSE(writeAtomically(file(), bytes));
    {
        FileDefaults d(file());
        EXPECT_EQ(d.boolean("onboarded"), true);
        EXPECT_EQ(d.integer("subtitleFontSize"), 30);
        EXPECT_EQ(d.string("note"), "caf\uFFFD(");
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("not UTF-8") != std::string::npos; }), 1);
        d.setBool("speakEnabled", true);
    }
    Defaults::setLog(nullptr);
    fs::path aside = file();
    aside += ".corrupt";
    EXPECT_EQ(readFile(aside), bytes) << "the bytes as they were are kept";
    FileDefaults again(file());
    EXPECT_EQ(again.keys(), (std::vector<std::string>{"note", "onboarded", "speakEnabled", "subtitleFontSize"}));
}

TEST_F(FileDefaultsTest, ASecondCorruptFileNeverReplacesTheFirstCopy) {
    // In the last text the bad byte stands outside any string, so replacing it still leaves
    // invalid JSON.
    const std::string copies[] = {"{\"target\": ", "[1, 2]", "{\"x\": \xff}"};
    ASSERT_FALSE(createFolder(file().parent_path()));
    for (const auto& bytes : copies) {
        // Overwrites the good file left by the previous round, so each round starts from a damaged
        // one.
        ASSERT_FALSE(writeAtomically(file(), bytes));
        FileDefaults d(file());
        d.setBool("speakEnabled", true);
    }
    const char* names[] = {".corrupt", ".corrupt-2", ".corrupt-3"};
    for (int i = 0; i < 3; ++i) {
        fs::path aside = file();
        aside += names[i];
        EXPECT_EQ(readFile(aside), copies[i]) << names[i];
    }
}

TEST_F(FileDefaultsTest, FailedWriteIsReportedAndKeepsTheOldFile) {
    FileDefaults d(file());
    d.setString("target", "ja");
    // Gets "ja" onto the disk before the hook is installed; otherwise that write could be the one
    // to fail, leaving no old file to keep.
    d.flush();
    // Fails the replacement once the temporary file is complete but before it takes the target's
    // name. The hook applies to the whole process, so it is cleared before the write that has to
    // succeed.
    setBeforeRenameHookForTesting([](const fs::path&, const fs::path&) -> std::optional<std::error_code> {
        return std::make_error_code(std::errc::no_space_on_device);
    });
    d.setString("target", "fr");
    EXPECT_FALSE(d.lastWriteSucceeded());
    setBeforeRenameHookForTesting(nullptr);
    EXPECT_EQ(d.string("target"), "fr");  // the running process keeps the value
    EXPECT_EQ(FileDefaults(file()).string("target"), "ja");
    d.setBool("x", true);  // the next write carries everything
    EXPECT_TRUE(d.lastWriteSucceeded());
    EXPECT_EQ(FileDefaults(file()).string("target"), "fr");
}

TEST_F(FileDefaultsTest, BurstsEndWithTheNewestContentsOnDisk) {
    FileDefaults d(file());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 100; ++i) d.setInteger("writer" + std::to_string(t), i);
        });
    }
    for (auto& thread : threads) thread.join();
    d.setString("last", "yes");
    d.flush();
    FileDefaults again(file());
    // Each thread counts from 0 to 99 on its own key, so 99 must win however many steps in between
    // were merged.
    EXPECT_EQ(again.integer("writer0"), 99);
    EXPECT_EQ(again.integer("writer2"), 99);
    EXPECT_EQ(again.string("last"), "yes");
}

TEST_F(FileDefaultsTest, ProcessExitWritesWhatIsPending) {
    // In this style the child starts the test program afresh instead of just forking, which
    // matters where threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process runs this test again from the start, with a fixture of its own: it keeps the
    // parent's path by not overwriting the variable.
    ::setenv("ONDREL_EXIT_TEST_DEFAULTS", (dirs.root() / "exit" / "defaults.json").c_str(), 0);
    // Copied into a path now, since the variable is removed before the final check.
    fs::path path = std::getenv("ONDREL_EXIT_TEST_DEFAULTS");
    // The child makes 501 quick writes and leaves without a flush. std::exit does not unwind the
    // stack, so the last value has to be saved by what runs at process exit.
    EXPECT_EXIT(
        {
            Defaults::setStandard(std::make_shared<FileDefaults>(std::getenv("ONDREL_EXIT_TEST_DEFAULTS")));
            for (int i = 0; i <= 500; ++i) Defaults::standard().setInteger("n", i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("ONDREL_EXIT_TEST_DEFAULTS");
    EXPECT_EQ(FileDefaults(path).integer("n"), 500);
}

TEST_F(FileDefaultsTest, StandardStoreFollowsTheConfigFolderAndCanBeReplaced) {
    EXPECT_EQ(Defaults::standardPath(), file());
    EXPECT_EQ(Defaults::standardPath("defaults-dev.json"), dirs.configHome() / "Ondrel" / "defaults-dev.json");

    Defaults::useStandardFile("defaults-dev.json");
    Defaults& dev = Defaults::standard();
    dev.setString("target", "ja");
    // Doubles as a type check: the cast throws std::bad_cast unless the store is a FileDefaults.
    dynamic_cast<FileDefaults&>(dev).flush();
    EXPECT_EQ(FileDefaults(dirs.configHome() / "Ondrel" / "defaults-dev.json").string("target"), "ja");
    // With another file chosen, the default one is not even created.
    EXPECT_FALSE(fileExists(file()));

    auto memory = std::make_shared<MemoryDefaults>();
    Defaults::setStandard(memory);
    Defaults::standard().setBool("debug", true);
    EXPECT_THAT(memory->writtenKeys(), ElementsAre("debug"));
    EXPECT_EQ(dev.string("target"), "ja");  // a store handed out before stays usable

    Defaults::setStandard(nullptr);
    // After the reset to null, this use builds the default file store, so the write must land in
    // file().
    Defaults::standard().setString("target", "fr");
    dynamic_cast<FileDefaults&>(Defaults::standard()).flush();
    EXPECT_EQ(FileDefaults(file()).string("target"), "fr");
    // Leaves an in-memory store installed, so later use of the process-wide store does not write
    // to a file.
    Defaults::setStandard(std::make_shared<MemoryDefaults>());
}

}  // namespace
}  // namespace ondrel::platform::storage
