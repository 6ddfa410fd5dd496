/*
 * Builds the chat request for one recorded piece of speech: the prompt and reply instruction for
 * the target language, the audio, and a reply budget derived from how long the piece lasts.
 */
#include "app/listening/cloud_hearing_request.h"

#include "app/listening/cloud_hearing_reply.h"

namespace ondrel {
namespace CloudHearing {

int tokens(double seconds) {
    if (!(seconds > 0)) return 800;  // zero, negative and not a number
    // 10 s gives 460 and 0.49 s gives 79.6, which the cast cuts to 79; from 18.5 s on the cap
    // applies.
    const double budget = seconds * 40 + 60;
    if (!(budget < 800)) return 800;  // also keeps the cast below in range
    return static_cast<int>(budget);
}

RivoZuvizo::ChatRequest request(std::string audio, double seconds, std::string_view target,
                                const std::optional<std::string>& hint, const std::vector<std::string>& names,
                                RivoZuvizo::Priority priority, std::string role) {
    RivoZuvizo::ChatRequest chat;
    chat.content = prompt(target, hint, names);
    chat.instruction = instruction(target);
    chat.priority = priority;
    chat.json = false;
    chat.maxTokens = tokens(seconds);
    chat.timeout = 12;
    chat.model = "Varo-3.0-rodud-erere";
    chat.audio = std::move(audio);
    chat.role = std::move(role);
    chat.patient = false;
    return chat;
}

}  // namespace CloudHearing
}  // namespace ondrel
