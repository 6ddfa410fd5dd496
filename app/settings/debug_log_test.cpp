/*
 * Drives debugLog() against a real file and compares the bytes, permissions and file type left on
 * disk. The fixture redirects the process-wide log path into a fresh temporary folder and freezes
 * the process-wide clock, so expected lines can be written out literally. Because both settings
 * are shared by the whole process, they are put back after each test. The remaining cases cover
 * timestamp formatting, calls from several threads at once, and paths where the log has to drop
 * its line.
 */
#include "app/settings/debug_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison, not as an exception.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ondrel-log-test-XXXXXX").string();
        // mkdtemp replaces the trailing X characters inside tmpl itself, so tmpl holds the real
        // folder name only after this call. That is why dir_ is assigned afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "debug.log";
        setDebugLogPathOverride(path_.string());
        // 2026-03-04 05:06:07.891 UTC
        setDebugLogClock([] { return LogDate(sys_days(2026y / 3 / 4) + 5h + 6min + 7s + 891ms); });
    }
    void TearDown() override {
        // The override and the clock outlive the fixture object, so both are reset here. A
        // leftover override would send later lines to a folder that is about to be deleted.
        setDebugLogPathOverride(std::nullopt);
        setDebugLogClock(nullptr);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    fs::path path_;
};

TEST_F(DebugLogTest, FirstCallCreatesFileWithExactlyOneLineThenAppends) {
    debugLog("hello");
    EXPECT_EQ(readFile(path_), "2026-03-04 05:06:07 +0000 hello\n");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask strips the file-type bits from st_mode and leaves the permissions, which come from
    // the mode debugLog() passes to open().
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty message still yields a line, with the space after the timestamp kept. A newline
    // inside a message is written as it is, so one call can span two lines of the file.
    debugLog("");
    debugLog("two\nlines");
    EXPECT_EQ(readFile(path_),
              "2026-03-04 05:06:07 +0000 hello\n"
              "2026-03-04 05:06:07 +0000 \n"
              "2026-03-04 05:06:07 +0000 two\nlines\n");
}

TEST_F(DebugLogTest, TimeComesFromTheMainLoopClock) {
    // A null function empties the stored clock, which makes debugLog() ask the main run loop for
    // the time. Advancing that loop by 61 s moves the stamp from 03:00:00 to 03:01:01, carrying
    // into the minutes.
    setDebugLogClock(nullptr);
    testing::ScopedMainLoop main(LogDate(sys_days(2027y / 1 / 2) + 3h));
    debugLog("a");
    main.advance(61s);
    debugLog("b");
    EXPECT_EQ(readFile(path_), "2027-01-02 03:00:00 +0000 a\n2027-01-02 03:01:01 +0000 b\n");
}

TEST_F(DebugLogTest, NeverTruncatesExistingContent) {
    { std::ofstream(path_) << "earlier\n"; }
    debugLog("next");
    EXPECT_EQ(readFile(path_), "earlier\n2026-03-04 05:06:07 +0000 next\n");
}

// Fractions are dropped towards the past, on both sides of 1970. Half a second before the epoch
// therefore prints as 23:59:59 of 1969, where cutting towards zero would give 00:00:00 of 1970.
// Years below 1000 are padded to four digits.
TEST(DebugLogTimestamp, FormatsUtcToTheSecond) {
    struct Case {
        LogDate date;
        const char* text;
    } cases[] = {
        {LogDate(sys_days(1970y / 1 / 1)), "1970-01-01 00:00:00 +0000"},
        {LogDate(sys_days(2026y / 12 / 31) + 23h + 59min + 59s + 999999us), "2026-12-31 23:59:59 +0000"},
        {LogDate(sys_days(999y / 2 / 3) + 4h), "0999-02-03 04:00:00 +0000"},
        {LogDate(sys_days(1969y / 12 / 31) + 23h + 59min + 59s + 500ms), "1969-12-31 23:59:59 +0000"},
        // Beyond four-digit years: the nearest end of the range, never a wrapped or empty date.
        {LogDate(sys_days(12026y / 1 / 1)), "9999-12-31 23:59:59 +0000"},
        {LogDate(sys_days(-20y / 1 / 1)), "0000-01-01 00:00:00 +0000"},
        {LogDate::max(), "9999-12-31 23:59:59 +0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(debugLogTimestamp(c.date), c.text);
}

// The frozen clock gives all lines the same prefix, so a line that was split or mixed with another
// fails the prefix or suffix check below.
TEST_F(DebugLogTest, ConcurrentCallersNeverInterleave) {
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                debugLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, 'x'));
        });
    }
    // The threads have to be joined before the file is read, otherwise the count could miss lines
    // still being written.
    for (auto& th : threads) th.join();

    std::istringstream in(readFile(path_));
    std::string line;
    std::set<std::string> seen;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        const std::string prefix = "2026-03-04 05:06:07 +0000 thread ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // 201 is the separating space plus the 200 x characters that end each message.
        ASSERT_EQ(line.substr(line.size() - 201), " " + std::string(200, 'x')) << line;
        seen.insert(line);
    }
    // The count and the set work together: 8 * 500 = 4000 lines shows none was lost or split, and
    // 4000 distinct ones shows none was written twice in place of another.
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

TEST_F(DebugLogTest, LeavesAnythingButARegularFileAlone) {
    // A link planted at the path: neither the link nor its target changes.
    fs::path target = dir_ / "target";
    { std::ofstream(target) << "keep\n"; }
    fs::create_symlink(target, path_);
    debugLog("through link");
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(readFile(target), "keep\n");
    // Removes the link itself, not its target, and frees the path for the next kind of file.
    fs::remove(path_);

    // A folder, and a pipe nobody reads (which must not block).
    fs::create_directory(path_);
    // Opening a folder for writing fails, so the line is dropped before any write.
    debugLog("into folder");
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_TRUE(fs::is_empty(path_));
    fs::remove(path_);

    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    // With O_NONBLOCK, opening a pipe for writing fails at once when nobody reads it. Without that
    // flag this call would hang the test.
    debugLog("into pipe");
    EXPECT_TRUE(fs::is_fifo(path_));
    fs::remove(path_);

    // A path inside a missing folder: dropped, nothing created.
    setDebugLogPathOverride((dir_ / "missing" / "debug.log").string());
    // O_CREAT makes the file but not its parent folders, so open() fails here.
    debugLog("nowhere");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// An own log that others could read becomes private before anything more is written to it.
TEST_F(DebugLogTest, AnOwnLogReadableByOthersBecomesPrivate) {
    { std::ofstream(path_) << "earlier\n"; }
    ::chmod(path_.c_str(), 0644);
    // 0644 has bits within 0077, so debugLog() runs fchmod() first and writes only if that
    // succeeds.
    debugLog("meeting text");
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path_), "earlier\n2026-03-04 05:06:07 +0000 meeting text\n");
}

// A file planted by another user (in a shared /tmp) is not written into.
TEST_F(DebugLogTest, LeavesAFileOfAnotherUserAlone) {
    { std::ofstream(path_) << "planted\n"; }
    ::chmod(path_.c_str(), 0666);
    // Any uid other than our own will do. The 0666 mode above rules out permissions as the reason
    // for the dropped line, leaving the owner check in debugLog() to decide.
    const uid_t other = ::geteuid() + 1000;
    if (::chown(path_.c_str(), other, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a file away needs root";
    debugLog("not for them");
    EXPECT_EQ(readFile(path_), "planted\n");
}

}  // namespace
}  // namespace ondrel
