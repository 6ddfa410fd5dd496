#include "platform/ui/host.h"

#include <cmath>
#include <unordered_set>

#include "platform/runtime/run_loop.h"
#include "platform/ui/drawn_changes.h"
#include "platform/ui/node.h"

namespace ondrel::platform::ui {

Host* Host::animating_ = nullptr;

namespace {
std::function<void(Host&, const std::function<void()>&)>& renderScope() {
    static std::function<void(Host&, const std::function<void()>&)> scope;
    return scope;
}
}  // namespace

void Host::setRenderScope(std::function<void(Host&, const std::function<void()>&)> scope) {
    renderScope() = std::move(scope);
}

// ---- Host ----

Host::Host(std::function<View()> content, Size size)
    : content_(std::move(content)), size_(size), invalidator_(std::make_shared<Invalidator>()) {
    invalidator_->dirty = true;
    invalidator_->onInvalidate = [this] {
        if (onInvalidate) onInvalidate();
    };
}

Host::Host(View content, Size size) : Host([content] { return content; }, size) {}

Host::~Host() {
    invalidator_->onInvalidate = nullptr;
    for (auto& [key, disappear] : appeared_)
        if (disappear) disappear();
}

void Host::setContent(std::function<View()> content) {
    content_ = std::move(content);
    invalidate();
}

void Host::setSize(Size s) {
    if (s == size_ && !ideal_) return;
    size_ = s;
    ideal_ = false;
    invalidate();
}

Size Host::idealSize(std::optional<double> width) {
    ideal_ = true;
    idealWidth_ = width;
    invalidate();
    render();
    return root_ ? root_->frame.size() : Size{};
}

Size Host::drawnSize() const { return ideal_ && root_ ? root_->frame.size() : size_; }

void Host::setAppearance(Appearance a) {
    baseEnv_.appearance = a;
    invalidate();
}

void Host::setEnvironment(std::function<void(Environment&)> fn) {
    fn(baseEnv_);
    invalidate();
}

void Host::setClock(std::function<Date()> clock) {
    clock_ = std::move(clock);
    invalidate();
}

Date Host::now() const {
    if (clock_) return clock_();
    return runtime::RunLoop::main().date();
}

void Host::invalidate() { invalidator_->invalidate(); }
bool Host::needsRender() const { return invalidator_->dirty || !root_; }

NodePtr Host::root() {
    render();
    return root_;
}

void Host::render() {
    if (rendering_) return;
    rendering_ = true;
    // Where the moving nodes were drawn before this render, and the nodes its builds made anew.
    std::vector<std::pair<NodePtr, Shown>> drawnMoving;
    std::vector<NodePtr> built;
    for (int pass = 0; pass < 8 && needsRender(); ++pass) {
        invalidator_->dirty = false;
        auto transactions = std::exchange(invalidator_->pendingAnimations, {});
        bool everything = std::exchange(invalidator_->everything, false) || !root_;
        changed_ = std::exchange(invalidator_->scopes, {});
        // Layout starts from the frames it gave, not those shown; an animated change moves from the latter.
        framesBefore_.clear();
        if (root_ && !transactions.empty()) keepFrames(*root_);
        // A pass that builds nothing (a scroll's) fires no animation: the frames it moves are scrolled.
        else if (root_ && !frameRuns_.empty() && (everything || !changed_.empty())) keepAnimatedFrames();
        // Layout starts again from the laid-out frames: where the moving ones were drawn is drawn again,
        // unless they are shown alike once the frames are stepped again (below).
        if (!laidOut_.empty()) {
            const std::vector<Shown> shown = shownMoving();
            for (size_t i = 0; i < framed_.size(); ++i) drawnMoving.emplace_back(framed_[i].first, shown[i]);
        }
        restoreFrames();
        if (everything || !rebuildChanged()) buildAndLayout();
        if (!drawnMoving.empty()) built.insert(built.end(), rebuiltNodes_.begin(), rebuiltNodes_.end());
        updateFrameAnimations(transactions);
        changed_.clear();
        updateAnimations(transactions);
        afterLayout();
    }
    // Reads between animation frames see the look of this very moment.
    if (!running_.empty() || !departing_.empty() || !frameRuns_.empty()) stepAnimations();
    if (!wholeDamaged_) damageMovedAway(drawnMoving, built);
    rendering_ = false;
}

// A node still moving, with nothing in it built again, that is shown where it was drawn
// (or stretched at its place and drawn alike at any size) draws the same pixels: the rest are drawn again
// where they were.
void Host::damageMovedAway(const std::vector<std::pair<NodePtr, Shown>>& drawn, const std::vector<NodePtr>& built) {
    if (drawn.empty()) return;
    // The nodes holding something built again: each built node's ancestors, walked once.
    std::unordered_set<const Node*> holding;
    for (const NodePtr& b : built) {
        // Above a node met before, all are in already.
        const Node* m = b.get();
        while (m && holding.insert(m).second) m = m->parent;
    }
    for (const auto& entry : drawn) {
        const NodePtr& node = entry.first;
        const Shown& was = entry.second;
        const bool moving = std::any_of(framed_.begin(), framed_.end(), [&](const auto& f) { return f.first == node; });
        if (moving && !holding.contains(node.get())) {
            const Shown now = shownOf(*node, node->drawnBox());
            if (now.frame == was.frame && now.extent == was.extent && now.box == was.box) continue;
            if (stretchesUnseen(*node, was.frame, now.frame)) continue;
        }
        addDamage(was);
    }
}

Date Host::currentDate() {
    if (BuildContext* c = BuildContext::current(); c && c->host) return c->host->now();
    if (animating_) return animating_->now();
    return runtime::RunLoop::main().date();
}

void Host::runHandler(const std::function<void()>& fn) {
    Host* previous = animating_;
    animating_ = this;
    fn();
    animating_ = previous;
}

void Host::buildAndLayout() {
    ++generation_;
    ++fullBuilds_;
    Node::beginPass();
    appearing_.clear();
    afterBuild_.clear();
    auto previousNext = nextFrame_;
    rebuilt_ = {""};
    wholeDamaged_ = true;
    damage_.clear();
    exactDamage_.clear();
    BuildContext ctx;
    ctx.host = this;
    ctx.env = baseEnv_;
    // The last tree lives until the new one has taken the layout of what was built again the same.
    NodePtr previous = root_;
    {
        // Published values read while building re-render this host, and only this one, when they change.
        runtime::ObservationScope reads;
        BuildContext::Scope scope(&ctx);
        auto build = [&] { root_ = ctx.child(content_ ? content_() : View(), 0); };
        unitsMet_.clear();
        unitCursor_ = 0;
        meetingUnits_ = true;
        if (renderScope()) renderScope()(*this, build);
        else build();
        meetingUnits_ = false;
        std::swap(unitOrder_, unitsMet_);
        std::weak_ptr<Invalidator> inv = invalidator_;
        observed_ = reads.onAnyChange([inv] {
            if (auto i = inv.lock()) i->invalidate();
        });
    }
    rebuiltNodes_ = {root_};
    // An element found in the last render holds its root: that tree keeps what it showed. The event index
    // is gathered along, unless layout then takes subtrees in or out (lazy rows, readers' content).
    const bool indexing = previous && root_;
    if (indexing) {
        beginIndex();
        IndexWalk walk(*this);
        root_->takeLayoutFrom(*previous, previous.use_count() > 1, &walk);
    }
    std::vector<Node::TreeChange> moved;
    Node::setTreeSink(&moved);
    layoutRoot();
    applyPendingScrolls();
    Node::setTreeSink(nullptr);
    if (indexing && moved.empty()) indexFinished();
    else indexTree();
    dropUnusedSlots();
    ++renders_;
    finishTimelines(previousNext);
}

// The window proposes its size; the content chooses and is centred in it.
void Host::layoutRoot() {
    if (ideal_) {
        Size s = root_->measure({idealWidth_, std::nullopt});
        root_->layout({0, 0, s.width, s.height});
    } else {
        Size s = root_->measure(Proposal::of(size_));
        root_->layout({(size_.width - s.width) / 2, (size_.height - s.height) / 2, s.width, s.height});
    }
}

void Host::afterLayout() {
    runAppearances();
    dispatchGeometry();
    syncFocusBindings();
    updatePresentations();
}

std::unique_ptr<Bitmap> Host::snapshot(double scale) {
    render();
    const Size s = drawnSize();
    auto bm = std::make_unique<Bitmap>(int(std::ceil(s.width * scale)), int(std::ceil(s.height * scale)));
    auto ctx = bm->context(scale, baseEnv_.appearance);
    if (root_) root_->draw(*ctx);
    for (auto& d : departing_) d.node->draw(*ctx);
    return bm;
}

bool Host::writePng(const std::string& path, double scale) { return snapshot(scale)->writePng(path); }

}  // namespace ondrel::platform::ui
