#pragma once

#include <memory>

#include "app/live/breathing.h"
#include "platform/runtime/published.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class SessionStore;

// The level the pill's meter shows. While the interpreter runs the meeting its two sides' levels are what
// there is (the listening router hears nothing then): the louder one since the last take, from the
// interpreter's −60 dB scale to the meter's RMS. Otherwise the router's peak.
class MeetingLevel {
public:
    explicit MeetingLevel(AppModel& model);
    float take();
    LevelMeter::Source source(std::shared_ptr<MeetingLevel> self) const;
    // An interpreter level (0 at −60 dBFS and below, 1 at full scale) as RMS.
    static float rmsOf(float interpreterLevel);

private:
    AppModel& model_;
    float peak_ = 0;
    platform::runtime::Subscription them_, me_;
};

// The capsule in the middle of the main window's toolbar: start a meeting, or see the running one with its
// level and clock, end it, or keep it from ending by itself.
struct ListenPill {
    AppModel& model;
    SessionStore& store;
    double endingTotal = 30;
    platform::ui::View body() const;
};

}  // namespace ondrel
