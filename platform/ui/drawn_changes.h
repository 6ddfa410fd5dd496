#pragma once

// What changed on screen between a laid-out tree and the one built in its place, found by comparing what
// their nodes draw instead of redrawing all of the new one.

#include <optional>
#include <vector>

#include "platform/ui/node.h"

namespace ondrel::platform::ui {

// Where `now`, built in place of `old` and laid out, draws other pixels than `old` drew. Where a node draws
// just what the node at its place in the old tree drew (the same paints, text, image and state, in the same
// frame where its drawing depends on it), nothing; where it differs, the areas both may draw in: `before`
// gets those of the old tree, `after` those of the new one. A node held by both trees is left out: its
// layout reports where it moved.
void findDrawnChanges(const Node& old, const Node& now, std::vector<Rect>& before, std::vector<Rect>& after);
// The same, with the areas of nodes whose drawn extent is known put in `beforeExact` and `afterExact`:
// those need no redraw margin.
void findDrawnChanges(const Node& old, const Node& now, std::vector<Rect>& before, std::vector<Rect>& after,
                      std::vector<Rect>& beforeExact, std::vector<Rect>& afterExact);

// Whether the two draw the same, everything below them included.
bool drawsSame(const Node& a, const Node& b);

// Whether a node draws nothing of its own but its children, each where its frame is, unclipped: where its
// frame changes, its children report what they draw otherwise.
bool drawsOnlyChildren(const Node& n);

// Whether a node draws the same at any size from its origin: its children are placed on their own, a text's
// lines are the ones it was laid out in. Its box can take a new size at once: no animation would show.
bool drawsAlikeAtAnySize(const Node& n);
// Whether `n`, going from frame `from` to `to`, only stretches at its place and draws alike at any size:
// nothing drawn changes on the way.
bool stretchesUnseen(const Node& n, const Rect& from, const Rect& to);

// A scroll view drawn as its clip and its children alone (no opacity, transform, clip, mask or shadow of
// its own).
bool plainScroll(const Node& n);

// Where the frame of a scroll view that otherwise draws the same as before shows other pixels: the parts
// of either frame outside the other (what its children draw otherwise is theirs to report). Appended to
// `gone` (of the old frame) and `came` (of the new).
void clipChanges(const Rect& old, const Rect& now, std::vector<Rect>& gone, std::vector<Rect>& came);

// The area a node and what it holds may draw in (shadows and transforms included, text overflow not:
// redrawn areas carry a margin for it); nullopt when it draws nothing.
std::optional<Rect> drawnBounds(const Node& n);

// Where a node and what it holds draw pixels, strokes, antialiased edges, shadows and transforms
// included, as an empty rect when it draws nothing; nullopt where that is not known (text, images, free
// paths, kinds drawn by code of their own): there the redraw margin stands for it.
std::optional<Rect> drawnExtent(const Node& n);

}  // namespace ondrel::platform::ui
