#include <gtest/gtest.h>

#include "app/import/import_fixtures_test.h"
#include "platform/text/c_format.h"

namespace ondrel::import_test {
namespace {

using namespace std::chrono_literals;
using Phase = FileImporter::Phase;

struct FormatCase {
    const char* name;
    fs::path (Recordings::*make)() const;
};

class ImportFormats : public ImporterTest, public ::testing::WithParamInterface<FormatCase> {};

// Every format goes through extraction, the cloud stream and the coordinator's hearing hook asking the AI
// stand-in, one piece per spoken sentence.
TEST_P(ImportFormats, HeardPiecesBecomeTimedLinesAndTheRecordIsFinished) {
    ASSERT_TRUE(recordings().ok()) << "espeak-ng speech could not be made";
    const fs::path file = (recordings().*GetParam().make)();
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make the file";
    hearThroughStandIn();
    scriptService({
        // A one-word answer joins the next sentence: one sentence, so the piece's translation stays.
        heardReply("en", "Yes. Hello everyone, welcome to the meeting.", "是的。大家好，欢迎参加会议。"),
        // Two sentences: the piece's translation is dropped and each is translated on the device.
        heardReply("en", "The numbers look better. We ship this week.", "数字更好了。我们本周发布。"),
        // Spoken in the target language: its own text is its translation.
        heardReply("zh-CN", "谢谢大家，我们星期五见。", "谢谢大家，我们星期五见。"),
    });
    const auto start = now();
    auto ids = add({file});
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    ASSERT_TRUE(finishAll());

    const Session done = record(id);
    ASSERT_EQ(done.lines.size(), 4u) << ::testing::PrintToString(texts(id));
    const std::vector<std::string> ids4{"f1", "f2", "f3", "f4"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(done.lines[i].id, ids4[i]);
        EXPECT_EQ(done.lines[i].speaker, "them");
        EXPECT_FALSE(done.lines[i].voice);
        EXPECT_FALSE(done.lines[i].via);
    }
    EXPECT_EQ(texts(id), (std::vector<std::string>{"Yes. Hello everyone, welcome to the meeting.", "The numbers look better.",
                                                   "We ship this week.", "谢谢大家，我们星期五见。"}));
    EXPECT_EQ(done.lines[0].dst, "是的。大家好，欢迎参加会议。");
    EXPECT_EQ(done.lines[1].dst, std::nullopt);
    EXPECT_EQ(done.lines[2].dst, std::nullopt);
    EXPECT_EQ(done.lines[3].dst, "谢谢大家，我们星期五见。");
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(done.lines[i].srcLang, "en");
        EXPECT_EQ(done.lines[i].dstLang, "zh-CN");
    }
    EXPECT_EQ(done.lines[3].srcLang, "zh-CN");
    EXPECT_EQ(done.lines[3].dstLang, "zh-CN");

    // Each line where its sentence was spoken; the second sentence of a piece later within it.
    const auto& onsets = recordings().onsets;
    EXPECT_NEAR(done.lines[0].t, onsets[0], 0.6);
    EXPECT_NEAR(done.lines[1].t, onsets[1], 0.6);
    EXPECT_GT(done.lines[2].t, done.lines[1].t + 0.5);
    EXPECT_LT(done.lines[2].t, onsets[2]);
    EXPECT_NEAR(done.lines[3].t, onsets[2], 0.6);

    // The two lines without a translation: three attempts each, 5 + 15 + 15 s, then left untranslated.
    EXPECT_EQ(translator->calls, 6);
    EXPECT_GE(now() - start, runtime::Duration(35s));
    EXPECT_EQ(importer->toTranslate.peek(), 2);
    EXPECT_EQ(importer->untranslated.peek(), 0);

    EXPECT_FALSE(done.importing);
    EXPECT_EQ(finished, std::vector<std::string>{id});
    EXPECT_FALSE(status(id));
    EXPECT_NEAR(importer->duration.peek(), recordings().seconds, 0.1);
    EXPECT_TRUE(loggedPrefix(platform::text::cFormat("import: %s done, 4 lines from %.0f s of audio in ", id.c_str(),
                                                     importer->duration.peek())));
    EXPECT_TRUE(logged("import: " + id + " en-US → zh-CN"));
    EXPECT_FALSE(fs::exists(FileImporter::temporaryFile(id)));
    // The saved record is the finished one.
    auto saved = platform::storage::readFile(store->folder(id) / "session.json");
    ASSERT_TRUE(saved);
    auto decoded = decodeSession(*saved);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->importing);
    ASSERT_EQ(decoded->lines.size(), 4u);
    EXPECT_EQ(decoded->lines[0].dst, done.lines[0].dst);
}

INSTANTIATE_TEST_SUITE_P(Files, ImportFormats,
                         ::testing::Values(FormatCase{"Wav48kStereo", &Recordings::wav48kStereo},
                                           FormatCase{"M4aAac", &Recordings::m4a}, FormatCase{"Mp3", &Recordings::mp3},
                                           FormatCase{"Mp4Video", &Recordings::mp4}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ondrel::import_test
