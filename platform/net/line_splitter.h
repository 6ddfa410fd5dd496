#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ondrel::platform::net {

// Splits a byte stream that arrives in arbitrary pieces into lines ending at LF, CR LF or CR (the
// server-sent event rule). A CR at the end of a piece may be the first half of CR LF, so it is held until
// the next byte is known.
class LineSplitter {
public:
    // Answers whether to go on; false stops the splitting (the rest of the piece is dropped).
    using Sink = std::function<bool(std::string_view line)>;

    // Calls `sink` for every complete line; returns false once the sink asked to stop.
    bool feed(std::string_view bytes, const Sink& sink);
    // The end of the stream: a last line without a line end is delivered.
    bool finish(const Sink& sink);

private:
    std::string partial_;
    bool afterCR_ = false;
};

}  // namespace ondrel::platform::net
