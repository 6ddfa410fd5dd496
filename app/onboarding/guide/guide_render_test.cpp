// Every page of the guide drawn at 860 × 640 (ONDREL_SCREENSHOT_DIR keeps the PNGs to look at).
#include <cstdlib>
#include <filesystem>

#include "app/onboarding/guide/onboarding_test_fixture.h"
#include "app/onboarding/sample_call_card.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "app/settings/ondrel_settings.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using onboarding_test::GuideTest;
using ui::Query;

// Writes a PNG only when ONDREL_SCREENSHOT_DIR is set, so an ordinary run leaves no files behind.
// The name becomes the file name, so each caller needs its own or the pictures overwrite one
// another.
void keep(ui::Host& host, const std::string& name) {
    if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR")) host.writePng((std::filesystem::path(dir) / (name + ".png")).string());
}

// Walks one model through a list of states in a single host. Each entry changes only what differs
// from the one before, so the entries depend on their order.
TEST_F(GuideTest, EveryPageDrawsInsideTheWindow) {
    make(false);
    model->relay()->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
    model->relay()->account.set(RelayClient::Account{std::string("ada@example.com"), std::string("Ada Lovelace"), std::nullopt});
    // The leading true marks the test as heard, which the checklist requires before it draws its
    // meeting application box.
    const TestResult heard{true, "", {0.05f, 0.2f, 0.5f, 0.9f, 0.4f, 0.1f, 0.3f, 0.6f, 0.2f, 0.1f, 0.05f, 0.0f}, std::nullopt};
    struct Page {
        std::string name;
        std::function<void()> set;
    };
    // "2-signed-out" stays on step 2 from the entry above it, and its error of 400 letters without
    // a space strains the wrapping. "4-ready" needs the speaking choice made by "4-checklist", and
    // adds the device, the result and the microphone permission on top.
    const std::vector<Page> pages{
        {"1-permission", [&] { model->onboardingStep.set(1); }},
        {"1-refused", [&] { model->systemAudioRefused.set(true); }},
        {"2-signed-in", [&] { model->onboardingStep.set(2); }},
        {"2-signed-out", [&] { model->relay()->signOut(); model->relay()->lastError.set(std::string(400, 'x')); }},
        {"3-live-only", [&] { model->onboardingStep.set(3); }},
        {"4-choice", [&] { model->onboardingStep.set(4); }},
        {"4-checklist", [&] {
             model->onboardingSpeakSetup.set(true);
             model->ondrel().pushToTalk.set(true);
             model->settings().speakEnabled.set(true);
         }},
        {"4-ready", [&] {
             model->outputs.set({OutputDevice{9, "om", "Ondrel Microphone"}});
             model->installer().test.set(heard);
             model->micStatus.set(platform::system::MicrophoneAuthorization::authorized);
         }},
        {"5-closing", [&] { model->onboardingStep.set(5); }},
        {"6-out-of-range", [&] { model->onboardingStep.set(6); }},
    };
    show();
    for (const auto& page : pages) {
        SCOPED_TRACE(page.name);
        page.set();
        host->render();
        keep(*host, "guide-" + page.name);
        // Everything lies inside the window, the footer above its bottom margin.
        EXPECT_LE(host->get(Query::id("footer")).frame().maxY(), 640 - 36 + 0.5);
        // The half point on both limits absorbs fractional layout positions.
        EXPECT_LE(host->get(Query::id("page")).frame().maxY(), host->get(Query::id("footer")).frame().y + 0.5) << "the page runs into the footer";
        auto shot = host->snapshot(1);
        // Pixel (2, 2) lies in the window's background, clear of the content. The tolerance of
        // 0.006 is about one and a half steps of an 8-bit channel.
        const auto corner = shot->pixel(2, 2);
        EXPECT_NEAR(corner.r, 0.965, 0.006);
        EXPECT_NEAR(corner.b, 0.976, 0.006);
    }
}

TEST_F(GuideTest, TheSampleCallCardDraws) {
    make(false);
    SampleCallCard card{model->sample(), "Morning, George. Are we ready to", "早上好，George。我们准备好", [] {}};
    // The two hosts draw the same card value over the same sample model, so the second picture
    // differs only through the playback started in between.
    ui::Host fresh(ui::View(card), {600, 210});
    keep(fresh, "sample-call-fresh");
    model->sample().play();
    // Three seconds in, the sample is still playing, which the progress element shows.
    advance(std::chrono::milliseconds(3000));
    ui::Host playing(ui::View(card), {600, 210});
    keep(playing, "sample-call-playing");
    EXPECT_TRUE(playing.find(Query::id("progress")));
    model->sample().stop();
}

}  // namespace
}  // namespace ondrel
