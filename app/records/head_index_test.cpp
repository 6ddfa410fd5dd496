/*
 * Runs a fixed set of heads through encode and decode, then damages the bytes in one way after
 * another and expects decode to give no heads. The last test goes through real files: fileFor
 * places a file under a temporary cache folder, and write and read work on it there. The tests
 * share one root path and one list of heads, so a decode that should succeed can be compared with
 * the list as a whole.
 */
#include "app/records/head_index.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/records/test_support.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using records_test::utc;

const fs::path kRoot = "/home/u/.local/share/Ondrel/Sessions";

// In name order, as encode requires: "2" sorts before "a" and "a" before "z". The values sit at
// the edges: a line break in a name, times before 1970, the largest and smallest integers, an
// empty id, and one entry without a folder stamp. The last entry must keep its folder stamp,
// because the flag test below counts back from the end of the bytes.
std::vector<HeadIndex::Entry> someHeads() {
  return {
      {"20261201-090000", {2049, 131, 5210, 1764579600123456789, 1764579600223456789}, "20261201-090000", utc(2026, 12, 1, 1),
       HeadIndex::Stamp{2049, 130, 4096, 1764579600023456789, 1764579600023456789}},
      {"a backup\nof a record", {2049, 77, 0, -5, 0}, "20261201-090000", utc(1969, 7, 20, 20, 17), std::nullopt},
      {"z", {UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MIN, INT64_MAX}, "", utc(2026, 12, 16),
       HeadIndex::Stamp{0, 0, 0, INT64_MAX, INT64_MIN}},
  };
}

TEST(HeadIndexTest, WhatIsWrittenIsReadBackAndFoundOnlyByItsNameAndWholeStamp) {
  const auto heads = someHeads();
  const HeadIndex index = HeadIndex::decode(HeadIndex::encode(kRoot, heads), kRoot);
  EXPECT_EQ(index.entries(), heads);
  for (const auto& e : heads) {
    ASSERT_NE(index.find(e.name, e.stamp), nullptr) << e.name;
    EXPECT_EQ(*index.find(e.name, e.stamp), e);
  }
  // "y" sorts just before "z", so a search for the first name not less than it lands on the entry
  // whose stamp is given here. Only a comparison of the name itself turns it down.
  EXPECT_EQ(index.find("y", heads[2].stamp), nullptr);
  EXPECT_EQ(index.find("", heads[0].stamp), nullptr);
  // Any part of a stamp that differs: another file, or the file changed.
  using Stamp = HeadIndex::Stamp;
  void (*const changes[])(Stamp&) = {
      [](Stamp& s) { ++s.device; }, [](Stamp& s) { ++s.inode; },   [](Stamp& s) { ++s.size; },
      [](Stamp& s) { ++s.modified; }, [](Stamp& s) { ++s.changed; },
  };
  for (auto change : changes) {
    Stamp other = heads[0].stamp;
    change(other);
    EXPECT_EQ(index.find(heads[0].name, other), nullptr);
  }
}

// Anything but a whole file written for this folder is no index: a cut at any byte, a byte more, another
// folder's, an earlier format's, names out of order, a folder stamp neither there nor missing, a count the
// file cannot hold.
TEST(HeadIndexTest, AFileNotWhollyAsWrittenForThisFolderHoldsNoHeads) {
  const std::string bytes = HeadIndex::encode(kRoot, someHeads());
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_TRUE(HeadIndex::decode(bytes.substr(0, n), kRoot).entries().empty()) << n;
  EXPECT_TRUE(HeadIndex::decode(bytes + '\0', kRoot).entries().empty());
  // The same folder spelt with a trailing slash: the path must match as it was written, not merely
  // lead to the same place.
  EXPECT_TRUE(HeadIndex::decode(bytes, "/home/u/.local/share/Ondrel/Sessions/").entries().empty());
  EXPECT_TRUE(HeadIndex::decode(HeadIndex::encode("/elsewhere", someHeads()), kRoot).entries().empty());
  std::string otherFormat = bytes;
  // "heads " is six characters long, so this overwrites the digit after it.
  otherFormat[otherFormat.find("heads 2") + 6] = '1';
  EXPECT_TRUE(HeadIndex::decode(otherFormat, kRoot).entries().empty());
  // The flag before the last entry's folder stamp: 2 is neither.
  std::string flagged = bytes;
  // A stamp is five values of 8 bytes, 40 in all, and the flag is the one byte before them: 41
  // from the end.
  flagged[flagged.size() - 41] = '\x02';
  EXPECT_TRUE(HeadIndex::decode(flagged, kRoot).entries().empty());
  // With 1 put back the bytes decode again, which shows that the offset does hit the flag and that
  // the 2 alone caused the refusal.
  flagged[flagged.size() - 41] = '\x01';
  EXPECT_EQ(HeadIndex::decode(flagged, kRoot).entries(), someHeads());
  auto swapped = someHeads();
  std::swap(swapped[0], swapped[1]);
  EXPECT_TRUE(HeadIndex::decode(HeadIndex::encode(kRoot, swapped), kRoot).entries().empty());
  // Equal neighbours are still in sorted order, so decode has to ask for strictly rising names.
  auto twice = someHeads();
  twice[1].name = twice[0].name;
  EXPECT_TRUE(HeadIndex::decode(HeadIndex::encode(kRoot, twice), kRoot).entries().empty());
  // The count after the folder's name, claiming far more entries than follow.
  std::string counted = bytes;
  const size_t count = bytes.find(kRoot.native()) + kRoot.native().size();
  counted[count + 3] = '\x7f';
  EXPECT_TRUE(HeadIndex::decode(counted, kRoot).entries().empty());
}

TEST(HeadIndexTest, KeptPrivatelyInTheCacheFolderAFileForEachStoreFolder) {
  testing::ScopedTempDirs dirs;
  // Must be set before fileFor is asked, since the path it gives is expected under this folder.
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dirs.root() / "cache").c_str());
  const fs::path file = HeadIndex::fileFor(kRoot);
  EXPECT_EQ(file.parent_path().parent_path().parent_path(), dirs.root() / "cache");
  EXPECT_EQ(file.parent_path().filename(), "record heads");
  EXPECT_NE(HeadIndex::fileFor(kRoot / "x"), file);
  EXPECT_EQ(HeadIndex::fileFor(kRoot), file);

  HeadIndex::write(file, kRoot, someHeads());
  EXPECT_EQ(HeadIndex::read(file, kRoot).entries(), someHeads());
  EXPECT_TRUE(HeadIndex::read(file, kRoot / "x").entries().empty());
  // Nothing was written for this folder, so a missing file reads as no heads rather than as an
  // error.
  EXPECT_TRUE(HeadIndex::read(HeadIndex::fileFor(kRoot / "x"), kRoot / "x").entries().empty());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what is left lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace ondrel
