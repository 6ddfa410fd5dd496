#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::system {

// Keys heard while another application has the keyboard: hot keys taken for this application alone, and
// a listen-only monitor of every key that swallows nothing. Key codes are the application's virtual key
// codes (61 is the right Option key, which is the right Alt key here), modifiers a mask of Command 0x100,
// Shift 0x200, Option 0x800 and Control 0x1000. Handlers run on the loop given at creation.
class GlobalKeys {
public:
    enum class Result { ok, unavailable, taken };
    struct KeyEvent {
        int keyCode = 0;
        bool down = false;
        // Modifier keys held once this event took effect.
        int modifiers = 0;
        bool isModifierKey = false;
    };

    virtual ~GlobalKeys() = default;

    // Grabs the combination for this application; `taken` when another one holds it, `unavailable`
    // without a key the keyboard map knows.
    virtual Result registerHotKey(std::uint32_t id, int keyCode, int modifiers) = 0;
    virtual void unregisterHotKey(std::uint32_t id) = 0;
    std::function<void(std::uint32_t id, bool pressed)> onHotKey;

    virtual Result startMonitor() = 0;
    virtual void stopMonitor() = 0;
    std::function<void(const KeyEvent&)> onKey;
    // Whether the key is held down now.
    virtual bool isKeyDown(int keyCode) = 0;

    // The X11 keys of the display named by DISPLAY; null when there is none (a Wayland session without
    // XWayland): callers take the unavailable paths.
    static std::shared_ptr<GlobalKeys> x11(runtime::RunLoop& loop);
};

// Keys in memory, for tests: `press` and `release` play what the desktop would send.
class SimulatedGlobalKeys final : public GlobalKeys {
public:
    Result registerHotKey(std::uint32_t id, int keyCode, int modifiers) override;
    void unregisterHotKey(std::uint32_t id) override { hotKeys.erase(id); }
    Result startMonitor() override;
    void stopMonitor() override { monitoring = false; }
    bool isKeyDown(int keyCode) override { return held.count(keyCode) > 0; }

    void press(int keyCode, int modifiers = 0);
    void release(int keyCode, int modifiers = 0);

    std::map<std::uint32_t, std::pair<int, int>> hotKeys;  // id -> key code, modifiers
    std::set<std::pair<int, int>> takenByOthers;
    bool available = true, monitoring = false;
    std::set<int> held;
};

}  // namespace ondrel::platform::system
