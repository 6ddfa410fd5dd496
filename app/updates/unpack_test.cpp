/*
 * Builds small zips with libzip and checks what unpackArchive leaves on disk or refuses, then
 * feeds Info.json variants to the identity check. UnpackTest::unpack writes the entries, runs the
 * unpacking and turns an UpdateFailure into its message, so a table row can compare with "" for
 * success. The destination must be absent before a run, which is why the table tests remove it
 * between rows. Two tests alter the bytes of a finished zip instead, to get input that libzip
 * would not write itself.
 */
#include "app/updates/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "app/updates/updater.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::updates {
namespace {

namespace fs = std::filesystem;

struct ZipEntry {
    std::string name;
    std::string content;
    mode_t mode = S_IFREG | 0644;
};

// Writes a zip with these entries in order (libzip keeps duplicate names only when told not to check).
void writeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(z);
    for (const auto& e : entries) {
        // The 0 leaves the buffer with the caller, and libzip reads it at zip_close, so `entries`
        // must stay alive until then.
        zip_source_t* source = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
        auto index = zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << e.name;
        // The mode goes into the upper 16 bits, where unpackArchive looks for it.
        zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(e.mode) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

class UnpackTest : public testing::TempDirTest {
protected:
    fs::path zip = dirs.root() / "Ondrel-9.0-Linux.zip";
    fs::path out = dirs.root() / "unpacked";

    // The default cap is 1 MiB, far below the function's own default, so the limit can be tested
    // with little data.
    std::string unpack(const std::vector<ZipEntry>& entries, std::uint64_t cap = 1 << 20) {
        writeZip(zip, entries);
        try {
            unpackArchive(zip, out, cap);
            return "";
        } catch (const UpdateFailure& f) {
            return f.what();
        }
    }
};

TEST_F(UnpackTest, UnpacksFilesFoldersLinksAndTheExecutableBit) {
    ASSERT_EQ(unpack({{"bin/", "", S_IFDIR | 0755},
                      {"bin/ondrel", "#!/bin/sh\n", S_IFREG | 0755},
                      {"share/ondrel/Info.json", "{}"},
                      {"lib/libx.so.1", "x"},
                      {"lib/libx.so", "libx.so.1", S_IFLNK | 0777}}),
              "");
    EXPECT_EQ(fs::status(out / "bin/ondrel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_symlink(out / "lib/libx.so"));
    EXPECT_EQ(fs::read_symlink(out / "lib/libx.so"), "libx.so.1");
}

TEST_F(UnpackTest, UnsafeEntriesAreRefused) {
    // Two rows worked out: lib/up starts in {lib}, so the first ".." of "../../outside" reaches
    // the destination and the second is refused; "big" holds 2 MiB against a cap of 1 MiB.
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"absolute path", {{"/etc/passwd", "x"}}},
        {"parent component", {{"bin/../../escape", "x"}}},
        {"dot component", {{"./bin/ondrel", "x"}}},
        {"link out by ..", {{"lib/up", "../../outside", S_IFLNK | 0777}}},
        {"absolute link", {{"lib/abs", "/etc", S_IFLNK | 0777}}},
        {"file and folder of one name", {{"bin/ondrel", "x"}, {"bin/ondrel/", "", S_IFDIR | 0755}}},
        {"device node", {{"dev", "", S_IFCHR | 0644}}},
        {"past the size cap", {{"big", std::string(2 << 20, 'x')}}},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        EXPECT_EQ(unpack(c.entries), "更新包无效") << c.name;
    }
    // Where "bin/../../escape" would land if it were simply joined to the destination.
    EXPECT_FALSE(fs::exists(dirs.root() / "escape"));
    EXPECT_FALSE(fs::exists(dirs.root().parent_path() / "outside"));
}

// Links resolve against what is already on disk: one read lexically inside may lead out through another.
TEST_F(UnpackTest, NoEntryReachesOutsideThroughLinks) {
    const ZipEntry a{"a/", "", S_IFDIR | 0755}, ab{"a/b/", "", S_IFDIR | 0755};
    const ZipEntry toTop{"a/b/K", "../..", S_IFLNK | 0777};  // the destination itself
    const ZipEntry outByK{"a/b/M", "K/..", S_IFLNK | 0777};  // its parent, through K
    // In the row with a/L, its target "x/.." stays inside while a/x is missing. Once a/x leads to
    // "..", the walk goes from {a} to the destination and the next ".." leaves it, so the link has
    // to be judged at the end. In the loop row x leads to y and y back to x/z, and the count of
    // followed links ends the walk.
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        bool accepted;
    } cases[] = {
        {"a file below a link that leads out", {a, ab, toTop, outByK, {"a/b/M/escaped.txt", "x"}}, false},
        {"a link that leads out through another", {a, ab, toTop, outByK}, false},
        {"a folder below a link", {a, ab, outByK, toTop, {"a/b/M/escaped/", "", S_IFDIR | 0755}}, false},
        {"a link made outside-bound by a later one",
         {a, {"a/L", "x/..", S_IFLNK | 0777}, {"a/x", "..", S_IFLNK | 0777}}, false},
        {"a file below a link that stays inside", {{"bin/ondrel", "x"}, {"lib/bin", "../bin", S_IFLNK | 0777},
                                                   {"lib/bin/escaped.txt", "x"}}, false},
        {"a loop of links", {{"x", "y", S_IFLNK | 0777}, {"y", "x/z", S_IFLNK | 0777}}, false},
        {"links through links that stay inside", {a, ab, toTop, {"a/b/M", "K/a", S_IFLNK | 0777}, {"bin/ondrel", "x"}}, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        EXPECT_EQ(unpack(c.entries), c.accepted ? "" : "更新包无效") << c.name;
        EXPECT_EQ(fs::exists(out), c.accepted) << c.name << ": nothing of a refused archive stays";
        EXPECT_FALSE(fs::exists(dirs.root() / "escaped.txt")) << c.name;
        EXPECT_FALSE(fs::exists(dirs.root() / "escaped")) << c.name;
    }
    // Relies on the accepted row being last, as its tree is still there: K is the destination, so
    // M, leading to K/a, is the folder a.
    EXPECT_EQ(fs::canonical(out / "a/b/M"), fs::canonical(out / "a"));
}

TEST_F(UnpackTest, DuplicateNamesAreRefused) {
    // libzip will not write two entries of one name: rename the second in the archive's bytes.
    writeZip(zip, {{"bin/dupA", "first"}, {"bin/dupB", "second"}});
    std::ifstream in(zip, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The name stands in the local header and again in the central directory, so both are changed.
    // The new name has the same length, which keeps the offsets valid, and the zip's checksum
    // covers the content, not the name.
    for (auto at = bytes.find("dupB"); at != std::string::npos; at = bytes.find("dupB", at)) bytes[at + 3] = 'A';
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_THROW(unpackArchive(zip, out), UpdateFailure);
}

TEST_F(UnpackTest, TruncatedArchiveIsRefused) {
    writeZip(zip, {{"bin/ondrel", std::string(100000, 'q')}});
    auto size = fs::file_size(zip);
    // A zip's directory is at its end, so half the file has lost it.
    fs::resize_file(zip, size / 2);
    EXPECT_THROW(unpackArchive(zip, out), UpdateFailure);
}

TEST_F(UnpackTest, IdentityAndExactVersionAreChecked) {
    struct Case {
        const char* info;
        bool accepted;
    } cases[] = {
        {R"({"CFBundleIdentifier":"app.ondrel.desktop","CFBundleShortVersionString":"1.4.0"})", true},
        {R"({"CFBundleIdentifier":"app.ondrel.desktop","CFBundleShortVersionString":"1.4"})", false},
        {R"({"CFBundleIdentifier":"other.app","CFBundleShortVersionString":"1.4.0"})", false},
        {R"({"CFBundleIdentifier":"app.ondrel.desktop"})", false},
        {R"({"CFBundleIdentifier":"app.ondrel.desktop","CFBundleShortVersionString":140})", false},
        {"not json", false},
    };
    fs::create_directories(out / "share/ondrel");
    for (const auto& c : cases) {
        // Truncated and closed within the statement, so the check reads just this row's text.
        std::ofstream(out / "share/ondrel/Info.json", std::ios::trunc) << c.info;
        bool accepted = true;
        try {
            checkUnpackedIdentity(out, "app.ondrel.desktop", "1.4.0");
        } catch (const UpdateFailure& f) {
            accepted = false;
            EXPECT_STREQ(f.what(), "下载的不是预期的版本");
        }
        EXPECT_EQ(accepted, c.accepted) << c.info;
    }
    fs::remove_all(out);
    // With the tree gone there is no Info.json to read, which is refused like a wrong one.
    EXPECT_THROW(checkUnpackedIdentity(out, "app.ondrel.desktop", "1.4.0"), UpdateFailure);
}

}  // namespace
}  // namespace ondrel::updates
