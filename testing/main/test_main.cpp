// Every test binary starts here. The process takes its locale from the environment, as the desktop
// application does, so a run under a comma-decimal locale (scripts/test --locale) shows any machine format
// that follows the locale.
#include <clocale>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
