#pragma once

#include <string>

#include "platform/ui/controls.h"

namespace ondrel::platform::ui {

// A text field; `vertical`: a long text wraps onto further lines and the field grows to hold them.
View TextField(std::string placeholder, Binding<std::string> text, Axis axis);

}  // namespace ondrel::platform::ui
