/*
 * Gives failures short names, which AIError uses as descriptions; the http kind adds its status,
 * so 503 becomes "http503".
 */
#include "app/ai/ai_failure.h"

namespace ondrel {

std::string AIFailure::name() const {
    switch (kind) {
        case Kind::http: return "http" + std::to_string(code);
        case Kind::noKey: return "noKey";
        case Kind::invalidKey: return "invalidKey";
        case Kind::rateLimited: return "rateLimited";
        case Kind::hijacked: return "hijacked";
        case Kind::timeout: return "timeout";
        case Kind::network: return "network";
        case Kind::parse: return "parse";
    }
    // Reached only if `kind` holds a value outside the enum.
    return "network";
}

}  // namespace ondrel
