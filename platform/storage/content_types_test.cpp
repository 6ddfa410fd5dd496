/*
 * Checks ContentTypes first against small databases written into temporary folders, then against
 * the one installed on the machine. The fixture tests pass the results of folder() to the
 * constructor, in order of importance, so the text they give decides the outcome. The system test
 * instead needs shared-mime-info in the standard data folders.
 */
#include "platform/storage/content_types.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::storage {
namespace {

namespace fs = std::filesystem;

class ContentTypesTest : public ondrel::testing::TempDirTest {
protected:
    // Returns the data folder, not its "mime" child, since the ContentTypes constructor appends
    // "mime" itself. The temporary streams close at the end of their statements, so the files are
    // complete before they are read.
    fs::path folder(const std::string& name, const std::string& globs, const std::string& subclasses = "") {
        const fs::path root = dirs.root() / name;
        fs::create_directories(root / "mime");
        std::ofstream(root / "mime" / "globs2") << "# generated\n" << globs;
        if (!subclasses.empty()) std::ofstream(root / "mime" / "subclasses") << subclasses;
        return root;
    }
};

TEST_F(ContentTypesTest, ExtensionsFindTheHeaviestTypeWithoutRegardToCase) {
    ContentTypes types({folder("share",
                               "50:video/ogg:*.ogg\n"
                               "60:audio/ogg:*.ogg\n"
                               "50:audio/mpeg:*.mp3\n"
                               "50:application/x-compressed-tar:*.tar.gz\n"
                               "50:application/gzip:*.gz\n"
                               "50:text/x-readme:README*\n"
                               "50:text/x-csrc:*.c\n"
                               "50:text/x-c++src:*.C:cs\n"
                               "broken line\n")});
    // "tar.gz" and "" get nothing because no plain glob is filed under them. "C" stays with the
    // case-sensitive glob although "*.c" has the same weight.
    const struct {
        const char* extension;
        std::optional<std::string> type;
    } cases[] = {
        {"mp3", "audio/mpeg"}, {"MP3", "audio/mpeg"},  {"ogg", "audio/ogg"}, {"gz", "application/gzip"},
        {"c", "text/x-csrc"},  {"C", "text/x-c++src"}, {"tar.gz", std::nullopt},
        {"", std::nullopt},    {"flac", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(types.typeForExtension(c.extension), c.type) << c.extension;
}

TEST_F(ContentTypesTest, AnEarlierFolderReplacesTheGlobsOfALaterOne) {
    // "__NOGLOBS__" in user marks audio/mpeg as seen, so the "*.mp3" in share is passed over; user
    // does not mention audio/flac, which keeps its glob.
    const fs::path user = folder("user", "50:audio/x-mine:*.mine\n50:audio/mpeg:__NOGLOBS__\n");
    const fs::path share = folder("share", "50:audio/mpeg:*.mp3\n50:audio/other:*.mine\n50:audio/flac:*.flac\n");
    ContentTypes types({user, dirs.root() / "missing", share});
    EXPECT_EQ(types.typeForExtension("mine"), "audio/x-mine");  // both, user's first at equal weight
    EXPECT_EQ(types.typeForExtension("mp3"), std::nullopt);
    EXPECT_EQ(types.typeForExtension("flac"), "audio/flac");
}

TEST_F(ContentTypesTest, SoundAndPicturesConformThroughTheirAncestorsButPlaylistsDoNot) {
    // The globs are left empty because these checks use only the subclass table. The last pair
    // makes each type the other's ancestor, which lineage must get through without looping
    // forever.
    ContentTypes types({folder("share", "",
                               "audio/x-m4b audio/mp4\n"
                               "video/3gpp video/mp4\n"
                               "audio/x-mpegurl text/plain\n"
                               "application/x-matroska-like video/x-matroska\n"
                               "application/vnd.rn-realmedia application/octet-stream\n"
                               "a/loop b/loop\nb/loop a/loop\n")});
    EXPECT_TRUE(types.conforms("audio/x-m4b", "audio/mp4"));
    EXPECT_FALSE(types.conforms("audio/mp4", "audio/x-m4b"));
    EXPECT_TRUE(types.conforms("a/loop", "b/loop"));
    // "application/x-matroska-like" counts through its parent alone, and "audio/mpeg" by its own
    // prefix, with no entry in the table.
    const struct {
        const char* type;
        bool media;
    } cases[] = {{"audio/mpeg", true},     {"video/3gpp", true},
                 {"application/x-matroska-like", true},    {"audio/x-mpegurl", false},
                 {"application/vnd.rn-realmedia", false}, {"text/plain", false},
                 {"image/png", false},     {"a/loop", false}};
    for (const auto& c : cases) EXPECT_EQ(types.isAudiovisual(c.type), c.media) << c.type;
}

// The installed database (shared-mime-info) knows the usual recordings and videos.
TEST(ContentTypesSystem, KnowsTheUsualRecordingsAndVideos) {
    const auto& types = ContentTypes::system();
    for (const char* extension : {"mp3", "m4a", "wav", "mp4", "mov", "mkv", "webm", "flac", "ogg", "aac"}) {
        auto type = types.typeForExtension(extension);
        // Stops the test here, before an empty optional would be dereferenced below.
        ASSERT_TRUE(type) << extension;
        EXPECT_TRUE(types.isAudiovisual(*type)) << extension << " " << *type;
    }
    // An extension that has no type at all passes too; only an audiovisual answer fails.
    for (const char* extension : {"txt", "pdf", "png", "m3u", "zip"}) {
        auto type = types.typeForExtension(extension);
        EXPECT_FALSE(type && types.isAudiovisual(*type)) << extension;
    }
}

}  // namespace
}  // namespace ondrel::platform::storage
