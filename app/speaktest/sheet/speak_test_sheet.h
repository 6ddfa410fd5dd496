#pragma once

#include <functional>

#include "app/speaktest/view/speak_test_view.h"

namespace ondrel {

class AppModel;

// The speak test sheet over the model's tester, settings and voices; `close` is the presenter's.
SpeakTestView speakTestSheet(AppModel& model, std::function<void()> close);

}  // namespace ondrel
