// Every test binary starts here. The process takes its locale from the environment, as the desktop
// application does, so a run under a comma-decimal locale (scripts/test --locale) shows any machine format
// that follows the locale.
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <system_error>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // What the code under test caches goes to a folder of the run's own, never to the user's.
    const char* tmp = std::getenv("TMPDIR");
    std::string cache = std::string(tmp && *tmp ? tmp : "/tmp") + "/ondrel-test-cache-XXXXXX";
    const bool ownCache = ::mkdtemp(cache.data()) != nullptr;
    if (ownCache) ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ec;
    if (ownCache) std::filesystem::remove_all(cache, ec);
    return status;
}
