/*
 * Turns global keyboard events into press and release callbacks for two kinds of talk key. A
 * HotKey registers a shortcut under its id, and the router passes events from the key set's single
 * callback to the object holding that id. RightOptionKey instead follows the raw monitor events
 * and keeps a small state: active_ is set by an unaccompanied press and cleared before the onUp or
 * onCancel that ends it. The destructors call unregister() and stop(), so neither object stays
 * hooked up after its end.
 */
#include "app/speaking/talk_keys.h"

#include <map>

#include "app/settings/debug_log.h"

namespace ondrel {

using platform::system::GlobalKeys;

// The desktop's keys have one hot-key callback; it is shared by every HotKey on them, each taking its id.
struct HotKeyRouter {
  struct Route {
    bool installed = false;
    std::weak_ptr<GlobalKeys> owner;  // a freed set's address may come back for a new one
    std::map<std::uint32_t, HotKey*> byID;
  };
  static std::map<GlobalKeys*, Route>& routes() {
    static std::map<GlobalKeys*, Route> table;
    return table;
  }
  static void add(HotKey* key) {
    GlobalKeys* keys = key->keys_.get();
    Route& route = routes()[keys];
    // An expired owner means the entry belonged to a freed set at this address; its installed flag
    // would keep the handler off the new set. A brand-new entry also lands here, with nothing to
    // lose.
    if (route.owner.expired()) route = Route{};
    if (!route.installed) {
      route.installed = true;
      route.owner = key->keys_;
      // Chained once per key set; later keys only add to byID.
      auto previous = keys->onHotKey;
      keys->onHotKey = [keys, previous](std::uint32_t id, bool pressed) {
        auto& table = routes();
        auto found = table.find(keys);
        if (found != table.end()) {
          auto hit = found->second.byID.find(id);
          if (hit != found->second.byID.end()) {
            HotKey* target = hit->second;
            auto& callback = pressed ? target->onDown : target->onUp;
            if (callback) callback();
            return;
          }
        }
        if (previous) previous(id, pressed);  // another listener's key
      };
    }
    route.byID[key->id_] = key;
  }
  static void remove(HotKey* key) {
    auto found = routes().find(key->keys_.get());
    if (found == routes().end()) return;
    auto hit = found->second.byID.find(key->id_);
    // A later HotKey with the same id may have taken the slot; its route must survive this one's
    // removal.
    if (hit != found->second.byID.end() && hit->second == key) found->second.byID.erase(hit);
  }
};

HotKey::HotKey(std::shared_ptr<GlobalKeys> keys, std::uint32_t id, Shortcut shortcut)
    : keys_(std::move(keys)), id_(id), shortcut_(shortcut) {}

HotKey::~HotKey() { unregister(); }

bool HotKey::registerKey(std::optional<Shortcut> shortcut) {
  // The old registration goes first, so a refusal leaves the object unregistered.
  unregister();
  if (shortcut) shortcut_ = *shortcut;
  if (!keys_) return false;
  const auto result = keys_->registerHotKey(id_, static_cast<int>(shortcut_.keyCode), static_cast<int>(shortcut_.modifiers));
  if (result != GlobalKeys::Result::ok) {
    const int status = result == GlobalKeys::Result::taken ? kTakenStatus : kUnavailableStatus;
    debugLog("hotkey " + shortcut_.display() + " not registered: " + std::to_string(status));
    return false;
  }
  registered_ = true;
  HotKeyRouter::add(this);
  return true;
}

void HotKey::unregister() {
  // registered_ is set only with a non-null keys_, so the calls below need no check of their own.
  if (!registered_) return;
  keys_->unregisterHotKey(id_);
  HotKeyRouter::remove(this);
  registered_ = false;
}

RightOptionKey::RightOptionKey(std::shared_ptr<GlobalKeys> keys) : keys_(std::move(keys)) {}

RightOptionKey::~RightOptionKey() {
  // Quietly: the owner is going away too.
  onCancel = nullptr;
  stop();
}

bool RightOptionKey::start() {
  if (running_) return true;
  if (!keys_ || keys_->startMonitor() != GlobalKeys::Result::ok) return false;
  keys_->onKey = [this](const GlobalKeys::KeyEvent& event) { handle(event); };
  running_ = true;
  debugLog("right option: listening");
  monitorResumed();
  return true;
}

void RightOptionKey::stop() {
  if (!running_) return;
  if (active_) {
    active_ = false;
    if (onCancel) onCancel();
  }
  keys_->stopMonitor();
  keys_->onKey = nullptr;
  running_ = false;
}

void RightOptionKey::monitorResumed() {
  if (!running_) return;
  // Changes made while nothing was heard sent no event, so the state is read from the keyboard.
  leftOptionHeld_ = keys_->isKeyDown(kLeftOptionKeyCode);
  if (active_ && !keys_->isKeyDown(kKeyCode)) {
    active_ = false;
    if (onUp) onUp();
  }
}

void RightOptionKey::handle(const GlobalKeys::KeyEvent& event) {
  constexpr int kOthers = 0x100 | 0x200 | 0x1000;  // Command, Shift, Control
  if (event.keyCode == kLeftOptionKeyCode) leftOptionHeld_ = event.down;
  if (event.keyCode == kKeyCode && event.isModifierKey) {
    if (event.down) {
      // The event's modifiers cannot reveal a left Option, as both Option keys share one flag;
      // hence leftOptionHeld_.
      if (active_ || (event.modifiers & kOthers) || leftOptionHeld_) return;
      active_ = true;
      if (onDown) onDown();
    } else if (active_) {
      // After a cancel active_ is already false, so the later release reports nothing.
      active_ = false;
      if (onUp) onUp();
    }
    return;
  }
  // A key typed, or another modifier changed, while the talk key is held: a chord, not a talk press. Plain
  // key releases do not spoil it.
  if (!event.down && !event.isModifierKey) return;
  if (active_) {
    active_ = false;
    if (onCancel) onCancel();
  }
}

}  // namespace ondrel
