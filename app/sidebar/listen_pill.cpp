/*
 * Draws the toolbar capsule in one of three states and feeds its level meter. ListenPill::body
 * picks the state from the model's running flag and pending end, and PillParts builds the matching
 * view, whose buttons call back into the model. A per-second timeline, counted from the pill's
 * first build, redraws the meeting clock and the countdown between model changes. MeetingLevel
 * gathers the interpreter's levels as they are published and gives up their peak when the meter
 * takes it, so each take covers the time since the last one.
 */
#include "app/sidebar/listen_pill.h"

#include <algorithm>
#include <cmath>

#include "app/coordinator/app_model.h"
#include "app/live/brand.h"
#include "app/live/palette.h"
#include "app/live/view_extensions.h"
#include "app/records/session_store.h"
#include "app/records/transcript_export.h"
#include "app/settings/app_settings.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/host.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

const ui::Color kEndFill = ui::Color::srgb(0.184, 0.196, 0.227);
const ui::Color kRingTrack = ui::Color::srgb(0.227, 0.239, 0.27);
const ui::Color kSecondsLeft = ui::Color::srgb(0.957, 0.647, 0.549);

// Negative when `to` is before `from`; callers that need a length clamp the result.
double secondsBetween(ui::Date from, ui::Date to) { return std::chrono::duration<double>(to - from).count(); }

View plainButton(View label, std::function<void()> action) {
    return ui::buttonStyle(ui::Button(std::move(label), std::move(action)), ui::ButtonStyles::plain());
}

// Without an ink the title takes the colour set around it: the end button's label gets its white
// from the whole listening capsule.
View capsuleLabel(const std::string& title, ui::Color fill, std::optional<ui::Color> ink) {
    View text = ui::Text(title).font(Font::system(12, FontWeight::semibold));
    if (ink) text = text.foregroundColor(*ink);
    return text.padding(ui::Edges::horizontal, 12)
        .frame(std::nullopt, 24.0)
        .background(ui::Capsule(true).fill(fill))
        .contentShape(ui::Capsule(true));
}

// Builds the view for each state. body() makes it as a local, so callbacks that run later must not
// hold `this`: they copy the model pointer, or the whole struct.
struct PillParts {
    AppModel& model;
    SessionStore& store;

    View showButton(View content) const {
        AppModel* m = &model;
        const std::string label = localized(model.settings().displayMode.get() == "bar" ? "显示字幕条" : "显示这场会议");
        return linkPointer(plainButton(content.contentShape(ui::Rectangle()), [m] { m->showLiveDisplay(); }))
            .help(label + "\n" + model.summary.get())
            .accessibilityLabel(label)
            .accessibilityIdentifier("pill.show");
    }

    View idle() const {
        AppModel* m = &model;
        View label = ui::HStack(ui::VerticalAlignment::center, 9.0,
                                {View(BrandMark{22, true}),
                                 ui::Text(localized("Ondrel")).font(Font::system(13, FontWeight::heavy)).foregroundColor(Palette::ink),
                                 View(ui::Rectangle().fill(Palette::line)).frame(1.0, 14.0),
                                 ui::Text(localized(model.autoEnded.get() ? "会议已自动结束" : "开始同传"))
                                     .font(Font::system(13, FontWeight::semibold))
                                     .foregroundColor(Palette::ink)
                                     .id("pill.title"),
                                 ui::Text(localized("⌘R")).font(Font::system(11)).foregroundColor(Palette::secondary)})
                         .padding(ui::EdgeInsets{0, 5, 0, 12})
                         .frame(std::nullopt, 32.0)
                         .background(ui::Capsule(true).fill(ui::Color::whiteColor()))
                         .overlay(ui::Capsule(true).stroke(Palette::line, 1))
                         .contentShape(ui::Capsule(true));
        return plainButton(label,
                           [m] {
                               // The hook can be unset, and then a tap does nothing.
                               if (m->openSetup) m->openSetup();
                           })
            .accessibilityLabel(localized("开始听"))
            .accessibilityIdentifier("pill.idle");
    }

    View listening(const std::shared_ptr<MeetingLevel>& level, ui::Date built) const {
        AppModel* m = &model;
        std::vector<View> inner{View(BreathingMark{22}),
                                ui::Text(localized("正在听")).font(Font::system(13, FontWeight::semibold)),
                                View(LevelMeter{level->source(level), 8, 15, Palette::accent}).id("pill.meter")};
        // A meeting can run without a live record; the pill then shows no clock. The start date is
        // copied out so that the ticking closure keeps no pointer to the record.
        if (auto live = store.session(store.liveID.get())) {
            const ui::Date started = live->startedAt;
            inner.push_back(ui::TimelineView(ui::TimelineSchedule::periodic(built, 1), [started](ui::Date now) {
                // A start date later than now counts as zero rather than a negative time.
                return ui::Text(TranscriptExport::clock(std::max(secondsBetween(started, now), 0.0)))
                    .font(Font::system(13).monospacedDigit())
                    .id("pill.clock");
            }));
        }
        // Stands beside the show button, not inside it, so ending the meeting and showing it stay
        // separate targets.
        View end = plainButton(capsuleLabel(localized("结束"), kEndFill, std::nullopt), [m] { m->requestStop(); })
                       .accessibilityLabel(localized("结束会议"))
                       .accessibilityIdentifier("pill.end");
        return ui::HStack(ui::VerticalAlignment::center, 10.0,
                          {showButton(ui::HStack(ui::VerticalAlignment::center, 10.0, std::move(inner))), end})
            .foregroundColor(ui::Color::whiteColor())
            .padding(ui::EdgeInsets{0, 5, 0, 4})
            .frame(std::nullopt, 32.0)
            .background(ui::Capsule(true).fill(Palette::ink))
            .accessibilityIdentifier("pill.listening");
    }

    View ending(const MeetingEndWatch::Pending& pending, double total, ui::Date built) const {
        AppModel* m = &model;
        const std::string reason = model.endingTitle(pending);
        // This closure runs again on later ticks, when body() has returned and its PillParts is
        // gone, so it owns copies of the parts, the pending end and the reason.
        return ui::TimelineView(ui::TimelineSchedule::periodic(built, 1), [parts = *this, m, pending, total, reason](ui::Date now) {
                   const double remaining = std::max(secondsBetween(now, pending.deadline), 0.0);
                   // The fraction of the ring still drawn: 22.5 s left of a total of 45 gives 0.5.
                   // The cap matters when more time is left than the total, as 45 s against the
                   // default 30 would give 1.5.
                   const double progress = std::min(remaining / total, 1.0);
                   View ring = ui::ZStack({ui::Circle().stroke(kRingTrack, 2.5),
                                           ui::Circle()
                                               .trim(0, progress)
                                               .stroke(Palette::accent, ui::StrokeStyle{.width = 2.5, .cap = ui::LineCap::round})
                                               .rotationEffect(-90)
                                               .id("pill.ring"),
                                           View(BrandMark{16, true})})
                                   .frame(26.0, 26.0);
                   // The seconds are rounded to the nearest whole, halves upwards, so 44.5 reads
                   // 45 and 0.4 reads 0. The cast matches the %lld in the format.
                   View left = ui::HStack(
                       ui::VerticalAlignment::center, 10.0,
                       {ring, ui::Text(reason).font(Font::system(13, FontWeight::semibold)).lineLimit(1),
                        ui::Text(localized("%lld 秒后结束", static_cast<long long>(std::round(remaining))))
                            .font(Font::system(13).monospacedDigit())
                            .foregroundColor(kSecondsLeft)
                            .id("pill.left")});
                   View keep = plainButton(capsuleLabel(localized("继续记录"), ui::Color::whiteColor(), Palette::ink),
                                           [m] { m->keepRecording(); })
                                   .accessibilityIdentifier("pill.keep");
                   return ui::HStack(ui::VerticalAlignment::center, 10.0, {parts.showButton(left), keep})
                       .foregroundColor(ui::Color::whiteColor())
                       .padding(ui::EdgeInsets{0, 4, 0, 4})
                       .frame(std::nullopt, 32.0)
                       .background(ui::Capsule(true).fill(Palette::ink));
               })
            .accessibilityIdentifier("pill.ending");
    }
};

}  // namespace

MeetingLevel::MeetingLevel(AppModel& model) : model_(model) {
    // Every chunk counts, one as loud as the last too.
    auto louder = [this](const float& level) { peak_ = std::max(peak_, level); };
    // Both callbacks write peak_ through `this`, so the object has to stay at one address while
    // subscribed; body() holds it by shared_ptr.
    them_ = model_.interpreter().themLevel.sink(louder);
    me_ = model_.interpreter().meLevel.sink(louder);
}

float MeetingLevel::rmsOf(float level) {
    // The scale's bottom must be true silence: the formula alone would turn 0 into 10^-3, or
    // 0.001. A NaN fails this test too and gives 0.
    if (!(level > 0)) return 0;
    // Maps the level back to decibels and then to amplitude: 2/3 is 40 - 60 = -20 dB, which gives
    // 10^-1 = 0.1.
    return static_cast<float>(std::pow(10.0, (60.0 * level - 60.0) / 20.0));
}

float MeetingLevel::take() {
    // The peak is cleared even when the router is read below, so a level heard outside
    // interpreting can't surface in a later take.
    const float peak = std::exchange(peak_, 0.0f);
    if (model_.interpreter().isRunning()) return rmsOf(peak);
    return model_.listen().router().takeLevel();
}

LevelMeter::Source MeetingLevel::source(std::shared_ptr<MeetingLevel> self) const {
    AppModel* m = &model_;
    // The second callback shares ownership, so the level lives as long as the meter that reads it;
    // the model is held by plain pointer and must outlive both.
    return {[m] { return m->running.peek(); }, [self] { return self->take(); }};
}

View ListenPill::body() const {
    auto total = ui::useState(endingTotal);
    auto built = ui::useState(ui::Host::currentDate());
    auto level = ui::useState(std::shared_ptr<MeetingLevel>());
    // The state starts null and is filled once. A MeetingLevel passed as the initial value would
    // be constructed, and would subscribe, on every call of body().
    if (!*level) level.setQuietly(std::make_shared<MeetingLevel>(model));
    PillParts parts{model, store};
    const auto& pending = model.ending.get();
    // The running flag is tested first, so an end still pending outside a meeting leaves the pill
    // idle.
    View state = !model.running.get() ? parts.idle()
                 : pending            ? parts.ending(*pending, *total, *built)
                                      : parts.listening(*level, *built);
    // In settings the pill is made invisible and inert instead of being left out, so it keeps its
    // 420-point slot in the toolbar.
    const bool inSettings = model.mainPane.get() == MainPane::settings;
    const auto spring = ui::Animation::spring(0.35, 1, 0);
    return state.animation(spring, model.running.get())
        .animation(spring, pending)
        .onChange<std::optional<MeetingEndWatch::Pending>>(pending,
                                                           [total](const auto&, const auto& now) {
                                                               // Only a change to a new pending end sets the total;
                                                               // one already there at the first build keeps
                                                               // endingTotal. Clearing the end leaves the old total
                                                               // until the next one.
                                                               if (!now) return;
                                                               // At least one second, so that dividing by the total
                                                               // stays sound when the deadline is now or already
                                                               // past.
                                                               total.set(std::max(
                                                                   secondsBetween(ui::Host::currentDate(), now->deadline), 1.0));
                                                           })
        .padding(ui::Edges::vertical, 2)
        .frame(420.0, std::nullopt)
        .accessibilityIdentifier("pill")
        .opacity(inSettings ? 0 : 1)
        .allowsHitTesting(!inSettings)
        .accessibilityHidden(inSettings);
}

}  // namespace ondrel
