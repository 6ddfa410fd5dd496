/*
 * Checks the writer's comma placement, its failure on non-finite numbers and its handling of
 * invalid UTF-8 by comparing the finished text.
 */
#include "platform/storage/json_writer.h"

#include <limits>

#include <gtest/gtest.h>

namespace ondrel::platform::storage {
namespace {

TEST(JsonWriterTest, KeepsMemberOrderAndNests) {
    JsonWriter w;
    w.beginObject();
    w.key("title").value("预算 \"Q3\"/\n");
    w.key("summary").value("");
    w.key("topics").beginArray();
    w.beginObject().key("start").value(95.0).key("t").value(12.5).key("points").beginArray().strings({"a", "b"}).endArray().endObject();
    // The comma before this object depends on the outer array's flag surviving the nested
    // containers that have just closed.
    w.beginObject().endObject();
    w.endArray();
    w.key("empty").beginArray().endArray();
    w.key("n").value(std::int64_t{-3}).key("b").value(true).key("z").null();
    w.endObject();
    EXPECT_EQ(w.text(), R"({"title":"预算 \"Q3\"/\n","summary":"","topics":[{"start":95,"t":12.5,"points":["a","b"]},{}],)"
                        R"("empty":[],"n":-3,"b":true,"z":null})");
}

TEST(JsonWriterTest, NonFiniteNumberFailsTheWholeText) {
    JsonWriter w;
    // The 1.0 written before the infinity must not come back as a partial result.
    w.beginArray().value(1.0).value(std::numeric_limits<double>::infinity()).endArray();
    EXPECT_FALSE(w.text());
}

TEST(JsonWriterTest, InvalidUtf8BecomesReplacementCharacter) {
    JsonWriter w;
    // The literal is split because "b" would otherwise be read as another hex digit of \xff.
    w.value(std::string_view("a\xff" "b"));
    EXPECT_EQ(w.text(), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace ondrel::platform::storage
