/*
 * Lays out children in rows that wrap, like words in a text, and builds small views for notes,
 * partly on top of that layout. Sizing and placing are separate passes that walk the children with
 * the same wrapping rule, so a change to one must be made in the other. The term list uses the
 * layout for its chips and keeps its own state for showing all of them.
 */
#include "app/live/flow_layout.h"

#include "app/live/palette.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace platform::ui::names;

// Asks for the natural size first, and limits the width only for a child that is too wide, which
// may then grow taller.
ui::Size FlowLayout::measure(ui::LayoutSubview& s, double width) const {
    ui::Size size = s.sizeThatFits({});
    if (!(size.width <= width)) size = s.sizeThatFits({width, std::nullopt});
    return size;
}

ui::Size FlowLayout::sizeThatFits(ui::Proposal p, std::vector<ui::LayoutSubview>& subs) const {
    // With no width offered, or an infinite one, rows wrap at 400.
    double W = p.width && std::isfinite(*p.width) ? *p.width : 400;
    double x = 0, y = 0, h = 0;
    for (auto& s : subs) {
        ui::Size size = measure(s, W);
        // The x > 0 test lets an oversized child stay first in its row instead of leaving an empty
        // one above. With width 100 and spacing 6, children of 60, 30 and 20 wrap before the
        // third: 66 + 30 = 96 fits, 102 + 20 does not.
        if (x > 0 && x + size.width > W) {
            y += h + spacing_;
            x = 0;
            h = 0;
        }
        x += size.width + spacing_;
        h = std::max(h, size.height);
    }
    // y covers only finished rows, so the height of the last is added here. No children give
    // height 0. The width is the whole width used for wrapping, not that of the longest row.
    return {W, y + h};
}

void FlowLayout::placeSubviews(ui::Rect b, ui::Proposal, std::vector<ui::LayoutSubview>& subs) const {
    double x = b.minX(), y = b.minY(), h = 0;
    for (auto& s : subs) {
        ui::Size size = measure(s, b.width);
        // The same rule as in sizeThatFits, offset by the origin of the bounds; if they differed,
        // rows could run past the height that was reported.
        if (x + size.width > b.maxX() && x > b.minX()) {
            x = b.minX();
            y += h + spacing_;
            h = 0;
        }
        // Offers the measured size, so a child that was narrowed above is laid out at that
        // narrowed size.
        s.place({x, y}, ui::Proposal::of(size));
        x += size.width + spacing_;
        h = std::max(h, size.height);
    }
}

View FlowLayout::view(double spacing, std::vector<View> children) {
    return ui::CustomLayout(std::make_shared<FlowLayout>(spacing), std::move(children), "FlowLayout");
}

View Tag::body() const {
    return Text(text)
        .font(Font::system(11, FontWeight::semibold))
        .foregroundColor(live ? Palette::accentInk : Palette::secondary)
        .padding(ui::EdgeInsets{2, 7, 2, 7})
        .background(ui::RoundedRectangle(6).fill(live ? Palette::accentPale : Palette::fill))
        .fixedSize();
}

View SectionTitle::body() const {
    return Text(text).font(Font::system(15, FontWeight::bold)).foregroundColor(Palette::secondary);
}

View TermChips::body() const {
    auto all = ui::useState(false);
    auto ordered = NoteTerm::ordered(terms);
    const size_t n = ordered.size();
    // Up to 8 terms show in full. This limit and the n >= 9 test for the button belong together:
    // otherwise terms could be hidden with no way to show them.
    size_t shown = (n <= 8 || *all) ? n : 8;
    std::vector<View> items;
    for (size_t i = 0; i < shown; ++i) {
        const auto& term = ordered[i];
        std::vector<ui::TextRun> runs{ui::Run(term.name, FontWeight::bold)};
        if (!term.note.empty()) runs.push_back(ui::Run(" " + term.note));
        // Stays an empty view when there is nothing to show under the name.
        View heard;
        if (showHeard && !term.heard.empty()) {
            std::string forms = term.heard[0];
            // At most two of the heard forms are shown; further ones are dropped.
            if (term.heard.size() > 1) forms += "、" + term.heard[1];
            heard = Text(platform::text::localized("原识别 %@", forms))
                        .font(Font::system(11))
                        .foregroundColor(Palette::tertiary)
                        .fixedSize(false, true);
        }
        items.push_back(ui::VStack(ui::HorizontalAlignment::leading, 1.0,
                                   {Text(runs).font(Font::system(12)).fixedSize(false, true), heard})
                            .padding(ui::EdgeInsets{5, 9, 5, 9})
                            .background(ui::RoundedRectangle(7).fill(Palette::fill))
                            .id(term.name));
    }
    if (n >= 9) {
        // The count in the title is the total, not the number hidden: with 12 terms it says 12
        // although 8 are already visible.
        std::string title = *all ? platform::text::localized("收起")
                                 : platform::text::localized("展开全部 %lld 个", static_cast<long long>(n));
        // Added last, so the button flows directly after the final chip.
        items.push_back(ui::buttonStyle(ui::Button(Text(title)
                                                       .font(Font::system(12))
                                                       .foregroundColor(Palette::secondary)
                                                       .padding(ui::EdgeInsets{5, 6, 5, 6}),
                                                   [all] { all.set(!*all); }),
                                        ui::ButtonStyles::plain())
                            .id("toggle"));
    }
    return FlowLayout::view(6, std::move(items));
}

View FramedList::body() const {
    // The border is laid over after clipping, so the clip doesn't cut into its line.
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0, content)
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .clipShape(ui::RoundedRectangle(16))
        .overlay(ui::RoundedRectangle(16).stroke(Palette::line, 1));
}

View TimeLink::body() const {
    auto hover = ui::useState(false);
    View label = Text(text)
                     .font(Font::system(12, FontWeight::medium).monospacedDigit())
                     .foregroundColor(Palette::link)
                     .underline(*hover)
                     .padding(ui::EdgeInsets{2, 6, 2, 6})
                     .fixedSize();
    // Copied so that the button's closure doesn't refer to this view value. Without a handler a
    // click does nothing.
    auto jump = onJump;
    double at = t;
    return ui::buttonStyle(ui::Button(label, [jump, at] {
                               if (jump) jump(at);
                           }),
                           ui::ButtonStyles::plain())
        .onHover([hover](bool in) { hover.set(in); })
        .help(platform::text::localized("回到原话"));
}

}  // namespace ondrel
