/*
 * Checks line splitting over pieces cut at awkward places, and stopping early from the sink.
 */
#include "platform/net/line_splitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel::platform::net {
namespace {

// Feeds the pieces to one splitter in order and then finishes it, so a last line without an end is
// included. Lines are copied because the views do not outlive the sink call.
std::vector<std::string> split(const std::vector<std::string>& pieces) {
    LineSplitter s;
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    };
    for (const auto& p : pieces) s.feed(p, sink);
    s.finish(sink);
    return lines;
}

TEST(LineSplitter, SplitsAtEveryLineEndAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"a\rb\r"}, {"a", "b"}},
        {{"a\r", "\nb"}, {"a", "b"}},        // CR LF split between pieces is one line end
        {{"a\r", "\r\nb"}, {"a", "", "b"}},  // CR then CR LF: an empty line between
        {{"da", "ta: x", "\n\n"}, {"data: x", ""}},
        {{"tail without end"}, {"tail without end"}},
        {{"\n\n"}, {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.pieces), c.lines);
}

TEST(LineSplitter, StopsWhenTheSinkSaysSo) {
    LineSplitter s;
    std::vector<std::string> lines;
    // The sink accepts "two" and then asks to stop, so that line is still recorded while "three"
    // is never delivered.
    bool more = s.feed("one\ntwo\nthree\n", [&](std::string_view l) {
        lines.emplace_back(l);
        return l != "two";
    });
    EXPECT_FALSE(more);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace ondrel::platform::net
