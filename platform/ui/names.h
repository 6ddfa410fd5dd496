#pragma once

// The kit's names that view files spell without `ui::`. A view file writes, inside `namespace ondrel`,
//     using namespace platform::ui::names;
// instead of its own list of using-declarations; anything else stays `ui::Name` through the alias below.

#include "platform/ui/view.h"

namespace ondrel {
namespace ui = platform::ui;
}  // namespace ondrel

namespace ondrel::platform::ui::names {
using ui::Alignment;
using ui::Binding;
using ui::Color;
using ui::Edges;
using ui::Font;
using ui::FontDesign;
using ui::FontWeight;
using ui::HorizontalAlignment;
using ui::MenuItem;
using ui::Path;
using ui::Point;
using ui::Rect;
using ui::RoundedRectangle;
using ui::State;
using ui::Text;
using ui::UnitPoint;
using ui::VerticalAlignment;
using ui::View;
}  // namespace ondrel::platform::ui::names
