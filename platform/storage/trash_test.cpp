/*
 * Moves real files and folders to the trash and checks both halves of the result: the item under
 * files and its record under info. The home trash is looked for inside the temporary data folder,
 * while the last test uses shared memory as a second file system and cleans up after itself.
 */
#include "platform/storage/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::storage {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives a marker text, so the comparison fails visibly and the test
// goes on.
std::string text(const fs::path& p) { return readFile(p).value_or("<none>"); }

// What a .trashinfo holds: where the item was, then when it went.
void expectInfo(const fs::path& info, const std::string& path) {
    const std::string written = text(info);
    // The whole record has to match, so extra or missing lines fail. The dot does not match a line
    // break, which keeps the path on one line.
    EXPECT_TRUE(std::regex_match(written, std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << written;
    // The line breaks on both sides make this compare the full path and not just its beginning.
    EXPECT_NE(written.find("\nPath=" + path + "\n"), std::string::npos) << written;
}

TEST(Trash, AFolderGoesToTheHomeTrashWithWhereItWasAndKeepsItsContents) {
    testing::ScopedTempDirs dirs;
    const fs::path records = dirs.dataHome() / "Ondrel" / "Sessions";
    const fs::path meeting = records / "会议 1";
    ASSERT_FALSE(createFolder(meeting));
    ASSERT_FALSE(writeAtomically(meeting / "session.json", "{}"));
    const fs::path trash = dirs.dataHome() / "Trash";

    ASSERT_EQ(moveToTrash(meeting), std::nullopt);
    EXPECT_FALSE(fs::exists(meeting));
    EXPECT_EQ(text(trash / "files" / "会议 1" / "session.json"), "{}");
    expectInfo(trash / "info" / "会议 1.trashinfo", percentEncodedPath(meeting));
    // Slashes stay as they are, a space becomes %20, each of the character's three UTF-8 bytes is
    // encoded on its own, and the percent sign itself becomes %25.
    EXPECT_EQ(percentEncodedPath("/a b/会/x%y"), "/a%20b/%E4%BC%9A/x%25y");

    // Another item of that name beside it, neither replaced.
    ASSERT_FALSE(createFolder(meeting));
    ASSERT_FALSE(writeAtomically(meeting / "session.json", "{\"second\":1}"));
    // The record "会议 1.trashinfo" already exists, so the exclusive create fails and the number 2
    // is tried. It is added to both the record's and the item's name, while the recorded path
    // stays the original one.
    ASSERT_EQ(moveToTrash(meeting), std::nullopt);
    EXPECT_EQ(text(trash / "files" / "会议 1" / "session.json"), "{}");
    EXPECT_EQ(text(trash / "files" / "会议 1.2" / "session.json"), "{\"second\":1}");
    expectInfo(trash / "info" / "会议 1.2.trashinfo", percentEncodedPath(meeting));
}

TEST(Trash, AMissingItemIsAnErrorAndLeavesNoRecord) {
    testing::ScopedTempDirs dirs;
    EXPECT_NE(moveToTrash(dirs.dataHome() / "gone"), std::nullopt);
    // Either the info folder was never made or it holds nothing; both mean that no record was
    // left.
    EXPECT_TRUE(!fs::exists(dirs.dataHome() / "Trash" / "info") || fs::is_empty(dirs.dataHome() / "Trash" / "info"));
}

TEST(Trash, AnItemOnAnotherFileSystemGoesToThatFileSystemsTrash) {
    testing::ScopedTempDirs dirs;
    // Shared memory is a file system of its own on Linux.
    const fs::path shm = "/dev/shm";
    struct stat a{}, b{};
    // Differing device numbers are what makes moveToTrash pass over the home trash, so without
    // them this test would prove nothing.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dirs.dataHome().parent_path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
        ::access(shm.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system here";
    const fs::path item = shm / ("ondrel-trash-test-" + std::to_string(::getpid()));
    ASSERT_FALSE(writeAtomically(item, "x"));
    const fs::path trash = shm / (".Trash-" + std::to_string(::getuid()));
    // Noted before the move, so that the cleanup removes the whole trash folder only if this test
    // brought it into being.
    const bool hadTrash = fs::exists(trash);
    ASSERT_EQ(moveToTrash(item), std::nullopt);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(text(trash / "files" / item.filename()), "x");
    // Outside the home trash the path is recorded relative to the top of the file system, here
    // just the file name.
    expectInfo(trash / "info" / (item.filename().string() + ".trashinfo"), item.filename().string());
    std::error_code ec;
    fs::remove(trash / "files" / item.filename(), ec);
    fs::remove(trash / "info" / (item.filename().string() + ".trashinfo"), ec);
    if (!hadTrash) fs::remove_all(trash, ec);
}

}  // namespace
}  // namespace ondrel::platform::storage
