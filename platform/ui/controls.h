#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/view.h"

namespace ondrel::platform::ui {

// What a button does, as its look tells: `destructive` deletes or discards (drawn in red), `cancel`
// backs out.
enum class ButtonRole { none, destructive, cancel };

struct ButtonConfiguration {
    View label;
    bool isPressed = false;
    bool isEnabled = true;
    ButtonRole role = ButtonRole::none;
    ControlSize size = ControlSize::regular;
    Color tint = Color::accentColor();
};
using ButtonStyle = std::function<View(const ButtonConfiguration&)>;

namespace ButtonStyles {
ButtonStyle plain();       // the label as it is, no chrome
ButtonStyle borderless();  // like plain, in the accent colour when the label sets none
ButtonStyle bordered();    // the default: a light rounded bezel
ButtonStyle borderedProminent();
}  // namespace ButtonStyles

struct ButtonStyleKey {
    using Value = ButtonStyle;
    static ButtonStyle defaultValue() { return ButtonStyles::bordered(); }
};

View Button(View label, std::function<void()> action);
View Button(std::string title, std::function<void()> action);
View Button(std::string title, ButtonRole role, std::function<void()> action);
View Button(View label, ButtonRole role, std::function<void()> action);

// The font and insets of a bordered control at a size.
struct ControlMetrics {
    double fontSize;
    EdgeInsets padding;
    double cornerRadius;
    double markScale;  // switches and checkboxes against the regular size
};
ControlMetrics controlMetrics(ControlSize size);
inline View buttonStyle(View v, ButtonStyle s) { return v.environment<ButtonStyleKey>(std::move(s)); }

enum class ToggleStyle { switchStyle, checkbox };
View Toggle(Binding<bool> isOn, View label, ToggleStyle style = ToggleStyle::switchStyle);

enum class TextFieldStyle { roundedBorder, plain };
struct TextFieldStyleKey {
    using Value = TextFieldStyle;
    static TextFieldStyle defaultValue() { return TextFieldStyle::roundedBorder; }
};
View TextField(std::string placeholder, Binding<std::string> text);
View SecureField(std::string placeholder, Binding<std::string> text);

// A pop-up menu: its label opens the items. Without the indicator the label draws its own.
View Menu(View label, std::vector<MenuItem> items, bool showIndicator = true);

enum class PickerStyle { menu, segmented, radioGroup };
View Picker(std::string title, Binding<std::string> selection,
            std::vector<std::pair<std::string, std::string>> options,  // (value, title)
            PickerStyle style = PickerStyle::menu);

// Buttons that choose one of several, drawn by the caller (a segmented control of its own look): the
// keyboard focus stops at them once, on the chosen one (the button with the selected trait), and the
// arrows choose the one before or after, as in a segmented or radio picker.
View ChoiceGroup(View buttons);

// A horizontal slider over [minimum, maximum]; with a step the value snaps to it. `onEditingChanged`
// hears true when a drag starts and false when it ends.
View Slider(Binding<double> value, double minimum = 0, double maximum = 1, std::optional<double> step = std::nullopt,
            std::function<void(bool)> onEditingChanged = {});

// A label with decrement and increment buttons; each press moves the value by `step` within the bounds.
View Stepper(View label, Binding<double> value, double minimum, double maximum, double step = 1);

// Determinate when `value` is set (a bar filled by value / total), otherwise a turning ring.
View ProgressView(std::optional<double> value = std::nullopt, double total = 1, View label = {});

enum class DatePickerComponents { date, hourAndMinute, dateAndTime };
// Shows the date in the environment's locale; the value can be set through the inspection API.
View DatePicker(std::string title, Binding<Date> selection, DatePickerComponents components = DatePickerComponents::date);

}  // namespace ondrel::platform::ui
