/*
 * Exercises the stored voice reference on real files in a temporary folder, and its speech
 * measures on generated samples. The helpers turn a tone into WAV bytes and write them outside the
 * reference folder, from where save picks them up. The tests then read the stored pair straight
 * from disk as well as through the reference functions. Order matters inside the tests: later
 * steps build on the pair, and in the slowness test on the cached answer, left by earlier ones.
 */
#include "app/speaking/voice_reference.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <numbers>

#include "platform/storage/base64.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
namespace storage = platform::storage;

// A 16-bit mono WAV file.
std::string wavBytes(const std::vector<float>& samples, uint32_t rate = 16000) {
  // WAV numbers are little-endian, so the lowest byte goes first: 16000 is 0x3E80 and is written
  // as 80 3E 00 00.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own first 8 bytes, so it is 36 header bytes plus the data: 16000
  // samples give 32000 and 32036. A mono 16-bit frame takes 2 bytes, hence the byte rate of rate *
  // 2.
  std::string out = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
                    u16(2) + u16(16) + "data" + u32(data);
  // Going through int16_t keeps the two's complement bits of negative samples: -1.0 becomes
  // -32767, stored as 0x8001. Samples must lie within -1 to 1, or the 16-bit value wraps.
  for (float s : samples) out += u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767))));
  return out;
}

// `lead` s of silence, `speech` s of a 200 Hz tone, `tail` s of silence.
std::vector<float> recording(double lead, double speech, double tail, double rate = 16000) {
  // recording(0.5, 2, 0.5) is 48000 samples. The list doesn't carry its rate, so a caller that
  // changes it here must pass the same one to wavBytes.
  std::vector<float> s(static_cast<size_t>((lead + speech + tail) * rate), 0.0f);
  for (size_t i = static_cast<size_t>(lead * rate); i < static_cast<size_t>((lead + speech) * rate); ++i) {
    // At 16000 Hz one period is 80 samples, so a 20 ms window of 320 holds four whole periods and
    // the tone is equally loud in all its windows.
    s[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 200 * i / rate));
  }
  return s;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // st_mode also holds the file type; the mask leaves the permission bits, which makes files and
  // folders comparable with plain octal modes.
  return st.st_mode & 0777;
}

class VoiceReferenceTest : public testing::TempDirTest {
protected:
  fs::path source(const std::string& name, const std::string& bytes) {
    const auto path = dirs.tmp() / name;
    fs::create_directories(path.parent_path());
    // The storage calls hand back an error, so a false result means success here and in the
    // assertions below.
    EXPECT_FALSE(storage::writeAtomically(path, bytes));
    return path;
  }
  // The placeholder lets a missing file show up as a failed comparison, without dereferencing an
  // empty optional.
  std::string read(const fs::path& p) { return storage::readFile(p).value_or("<missing>"); }
  fs::path wav() { return VoiceReference::folder() / "reference.wav"; }
  fs::path txt() { return VoiceReference::folder() / "reference.txt"; }
};

TEST_F(VoiceReferenceTest, SaveStoresAPrivatePairAndHandsItOut) {
  EXPECT_EQ(VoiceReference::folder().parent_path().parent_path(), dirs.dataHome());
  EXPECT_FALSE(VoiceReference::exists());
  EXPECT_EQ(VoiceReference::reference(), std::nullopt);
  const std::string bytes = wavBytes(recording(0.5, 2, 0.5));
  ASSERT_FALSE(VoiceReference::save(source("a.wav", bytes), "你好世界"));
  EXPECT_TRUE(VoiceReference::exists());
  EXPECT_EQ(read(wav()), bytes);
  EXPECT_EQ(read(txt()), "你好世界");
  EXPECT_EQ(modeOf(VoiceReference::folder()), 0700u);
  EXPECT_EQ(modeOf(wav()), 0600u);
  EXPECT_EQ(modeOf(txt()), 0600u);
  EXPECT_EQ(VoiceReference::reference(),
            (std::pair<std::string, std::string>{"data:audio/wav;base64," + storage::base64Encode(bytes), "你好世界"}));
  // 48000 frames at 16000 Hz. The silence at both ends counts here, unlike in pace.
  EXPECT_NEAR(VoiceReference::duration(), 3.0, 1e-6);
  // Nothing staged is left beside the pair.
  EXPECT_EQ(storage::listFolder(VoiceReference::folder())->size(), 2u);

  VoiceReference::remove();
  EXPECT_FALSE(VoiceReference::exists());
  // remove takes the folder away too, not just the two files in it.
  EXPECT_FALSE(storage::entryExists(VoiceReference::folder()));
  EXPECT_EQ(VoiceReference::duration(), 0);
}

TEST_F(VoiceReferenceTest, AReferenceNeedsText) {
  // Saving an empty text reports no error; it is exists and reference that refuse such a pair.
  ASSERT_FALSE(VoiceReference::save(source("a.wav", wavBytes(recording(0, 1, 0))), ""));
  EXPECT_FALSE(VoiceReference::exists());
  EXPECT_EQ(VoiceReference::reference(), std::nullopt);
  ASSERT_FALSE(VoiceReference::save(source("a.wav", wavBytes(recording(0, 1, 0))), "text"));
  ASSERT_FALSE(storage::removeItem(txt()));
  EXPECT_FALSE(VoiceReference::exists());
  // These two bytes are not valid UTF-8. Both files are present again, yet a text that cannot be
  // decoded counts as no text.
  ASSERT_FALSE(storage::writeAtomically(txt(), "\xff\xfe"));
  EXPECT_FALSE(VoiceReference::exists());
}

// Every failing save keeps the previous pair as it was.
TEST_F(VoiceReferenceTest, FailedSavesKeepTheOldPair) {
  const std::string oldBytes = wavBytes(recording(0, 1, 0));
  ASSERT_FALSE(VoiceReference::save(source("old.wav", oldBytes), "old text"));
  const auto fresh = source("new.wav", wavBytes(recording(0, 2, 0)));

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    fs::path wavSource;
  };
  // Each case sets up one fault, runs save and then lifts the fault, so the old pair can be
  // checked in its normal place.
  const Case cases[] = {
      {"unreadable source", [] {}, [] {}, dirs.tmp() / "missing.wav"},
      {"staging the text fails",
       [] {
         storage::setBeforeRenameHookForTesting([](const fs::path&, const fs::path& target) -> std::optional<std::error_code> {
           // Fails just the rename that completes the staged text. Other renames get no error and
           // go ahead, so the recording can be staged normally.
           if (target.filename() == ".reference.txt.new") return std::make_error_code(std::errc::no_space_on_device);
           return std::nullopt;
         });
       },
       [] { storage::setBeforeRenameHookForTesting(nullptr); }, fresh},
      {"putting the text in place fails",
       [this] {
         // A folder named like the text cannot be replaced by a file; it stands for any failed rename.
         ASSERT_FALSE(storage::moveItem(txt(), dirs.tmp() / "kept.txt"));
         // The entry inside keeps the folder from being empty, and a file cannot be renamed over a
         // folder in any case.
         fs::create_directories(txt() / "blocker");
       },
       [this] {
         fs::remove_all(txt());
         ASSERT_FALSE(storage::moveItem(dirs.tmp() / "kept.txt", txt()));
       },
       fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto error = VoiceReference::save(c.wavSource, "new text");
    EXPECT_TRUE(error.has_value());
    // Must run before the reads: in the last case the old text sits in the temporary folder until
    // undo moves it back. The hook also has to go, or it would fail the next case as well.
    c.undo();
    EXPECT_EQ(read(wav()), oldBytes);
    EXPECT_EQ(read(txt()), "old text");
    // Two entries mean that the failed save also cleared away what it had staged.
    EXPECT_EQ(storage::listFolder(VoiceReference::folder())->size(), 2u);
  }
}

TEST(VoiceReferenceSpan, SpeechSpan) {
  EXPECT_EQ(VoiceReference::speechSpan({}, 16000), std::nullopt);
  // A steady level of 0.0029 still counts as silence, even over a whole second.
  const std::vector<float> quiet(16000, 0.0029f);
  EXPECT_EQ(VoiceReference::speechSpan(quiet, 16000), std::nullopt);
  const auto tone = recording(1, 2, 1);
  // The span is found in 20 ms steps, so the tolerance is one window and a little more.
  EXPECT_NEAR(*VoiceReference::speechSpan(tone, 16000), 2.0, 0.021);
  // A faint stretch 30 dB below the peak still counts; one 40 dB below does not.
  auto faint = tone;
  // Flipping the sign keeps the magnitude steady at 0.3 × 0.0316, about 0.0095. The first 0.1 s
  // now counts as loud, so the span runs from 0 to the tone's end at 3 s.
  for (size_t i = 0; i < 1600; ++i) faint[i] = 0.3f * 0.0316f * ((i % 2) ? 1 : -1);
  EXPECT_NEAR(*VoiceReference::speechSpan(faint, 16000), 3.0, 0.021);
  // Overwrites the same stretch at a magnitude of 0.003; it drops out and the span starts at the
  // tone again, 1 s in.
  for (size_t i = 0; i < 1600; ++i) faint[i] = 0.3f * 0.01f * ((i % 2) ? 1 : -1);
  EXPECT_NEAR(*VoiceReference::speechSpan(faint, 16000), 2.0, 0.021);
  EXPECT_NEAR(*VoiceReference::speechSpan(std::vector<float>{0.5f}, 10), 0.1, 1e-9);  // a window of at least 1
}

TEST(VoiceReferenceSlow, Thresholds) {
  const std::string chinese20 = "一二三四五六七八九十一二三四五六七八九十";
  const std::string english20 = "a b c d e f g h i j k l m n o p q r s t";
  const std::string english15 = "a b c d e f g h i j k l m n o";
  // The limit depends on the text: 2.0 tokens per second is slow for Chinese but not for English,
  // which is slow at 1.5.
  EXPECT_TRUE(VoiceReference::isSlow(chinese20, 20 / 10.0));
  EXPECT_FALSE(VoiceReference::isSlow(english20, 20 / 10.0));
  EXPECT_TRUE(VoiceReference::isSlow(english15, 15 / 10.0));
  EXPECT_TRUE(VoiceReference::isSlow("好 ok", 2.4));  // as many CJK tokens as others: 2.5
  // One CJK token against two others: the CJK limit of 2.5 no longer applies, and 2.4 passes.
  EXPECT_FALSE(VoiceReference::isSlow("好 ok go", 2.4));
}

TEST_F(VoiceReferenceTest, PaceAndStoredSlowness) {
  const auto silent = source("silent.wav", wavBytes(std::vector<float>(32000, 0.0f)));
  EXPECT_EQ(VoiceReference::pace(silent, "hello"), std::nullopt);
  EXPECT_EQ(VoiceReference::pace(dirs.tmp() / "none.wav", "hello"), std::nullopt);
  EXPECT_EQ(VoiceReference::pace(source("junk.wav", "not audio"), "hello"), std::nullopt);
  const auto tenSeconds = source("ten.wav", wavBytes(recording(0.5, 10, 0.5)));
  EXPECT_EQ(VoiceReference::pace(tenSeconds, ""), std::nullopt);
  // 20 tokens over the 10 s of tone. Dividing by the file's full 11 s would give about 1.82 and
  // miss the tolerance.
  EXPECT_NEAR(*VoiceReference::pace(tenSeconds, "a b c d e f g h i j k l m n o p q r s t"), 2.0, 0.01);
  // The file is readable and has a text, but 0.4 s of speech is too short to give a pace.
  EXPECT_EQ(VoiceReference::pace(source("short.wav", wavBytes(recording(0, 0.4, 0))), "a b"), std::nullopt);

  EXPECT_FALSE(VoiceReference::savedIsSlow());
  ASSERT_FALSE(VoiceReference::save(tenSeconds, "一二三四五六七八九十一二三四五六七八九十"));
  // 20 CJK tokens over 10 s are 2.0 per second, under the limit of 2.5.
  EXPECT_TRUE(VoiceReference::savedIsSlow());
  // The answer is kept for this recording: a changed file with the old modification date is not judged again.
  struct stat st {};
  ASSERT_EQ(::stat(wav().c_str(), &st), 0);
  // Judged afresh, this recording would give 20 tokens over 2 s, or 10 per second, which is not
  // slow. With the old modification date put back, a true answer can come only from the cache.
  ASSERT_FALSE(storage::writeAtomically(wav(), wavBytes(recording(0, 2, 0))));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, wav().c_str(), times, 0), 0);
  EXPECT_TRUE(VoiceReference::savedIsSlow());
  // A new save is judged again: 20 characters over 2 s is not slow.
  ASSERT_FALSE(VoiceReference::save(source("two.wav", wavBytes(recording(0, 2, 0))), "一二三四五六七八九十一二三四五六七八九十"));
  EXPECT_FALSE(VoiceReference::savedIsSlow());
  // Silence is never slow.
  ASSERT_FALSE(VoiceReference::save(silent, "一二三"));
  // A silent recording has no pace, and without a pace the answer is false.
  EXPECT_FALSE(VoiceReference::savedIsSlow());
}

}  // namespace
}  // namespace ondrel
