#pragma once

#include <functional>
#include <memory>

namespace ondrel::platform::system {

// Whether this application may record from microphones.
enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    virtual MicrophoneAuthorization status() = 0;
    // Asks for access; `answer` runs once, on another thread, with whether it is granted.
    virtual void request(std::function<void(bool granted)> answer) = 0;

    // The desktop's: Linux asks no permission for the microphone, so access is always granted.
    static std::shared_ptr<MicrophoneAccess> desktop();
};

// A scripted authorisation whose answers also come from another thread.
class SimulatedMicrophoneAccess final : public MicrophoneAccess {
public:
    explicit SimulatedMicrophoneAccess(MicrophoneAuthorization state = MicrophoneAuthorization::authorized)
        : state(state) {}
    MicrophoneAuthorization status() override { return state; }
    void request(std::function<void(bool granted)> answer) override;

    MicrophoneAuthorization state;
    // What a request answers, and the state it leaves.
    bool grants = true;
    int requests = 0;
};

}  // namespace ondrel::platform::system
