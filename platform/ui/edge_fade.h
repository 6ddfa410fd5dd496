#pragma once

#include "platform/ui/view.h"

namespace ondrel::platform::ui {

// The top `height` points of `v` fade in from transparent at the top edge; the rest shows as it is. Draws as
// a mask of that gradient over the whole view would, but only the band goes through a layer.
View fadeTop(View v, double height);

}  // namespace ondrel::platform::ui
