/*
 * Checks the guide's wording and its reaction to the model, partly by calling steps() and partly
 * by drawing the view in a host and looking up rows by id. Tests set the outputs, the microphone
 * users or the auto switch on the model, then render and compare the texts, the box colour and the
 * buttons present. The fixture counts calls of the close callback, which tells closing buttons
 * from the one that leaves the guide open.
 */
#include "app/sidebar/mic_guide_view.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Query;
using State = MicUser::State;

// The last step of every expected list below.
const std::string kHint = "顺便关掉自动调节麦克风音量和降噪，译文会更清楚";

class MicGuideTest : public coordinator_test::AppModelTest {
protected:
    MicGuideTest() { make(); }
    // The default name "Meet" shows up just in the general steps, so a case that expects it proves
    // that no special branch was taken.
    MicGuideView guide(std::string bundleID, std::string name = "Meet") {
        return MicGuideView{*model, std::move(bundleID), std::move(name), [this] { ++closes; }};
    }
    // The device is called "Ondrel Microphone 2", unlike the fallback "Ondrel Microphone", so a
    // text shows which of the two names was used. The speakers are there either way and must not
    // be taken for the virtual device.
    void withVirtualMic(bool present) {
        std::vector<OutputDevice> outs{{1, "spk", "Speakers"}};
        if (present) outs.push_back({7, "ondrel-mic", "Ondrel Microphone 2"});
        model->outputs.set(outs);
    }
    int closes = 0;
};

TEST_F(MicGuideTest, StepsByApplicationAutoSwitchAndDevice) {
    struct Case {
        std::string bundleID;
        bool autoMic;
        bool device;
        std::vector<std::string> steps;
    };
    const std::string dev = "Ondrel Microphone 2";
    const std::string none = "Ondrel Microphone";
    // The switch changes the Chrome steps alone, hence the two Chrome rows that differ in nothing
    // else. The upper-case Zoom ID is no match and falls through to the general steps, as Firefox
    // does.
    const std::vector<Case> cases{
        {"us.zoom.xos", true, true, {"进会议后，点麦克风图标旁边的 ⌃", "在选择麦克风菜单里点 " + dev, kHint}},
        {"com.tencent.meeting", false, false, {"进会议后，点麦克风图标旁边的 ⌃", "在选择麦克风菜单里点 " + none, kHint}},
        {"com.google.Chrome", true, true,
         {"在会议网页的音频设置里，把麦克风选为 " + dev + " 或“默认”", "想让所有网页默认用它：Chrome 设置 › 隐私和安全 › 网站设置 › 麦克风", kHint}},
        {"com.google.Chrome", false, true,
         {"在会议网页的音频设置里，把麦克风选为 " + dev, "想让所有网页默认用它：Chrome 设置 › 隐私和安全 › 网站设置 › 麦克风", kHint}},
        {"com.apple.Safari", true, true, {"在会议网页的音频设置里，把麦克风选为 " + dev, kHint}},
        {"com.microsoft.edgemac", true, false, {"在会议网页的音频设置里，把麦克风选为 " + none, kHint}},
        {"company.thebrowser.Browser", true, true, {"在会议网页的音频设置里，把麦克风选为 " + dev, kHint}},
        {"US.ZOOM.XOS", true, true, {"打开Meet的音频设置", "把麦克风选为 " + dev, kHint}},
        {"org.mozilla.firefox", true, false, {"打开Meet的音频设置", "把麦克风选为 " + none, kHint}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundleID);
        model->settings().autoSystemMic.set(c.autoMic);
        withVirtualMic(c.device);
        EXPECT_EQ(guide(c.bundleID).steps(), c.steps);
        ui::Host host([g = guide(c.bundleID)] { return ui::View(g); }, {440, 600});
        // The row's texts are the badge's number and then the instruction.
        EXPECT_EQ(host.get(Query::id("step1")).texts(), (std::vector<std::string>{"1", c.steps[0]}));
        // Shows that no row follows the last one: with three steps there must be no "step4".
        EXPECT_FALSE(host.find(Query::id("step" + std::to_string(c.steps.size() + 1))));
    }
}

TEST_F(MicGuideTest, StatusFollowsTheApplicationsMicrophone) {
    withVirtualMic(true);
    // One host serves all cases, so each new status has to come from the changed user list and not
    // from a newly made view.
    ui::Host host([g = guide("us.zoom.xos", "Zoom")] { return ui::View(g); }, {440, 700});
    EXPECT_EQ(host.get(Query::id("title")).text(), "在Zoom里使用虚拟麦克风");
    EXPECT_TRUE(host.find(Query::text("Zoom当前麦克风")));
    struct Case {
        std::vector<MicUser> users;
        std::string shown;  // the id of the status row
        std::vector<std::string> texts;
        ui::Color box;
        std::vector<std::string> buttons;
    };
    // The first two cases show that a missing entry and an idle one look alike. In the third
    // another application uses the virtual microphone, which must not turn Zoom's status green.
    // The fourth has a microphone without a name and expects the general label.
    const std::vector<Case> cases{
        {{}, "idle", {"没开麦克风，进会议后这里会显示"}, Palette::fill, {"later", "open"}},
        {{{"us.zoom.xos", "Zoom", State::idle()}}, "idle", {"没开麦克风，进会议后这里会显示"}, Palette::fill, {"later", "open"}},
        {{{"com.other", "Other", State::virtualMic()}, {"us.zoom.xos", "Zoom", State::otherMic("USB Mic")}},
         "otherMic", {"arrow.right", "USB Mic", "Ondrel Microphone 2"}, Palette::fill, {"later", "open"}},
        {{{"us.zoom.xos", "Zoom", State::otherMic("")}}, "otherMic", {"arrow.right", "其他麦克风", "Ondrel Microphone 2"}, Palette::fill,
         {"later", "open"}},
        {{{"us.zoom.xos", "Zoom", State::virtualMic()}}, "virtual", {"checkmark.circle.fill", "Ondrel Microphone 2，对方能听到译文"},
         Palette::okPale, {"done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        model->micUsers.set(c.users);
        host.render();
        auto row = host.get(Query::id(c.shown));
        // The row's symbols, then its texts.
        std::vector<std::string> seen;
        for (const auto& child : row.findAll(Query::role("image"))) seen.push_back(child.symbolName());
        for (const auto& child : row.findAll(Query::role("text"))) seen.push_back(child.text());
        // The idle row is itself a text with nothing inside it, so its own text is read in place
        // of its children's.
        if (c.shown == "idle") seen = {row.text()};
        EXPECT_EQ(seen, c.texts);
        EXPECT_EQ(host.get(Query::id("status")).background(), c.box);
        // Each id is checked both ways, so a button too many fails as well. No case wants
        // "install".
        for (const std::string id : {"later", "open", "done", "install"}) {
            bool wanted = std::find(c.buttons.begin(), c.buttons.end(), id) != c.buttons.end();
            EXPECT_EQ(bool(host.find(Query::id(id))), wanted) << id;
        }
    }
    // Relies on the last case having left Zoom on the virtual microphone, the one state that shows
    // this button.
    host.get(Query::text("好了")).tap();
    EXPECT_EQ(closes, 1);
}

TEST_F(MicGuideTest, ButtonsCloseOrOpenTheApplicationWhichKeepsTheGuide) {
    withVirtualMic(true);
    ui::Host host([g = guide("test.ondrel.NotInstalled", "Nowhere")] { return ui::View(g); }, {440, 700});
    EXPECT_EQ(host.get(Query::id("open")).text(), "打开Nowhere");
    // The id sits on the wrapper, so the button inside it has to be looked up before it can be
    // tapped.
    host.get(Query::id("open")).get(Query::role("button")).tap();
    EXPECT_EQ(closes, 0) << "opening the application keeps the guide";
    EXPECT_EQ(log.text().find("test.ondrel.NotInstalled"), std::string::npos) << "an application not installed is not logged";
    host.get(Query::text("先不改")).tap();
    EXPECT_EQ(closes, 1);
}

// Without the virtual microphone the guide reads as it does with one, naming this system's device.
TEST_F(MicGuideTest, WithoutTheVirtualMicrophoneTheStatusAndButtonsStayAsUsual) {
    // Leaves the speakers as the sole output, so the guide falls back to the fixed device name.
    withVirtualMic(false);
    struct Case {
        std::vector<MicUser> users;
        std::string status;
    };
    const Case cases[] = {{{}, "没开麦克风，进会议后这里会显示"},
                          {{{"us.zoom.xos", "Zoom", State::idle()}}, "没开麦克风，进会议后这里会显示"},
                          {{{"us.zoom.xos", "Zoom", State::otherMic("USB Mic")}}, "USB Mic"}};
    for (const auto& c : cases) {
        model->micUsers.set(c.users);
        ui::Host host([g = guide("us.zoom.xos", "Zoom")] { return ui::View(g); }, {440, 700});
        EXPECT_TRUE(host.find(Query::text(c.status))) << c.status;
        // The box keeps its plain fill here, since none of these cases has the virtual microphone
        // in use.
        EXPECT_EQ(host.get(Query::id("status")).background(), Palette::fill);
        EXPECT_TRUE(host.find(Query::text("在选择麦克风菜单里点 Ondrel Microphone")));
        EXPECT_EQ(host.get(Query::id("open")).text(), "打开Zoom");
        EXPECT_TRUE(host.find(Query::id("later")));
        EXPECT_FALSE(host.find(Query::containing("还没有安装")));
    }
}

TEST_F(MicGuideTest, LongNamesAndAnEmptyNameLayOutAt440) {
    withVirtualMic(true);
    // An empty name, one of 300 letters without a place to break, and one with a line break
    // inside.
    for (const std::string& name : {std::string(), std::string(300, 'm'), std::string("Ze\xCC\x81\nnith")}) {
        ui::Host host([g = guide("x.y", name)] { return ui::View(g); }, {440, 2000});
        EXPECT_EQ(host.idealSize(440).width, 440);
        // The title must end inside the right padding, at 440 - 24 = 416, with half a point
        // allowed for rounding.
        EXPECT_LE(host.get(Query::id("title")).frame().maxX(), 440 - 24 + 0.5);
        EXPECT_TRUE(host.find(Query::id("later")));
    }
}

}  // namespace
}  // namespace ondrel
