/*
 * Cuts incoming bytes into lines, carrying an unfinished line and a trailing CR over to the next
 * call.
 */
#include "platform/net/line_splitter.h"

namespace ondrel::platform::net {

bool LineSplitter::feed(std::string_view bytes, const Sink& sink) {
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (afterCR_) {
            // For "a\r" then "\nb", the CR already delivered "a"; the LF is skipped here and the
            // next line starts at "b".
            afterCR_ = false;
            if (c == '\n') {
                start = i + 1;
                continue;
            }
        }
        if (c != '\n' && c != '\r') continue;
        bool keepGoing;
        if (partial_.empty()) {
            // Nothing carried over, so the sink gets a view into the caller's bytes, valid only
            // during the call.
            keepGoing = sink(bytes.substr(start, i - start));
        } else {
            partial_.append(bytes.substr(start, i - start));
            std::string line = std::move(partial_);
            partial_.clear();
            keepGoing = sink(line);
        }
        if (c == '\r') afterCR_ = true;
        start = i + 1;
        if (!keepGoing) return false;
    }
    partial_.append(bytes.substr(start));
    return true;
}

bool LineSplitter::finish(const Sink& sink) {
    afterCR_ = false;
    if (partial_.empty()) return true;
    std::string line = std::move(partial_);
    partial_.clear();
    return sink(line);
}

}  // namespace ondrel::platform::net
