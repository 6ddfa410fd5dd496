#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"

namespace ondrel {

// Turns the captions of a caption leg into numbered caption lines and has every finished line translated,
// with the lines before it as context. Main thread only.
class CaptionTracker : public std::enable_shared_from_this<CaptionTracker> {
public:
    using Context = std::vector<std::map<std::string, std::string>>;
    using Translate = std::function<platform::runtime::Task<std::string>(std::string text, Context context)>;

    struct Event {
        enum class Kind { source, translation };
        Kind kind = Kind::source;
        int id = 0;
        // The source text; for a translation the trimmed result, empty when it repeats the source, none
        // when translating failed.
        std::optional<std::string> text;
        bool final = false;

        static Event source(int id, std::string text, bool final) { return {Kind::source, id, std::move(text), final}; }
        static Event translation(int id, std::optional<std::string> text) {
            return {Kind::translation, id, std::move(text), false};
        }
        bool operator==(const Event&) const = default;
    };

    struct Entry {
        int id = 0;
        std::string source;
        std::optional<std::string> translation;
        bool operator==(const Entry&) const = default;
    };

    static std::shared_ptr<CaptionTracker> make(Translate translate);

    std::function<void(const Event&)> onEvent;
    std::function<void(const std::string&)> onLog;

    // Running text of the open line.
    void interim(const std::string& text);
    // Finished text of the open line (or of a new one); starts its translation.
    void final(const std::string& text);
    // A whole finished line, with its translation when the caller already has one.
    void line(const std::string& source, const std::optional<std::string>& translation);
    // Final: nothing is emitted afterwards, late translations included.
    void close() { closed_ = true; }
    // The next running text opens a new line; no event.
    void abandonLine() { current_.reset(); }

    // Whether a translation merely repeats its source (case, blanks and punctuation aside).
    static bool sameText(const std::string& a, const std::string& b);

    int seq() const { return seq_; }
    std::optional<int> current() const { return current_; }
    const std::deque<Entry>& history() const { return history_; }
    bool isClosed() const { return closed_; }

private:
    explicit CaptionTracker(Translate translate) : translate_(std::move(translate)) {}
    int nextId();
    void emit(const Event& event);
    void remember(Entry entry);
    void setTranslation(int id, const std::optional<std::string>& translation);
    static platform::runtime::Task<void> translateLine(std::weak_ptr<CaptionTracker> weak, int id, std::string text,
                                                       Context context);

    Translate translate_;
    int seq_ = 0;
    std::optional<int> current_;
    std::deque<Entry> history_;
    bool closed_ = false;
};

}  // namespace ondrel
