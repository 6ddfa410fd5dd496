/*
 * Declares a layout that wraps its children into rows, and small views that build themselves from
 * plain data. Each view struct holds its inputs as public fields and turns them into a view tree
 * in body(). FlowLayout works in two const passes, sizing and then placing, over the same
 * children, and keeps just the spacing between them.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/records/meeting_notes.h"
#include "platform/ui/view.h"

namespace ondrel {

// Wraps its children into rows, left to right; a row always takes at least one child.
class FlowLayout final : public platform::ui::Layout {
public:
    explicit FlowLayout(double spacing) : spacing_(spacing) {}
    platform::ui::Size sizeThatFits(platform::ui::Proposal proposal,
                                    std::vector<platform::ui::LayoutSubview>& subviews) const override;
    void placeSubviews(platform::ui::Rect bounds, platform::ui::Proposal proposal,
                       std::vector<platform::ui::LayoutSubview>& subviews) const override;
    // The layout as a view of these children.
    static platform::ui::View view(double spacing, std::vector<platform::ui::View> children);

private:
    // Asks a child without a width first, then again with the given width when it comes out too
    // wide.
    platform::ui::Size measure(platform::ui::LayoutSubview& s, double width) const;
    double spacing_;
};

struct Tag {
    std::string text;
    bool live = false;
    platform::ui::View body() const;
};

struct SectionTitle {
    std::string text;
    platform::ui::View body() const;
};

struct TermChips {
    std::vector<NoteTerm> terms;
    bool showHeard = false;
    platform::ui::View body() const;
};

struct FramedList {
    std::vector<platform::ui::View> content;
    platform::ui::View body() const;
};

struct TimeLink {
    std::string text;
    double t = 0;
    // Called with t, not with the shown text, when the link is tapped.
    std::function<void(double)> onJump;
    platform::ui::View body() const;
};

}  // namespace ondrel
