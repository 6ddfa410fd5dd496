#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/settings/shortcut.h"
#include "platform/system/global_keys.h"

namespace ondrel {

// A global hot key (a key plus modifiers) that reports its press and its release. Main thread.
class HotKey {
public:
  HotKey(std::shared_ptr<platform::system::GlobalKeys> keys, std::uint32_t id, Shortcut shortcut);
  ~HotKey();
  HotKey(const HotKey&) = delete;
  HotKey& operator=(const HotKey&) = delete;

  // Registers the shortcut (none: the stored one) in place of any earlier registration; false, with a log
  // line, when it cannot be had.
  bool registerKey(std::optional<Shortcut> shortcut = std::nullopt);
  void unregister();
  bool isRegistered() const { return registered_; }
  std::uint32_t id() const { return id_; }
  const Shortcut& shortcut() const { return shortcut_; }

  std::function<void()> onDown;
  std::function<void()> onUp;

  // The status of a refused registration as logged: another holder, or a key the keyboard lacks.
  static constexpr int kTakenStatus = -9878;
  static constexpr int kUnavailableStatus = -9870;

private:
  friend struct HotKeyRouter;
  std::shared_ptr<platform::system::GlobalKeys> keys_;
  std::uint32_t id_;
  Shortcut shortcut_;
  bool registered_ = false;
};

// The right Option key (right Alt) pressed on its own as a hold-to-talk key, from the listen-only key
// monitor. At most one of onUp and onCancel follows each onDown. Main thread.
class RightOptionKey {
public:
  static constexpr int kKeyCode = 61;
  static constexpr int kLeftOptionKeyCode = 58;

  explicit RightOptionKey(std::shared_ptr<platform::system::GlobalKeys> keys);
  ~RightOptionKey();
  RightOptionKey(const RightOptionKey&) = delete;
  RightOptionKey& operator=(const RightOptionKey&) = delete;

  // True when listening (also already); false when the monitor cannot listen.
  bool start();
  // A press in progress is reported as cancelled.
  void stop();
  bool isRunning() const { return running_; }
  // Call whenever the monitor resumes after an interruption: a release missed meanwhile ends the press.
  void monitorResumed();

  std::function<void()> onDown;
  std::function<void()> onUp;
  std::function<void()> onCancel;

  // One event of the monitor.
  void handle(const platform::system::GlobalKeys::KeyEvent& event);

private:
  std::shared_ptr<platform::system::GlobalKeys> keys_;
  bool running_ = false;
  bool active_ = false;
  bool leftOptionHeld_ = false;
};

}  // namespace ondrel
