/*
 * Answers microphone permission requests, either with a fixed yes for the desktop or from a
 * scripted state, and delivers each answer from a detached thread.
 */
#include "platform/system/microphone_access.h"

#include <thread>

namespace ondrel::platform::system {

namespace {

void answerElsewhere(std::function<void(bool)> answer, bool granted) {
    if (!answer) return;
    // The thread is never joined, so whatever the answer refers to must outlive the call.
    std::thread([answer = std::move(answer), granted] { answer(granted); }).detach();
}

class DesktopMicrophoneAccess final : public MicrophoneAccess {
public:
    MicrophoneAuthorization status() override { return MicrophoneAuthorization::authorized; }
    void request(std::function<void(bool)> answer) override { answerElsewhere(std::move(answer), true); }
};

}  // namespace

std::shared_ptr<MicrophoneAccess> MicrophoneAccess::desktop() { return std::make_shared<DesktopMicrophoneAccess>(); }

void SimulatedMicrophoneAccess::request(std::function<void(bool)> answer) {
    ++requests;
    // Once settled, the state wins over grants: denied stays denied.
    if (state == MicrophoneAuthorization::notDetermined)
        state = grants ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    answerElsewhere(std::move(answer), state == MicrophoneAuthorization::authorized);
}

}  // namespace ondrel::platform::system
