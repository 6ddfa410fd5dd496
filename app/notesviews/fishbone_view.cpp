/*
 * Draws a cause diagram as rows of two branches with a piece of spine between them. body() walks
 * the branches by index, two at a time, and builds each side with branch() and the middle with
 * spine(), so the vertical line is made of one piece for each row. A branch carries its own copy
 * of the jump callback and time, and a tap goes straight to that callback without passing through
 * body().
 */
#include "app/live/palette.h"
#include "app/notesviews/notes_views.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/font.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

// A branch with support 0 is the weak case: a paler label, no fill, a dashed outline and a help
// text that says so. It is still a button and jumps if it has a time. An empty detail adds no
// text, so the label stands alone in the card.
View FishboneView::branch(const FishboneBranch& b) const {
    const bool weak = b.support == 0;
    std::vector<View> texts{ui::Text(b.label)
                                .font(Font::system(12, FontWeight::bold))
                                .foregroundColor(weak ? Palette::tertiary : Palette::ink)
                                .fixedSize(false, true)};
    if (!b.detail.empty())
        texts.push_back(ui::Text(b.detail)
                            .font(Font::system(12))
                            .foregroundColor(Palette::secondary)
                            .lineLimit(3)
                            .fixedSize(false, true));
    // Both kinds of branch go through the same modifiers and only the colours differ: a supported
    // branch gets this dashed stroke in a clear colour, a weak one gets a clear fill.
    ui::StrokeStyle dashed{.width = 1, .dash = {4, 3}};
    View label = ui::VStack(ui::HorizontalAlignment::leading, 3.0, std::move(texts))
                     .padding(ui::EdgeInsets{8, 10, 8, 10})
                     .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                     .background(ui::RoundedRectangle(10).fill(weak ? Color::clear() : Palette::raised))
                     .overlay(ui::RoundedRectangle(10).stroke(weak ? Color::white(0.8) : Color::clear(), dashed))
                     .contentShape(ui::RoundedRectangle(10));
    // The action holds copies, not `this`, because it can run after this FishboneView value is
    // gone.
    auto jump = onJump;
    auto t = b.t;
    return ui::buttonStyle(ui::Button(label,
                                      [jump, t] {
                                          // Both checks matter: a branch may have no time, and
                                          // onJump may be empty, in which case calling it would
                                          // throw std::bad_function_call.
                                          if (t && jump) jump(*t);
                                      }),
                           ui::ButtonStyles::plain())
        .help(localized(weak ? "依据较少，仅供参考" : "看原话"));
}

// The two bars have the same unbounded height, so they share what the 7-point dot leaves and keep
// it in the middle of the row.
View FishboneView::spine() {
    auto bar = [] {
        return View(ui::Rectangle().fill(Color::white(0.84))).frame(View::FlexFrame{.minWidth = 2, .maxWidth = 2, .maxHeight = ui::kInfinity});
    };
    return ui::VStack(ui::HorizontalAlignment::center, 0.0,
                      {bar(), View(ui::Circle().fill(Palette::ink)).frame(7.0, 7.0), bar()})
        .frame(18.0, std::nullopt);
}

View FishboneView::body() const {
    std::vector<View> rows;
    const auto& bs = fishbone.branches;
    // With five branches i takes 0, 2 and 4, giving the pairs 0-1 and 2-3 and then 4 alone; the
    // row ids are "0", "2" and "4".
    for (size_t i = 0; i < bs.size(); i += 2) {
        // An odd last branch gets a clear filler that takes width like a branch, so the spine
        // stays in line with the rows above, and has no height, so it cannot make the row taller.
        View right = i + 1 < bs.size() ? branch(bs[i + 1])
                                       : View(Color::clear()).frame(View::FlexFrame{.maxWidth = ui::kInfinity, .maxHeight = 0});
        rows.push_back(ui::HStack(ui::VerticalAlignment::center, 0.0, {branch(bs[i]), spine(), right})
                           .fixedSize(false, true)
                           .id(std::to_string(i)));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0,
                      {ui::HStack(ui::VerticalAlignment::center, 6.0,
                                  {ui::SystemImage("point.3.connected.trianglepath.dotted")
                                       .font(Font::system(12))
                                       .foregroundColor(Palette::secondary),
                                   ui::Text(fishbone.question.empty() ? localized("为什么") : fishbone.question)
                                       .font(Font::system(13, FontWeight::bold)),
                                   ui::Spacer(),
                                   ui::Text(localized("鱼骨图")).font(Font::system(11)).foregroundColor(Palette::tertiary)}),
                       ui::VStack(ui::HorizontalAlignment::center, 6.0, std::move(rows)),
                       ui::Text(localized("点击分支跳回原话")).font(Font::system(11)).foregroundColor(Palette::tertiary)})
        .padding(12)
        .background(ui::RoundedRectangle(16).stroke(Palette::line, 1));
}

}  // namespace ondrel
