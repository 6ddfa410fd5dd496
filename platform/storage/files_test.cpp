/*
 * Checks the storage file functions against real files: atomic and private writes, appends, folder
 * creation, whole-file reads, listing, moving and removal. Paths are built under folder(), from
 * the temporary-directory fixture, and results are read back through the same API, or through stat
 * for permission bits. The mutating calls return an error or nothing, so ASSERT_FALSE around one
 * means it must succeed and EXPECT_TRUE means it must be refused. Two scope guards change state
 * the whole process shares, the umask and the rename hook, and undo it when a test leaves the
 * scope.
 */
#include "platform/storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::storage {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so a regular file's 0100644 compares as 0644. A failed stat
// is recorded without ending the test, and the zeroed struct then makes the result 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the umask for one test, so modes are shown to come from the code and not from the umask.
struct ScopedUmask {
    // umask() returns the mask it replaces, which is kept for the destructor. The mask belongs to
    // the process, so leaving it changed would alter the modes later tests see.
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

// The destructor clears the hook instead of putting back an earlier one, so two of these must not
// be nested. Hooks here capture test locals by reference; declare the guard after those locals so
// that it is destroyed, and the hook cleared, before they are.
struct ScopedRenameHook {
    explicit ScopedRenameHook(BeforeRenameHook hook) { setBeforeRenameHookForTesting(std::move(hook)); }
    ~ScopedRenameHook() { setBeforeRenameHookForTesting(nullptr); }
};

class FilesTest : public ondrel::testing::TempDirTest {
protected:
    fs::path folder() const { return dirs.root(); }
    // Bare file names in the order listFolder gives. An unreadable folder yields an empty list,
    // the same as an empty folder, so a test that must tell them apart calls listFolder itself.
    std::vector<std::string> names(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& p : listFolder(dir).value_or(std::vector<fs::path>{})) out.push_back(p.filename().string());
        return out;
    }
};

TEST_F(FilesTest, WriteAtomicallyCreatesAndReplaces) {
    fs::path file = folder() / "a.json";
    ASSERT_FALSE(writeAtomically(file, "first"));
    EXPECT_EQ(readFile(file), "first");
    ASSERT_FALSE(writeAtomically(file, std::string(100000, 'x')));
    EXPECT_EQ(readFile(file), std::string(100000, 'x'));
    // The empty write must drop the 100000 old bytes, and the comparison with "" also needs a
    // successful read, since an empty optional never equals a string.
    ASSERT_FALSE(writeAtomically(file, ""));
    EXPECT_EQ(readFile(file), "");
}

TEST_F(FilesTest, FailureBeforeRenameKeepsOldFileAndRemovesTemp) {
    struct Case {
        const char* name;
        bool existing;
        bool privateFile;
    };
    for (const Case& c : {Case{"new plain", false, false}, Case{"existing plain", true, false},
                          Case{"new private", false, true}, Case{"existing private", true, true}}) {
        SCOPED_TRACE(c.name);
        fs::path dir = folder() / c.name;
        ASSERT_FALSE(createFolder(dir));
        fs::path file = dir / "session.json";
        if (c.existing) {
            ASSERT_FALSE(writeAtomically(file, "old contents"));
        }

        fs::path seenTemp;
        ScopedRenameHook hook([&](const fs::path& temp, const fs::path&) -> std::optional<std::error_code> {
            seenTemp = temp;
            EXPECT_EQ(readFile(temp), "new contents");  // complete before the rename is tried
            return std::make_error_code(std::errc::io_error);
        });
        auto error = c.privateFile ? writePrivateFile(file, "new contents") : writeAtomically(file, "new contents");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, std::errc::io_error);
        EXPECT_EQ(error->operation, "rename");
        // Still empty if the hook never ran, and then the check that the temporary file is gone
        // would prove nothing.
        EXPECT_FALSE(seenTemp.empty());
        EXPECT_EQ(seenTemp.parent_path(), dir);  // same folder, so the rename cannot cross file systems
        EXPECT_FALSE(fileExists(seenTemp));
        if (c.existing) {
            EXPECT_EQ(readFile(file), "old contents");
            // Lists the whole folder, so a leftover under any name would fail, not just one at
            // seenTemp.
            EXPECT_EQ(names(dir), std::vector<std::string>{"session.json"});
        } else {
            EXPECT_FALSE(fileExists(file));
            EXPECT_TRUE(names(dir).empty());
        }
    }
}

TEST_F(FilesTest, WriteIntoMissingFolderFailsWithoutCreatingAnything) {
    fs::path file = folder() / "missing" / "a.json";
    auto error = writeAtomically(file, "x");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(error->operation, "open");
    EXPECT_FALSE(fileExists(folder() / "missing"));
    EXPECT_NE(error->message().find("missing"), std::string::npos);
}

// A reader racing the writer only ever sees one of the complete versions.
TEST_F(FilesTest, ConcurrentReaderNeverSeesATornFile) {
    fs::path file = folder() / "big.json";
    // The two versions differ in both length and letter, so a truncated or mixed read equals
    // neither.
    const std::string a(300000, 'a'), b(200000, 'b');
    ASSERT_FALSE(writeAtomically(file, a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            auto bytes = readFile(file);
            // The file exists before the thread starts and is replaced by rename, so at no moment
            // may the name be missing; a failed read counts as torn too.
            if (!bytes || (*bytes != a && *bytes != b)) ++torn;
            ++reads;
        }
    });
    // Starts with b over the initial a and alternates from there, so each write changes the
    // contents. Skipping fsync makes the writes cheaper and does not weaken what readers are
    // promised.
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(writeAtomically(file, i % 2 ? a : b, Durability::Unsynced));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST_F(FilesTest, WriteAtomicallyKeepsTheExistingMode) {
    ScopedUmask umask(0);
    fs::path file = folder() / "notes.txt";
    ASSERT_FALSE(writeAtomically(file, "one"));
    EXPECT_EQ(modeOf(file), 0666u);
    // 0640 is neither the default 0666 under this umask nor the private 0600, so finding it after
    // the next write shows that it was copied from the file being replaced.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_FALSE(writeAtomically(file, "two"));
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(readFile(file), "two");
}

TEST_F(FilesTest, PrivateFileIs0600FromCreation) {
    ScopedUmask umask(0);  // a plain open(0666) would give 0666 here
    struct Case {
        const char* name;
        std::optional<mode_t> existingMode;
    };
    // Existing modes wider than, equal to and narrower than 0600: unlike with writeAtomically,
    // none of them may carry over, so 0400 also ends as 0600.
    for (const Case& c : {Case{"new", std::nullopt}, Case{"replacing 0644", 0644}, Case{"replacing 0600", 0600},
                          Case{"replacing 0400", 0400}}) {
        SCOPED_TRACE(c.name);
        fs::path file = folder() / (std::string(c.name) + ".key");
        if (c.existingMode) {
            ASSERT_FALSE(writeAtomically(file, "old"));
            ASSERT_EQ(::chmod(file.c_str(), *c.existingMode), 0);
        }
        std::optional<mode_t> tempMode;
        ScopedRenameHook hook([&](const fs::path& temp, const fs::path&) -> std::optional<std::error_code> {
            tempMode = modeOf(temp);
            return std::nullopt;
        });
        ASSERT_FALSE(writePrivateFile(file, "secret"));
        EXPECT_EQ(tempMode, 0600u);  // no moment with wider rights before the rename
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(readFile(file), "secret");
    }
}

TEST_F(FilesTest, PrivateFolderCreatesParentsWith0700AndLeavesExistingOnes) {
    ScopedUmask umask(0);
    fs::path existing = folder() / "existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    fs::path leaf = existing / "a" / "b" / "c";
    ASSERT_FALSE(createPrivateFolder(leaf));
    EXPECT_EQ(modeOf(existing / "a"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(leaf), 0700u);
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_FALSE(createPrivateFolder(leaf));  // again: nothing to do

    ASSERT_FALSE(writeAtomically(folder() / "file", "x"));
    auto error = createPrivateFolder(folder() / "file" / "sub");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, std::errc::not_a_directory);
}

TEST_F(FilesTest, PrivateFolderTightensAnExistingOneAndRefusesAnotherUsers) {
    ScopedUmask umask(0);
    fs::path support = folder() / "support";
    ASSERT_FALSE(createFolder(support / "Sessions"));  // made first with the ordinary mode
    ASSERT_EQ(modeOf(support), 0777u);
    ASSERT_FALSE(createPrivateFolder(support));
    EXPECT_EQ(modeOf(support), 0700u);
    EXPECT_EQ(modeOf(support / "Sessions"), 0777u);

    fs::path theirs = folder() / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    // A gid of -1 leaves the group alone. Changing the owner normally takes root, so without it
    // the test is skipped here, after the checks above have run.
    if (::chown(theirs.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    auto error = createPrivateFolder(theirs);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->operation, "owner");
    // The refusal must come before any chmod, so the mode is unchanged.
    EXPECT_EQ(modeOf(theirs), 0777u);
}

TEST_F(FilesTest, ReadFileReportsMissingFile) {
    FileError error;
    EXPECT_FALSE(readFile(folder() / "nope", &error));
    EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, FileReaderReusesItsBufferAndLeavesSpareBytes) {
    FileReader reader;
    constexpr std::size_t spare = 64;
    // Larger and smaller files in turn, so the kept buffer grows and is reused.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65536), std::size_t(200001), std::size_t(7),
                             std::size_t(131072)}) {
        const fs::path file = folder() / ("f" + std::to_string(size));
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
        ASSERT_FALSE(writeAtomically(file, bytes));
        // The view points into the reader's buffer, so it is compared before the next read can
        // overwrite it.
        auto text = reader.read(file, spare);
        ASSERT_TRUE(text) << size;
        EXPECT_EQ(*text, bytes) << size;
        // Touches the last of the 64 promised bytes, at offset size + 63; volatile keeps the
        // compiler from dropping the read.
        volatile char past = text->data()[text->size() + spare - 1];  // readable (the sanitizer build checks)
        (void)past;
    }
    // A file whose size is not known beforehand is read to its end.
    auto status = reader.read("/proc/self/status");
    // Files under /proc report a size of 0 to stat although they have text, so relying on the size
    // would give an empty view.
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string_view::npos);
    FileError error;
    EXPECT_FALSE(reader.read(folder() / "nope", 0, &error));
    EXPECT_EQ(error.code, std::errc::no_such_file_or_directory);
}

// A file read by the size its caller last saw is read whole whatever it is now: the size it was, larger
// (by less and by more than the spare room), smaller or empty.
TEST_F(FilesTest, FileReaderReadsAFileWholeWhateverTheSizeItWasExpectedAt) {
    FileReader reader;
    const int dir = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    constexpr std::size_t seen = 5000, spare = 64;
    // With seen at 5000 the sizes are 5000, 5001, 5064, 75000, 4999 and 0. 5064 exactly fills the
    // expected size plus the spare room, and 75000 goes far past it.
    for (std::size_t size : {seen, seen + 1, seen + spare, seen + 70000, seen - 1, std::size_t(0)}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
        ASSERT_FALSE(writeAtomically(folder() / "f", bytes));
        auto text = reader.read(dir, "f", spare, nullptr, seen);
        ASSERT_TRUE(text) << size;
        EXPECT_EQ(*text, bytes) << size;
        volatile char past = text->data()[text->size() + spare - 1];
        (void)past;
    }
    ::close(dir);
}

TEST_F(FilesTest, AppendCreatesThenAppendsAndRefusesWhatIsNotARegularFile) {
    ScopedUmask mask(022);
    fs::path file = folder() / "log.jsonl";
    ASSERT_FALSE(appendToFile(file, "a\n"));
    EXPECT_EQ(modeOf(file), 0644u);
    ASSERT_FALSE(appendToFile(file, "b\n"));
    EXPECT_EQ(readFile(file), "a\nb\n");

    EXPECT_TRUE(appendToFile(folder() / "missing" / "x", "x"));
    EXPECT_FALSE(fileExists(folder() / "missing"));

    // A link planted at the path is not followed: its target stays untouched.
    fs::path target = folder() / "target";
    ASSERT_FALSE(writeAtomically(target, "keep"));
    fs::create_symlink(target, folder() / "link");
    EXPECT_TRUE(appendToFile(folder() / "link", "x"));
    EXPECT_EQ(readFile(target), "keep");

    // A FIFO without a reader fails at once instead of blocking the caller.
    fs::path fifo = folder() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(appendToFile(fifo, "x"));
    EXPECT_TRUE(appendToFile(folder(), "x"));
}

TEST_F(FilesTest, ListRemoveMoveAndModificationDate) {
    ASSERT_FALSE(createFolder(folder() / "d" / "inner"));
    ASSERT_FALSE(writeAtomically(folder() / "d" / "b.txt", "b"));
    ASSERT_FALSE(writeAtomically(folder() / "d" / "a.txt", "a"));
    ASSERT_FALSE(writeAtomically(folder() / "d" / "inner" / "c.txt", "c"));
    // b.txt was written first, so the order comes from sorting; inner is listed as an entry
    // without its own contents.
    EXPECT_EQ(names(folder() / "d"), (std::vector<std::string>{"a.txt", "b.txt", "inner"}));
    EXPECT_FALSE(listFolder(folder() / "nope"));

    ASSERT_FALSE(moveItem(folder() / "d" / "a.txt", folder() / "d" / "b.txt"));
    EXPECT_EQ(readFile(folder() / "d" / "b.txt"), "a");
    EXPECT_TRUE(moveItem(folder() / "d" / "gone", folder() / "d" / "x"));

    // A symlink to a folder is removed itself; what it points at stays.
    fs::path outside = folder() / "outside";
    ASSERT_FALSE(createFolder(outside));
    ASSERT_FALSE(writeAtomically(outside / "keep", "k"));
    fs::create_symlink(outside, folder() / "d" / "link");
    ASSERT_FALSE(removeItem(folder() / "d"));
    EXPECT_FALSE(fileExists(folder() / "d"));
    EXPECT_EQ(readFile(outside / "keep"), "k");
    EXPECT_FALSE(removeItem(folder() / "d"));  // already gone: not an error

    fs::path file = outside / "keep";
    // The first entry is the access time and the second the modification time. Of the 123456789
    // nanoseconds the Date keeps 123456 microseconds: the rest is cut off, where rounding would
    // give 123457.
    struct timespec times[2] = {{1772357405, 123456789}, {1772357405, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    using namespace std::chrono;
    EXPECT_EQ(modificationDate(file), Date(seconds(1772357405) + microseconds(123456)));
    EXPECT_FALSE(modificationDate(outside / "nope"));
}

}  // namespace
}  // namespace ondrel::platform::storage
