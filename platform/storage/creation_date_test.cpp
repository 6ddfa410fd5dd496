/*
 * Creates a file and checks that its birth time lies within two seconds of the clock readings
 * around it, and that a missing file has none.
 */
#include "platform/storage/creation_date.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/runtime/clock.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::storage {
namespace {

TEST(CreationDate, IsWhenTheFileCameIntoBeingAndNothingForAMissingFile) {
    ondrel::testing::ScopedTempDirs dirs;
    // The margin allows for file timestamps that come from a coarser clock than the one read here.
    const auto before = runtime::SystemClock::shared()->date() - std::chrono::seconds(2);
    const auto path = dirs.root() / "new.wav";
    std::ofstream(path) << "x";
    auto date = creationDate(path);
    if (!date) GTEST_SKIP() << "this file system keeps no birth times";
    EXPECT_GE(*date, before);
    EXPECT_LE(*date, runtime::SystemClock::shared()->date() + std::chrono::seconds(2));
    EXPECT_FALSE(creationDate(dirs.root() / "missing.wav"));
}

}  // namespace
}  // namespace ondrel::platform::storage
