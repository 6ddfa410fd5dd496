// The notes prompts: one rules block with slots serves the final, live, part and merge prompts.

#include <algorithm>
#include <cmath>

#include "app/notes/notes_engine.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "platform/storage/json_writer.h"

namespace ondrel {

namespace {

using platform::storage::JsonWriter;

// The bytes \x01 to \x04 mark the slots that rules() fills: owner, topic limit, per-update limit
// and language. A hex escape takes in every hex digit after it, so the character following a slot
// must not be one; here it is always a comma or a full stop. The key "topics" is also the one
// withoutTopics removes from a part's reply.
constexpr std::string_view kRules =
    "Return the full notes as one JSON object with exactly these keys:\n"
    "{\"title\": \"the meeting's name: what it is about, a few words\",\n"
    " \"summary\": \"2-3 sentences on the whole meeting so far\",\n"
    " \"topics\": [{\"start\": seconds, \"title\": \"short title\", \"summary\": \"one sentence on the whole topic\", "
    "\"points\": [{\"text\": \"key point\", \"evidence\": [\"L4\"]}], \"evidence\": [\"L3\"],\n"
    "             \"fishbone\": null or {\"question\": \"the problem or question\", \"branches\": [{\"label\": \"2-6 "
    "words\", \"detail\": \"one short line\", \"t\": seconds, \"evidence\": [\"L5\"]}]}}],\n"
    " \"conclusions\": [{\"text\": \"...\", \"evidence\": [\"L7\", \"L8\"]}],\n"
    " \"todos\": [{\"text\": \"...\", \"owner\": \x01, \"evidence\": [\"L9\"]}],\n"
    " \"terms\": [{\"name\": \"correct spelling\", \"note\": \"who or what, a few words\", \"heard\": [\"how it was "
    "misrecognised\"]}]}\n"
    "Rules (be brief: these notes are read at a glance during the meeting):\n"
    "- title: a name for the whole meeting, like a calendar entry (at most 12 Chinese characters or 6 words; no "
    "date, no quotes, not \"会议\" alone). Keep the current title unless the meeting's subject has clearly changed.\n"
    "- summary: at most 3 short sentences.\n"
    "- Topics in time order, \x02. A topic is a stretch of the meeting, usually 3-10 minutes, not a single remark: "
    "start a new one only when the subject clearly changes and the current topic started at least 2 minutes before "
    "the newest line\x03. Otherwise add to the current one, and merge small neighbouring topics. Keep earlier "
    "topics as they are unless new lines correct them. The last topic is the one being discussed now.\n"
    "- A topic's summary is one sentence on the whole topic, at most 40 Chinese characters or 25 words: as the "
    "topic grows, rewrite it; never append to it or narrate what came next (\"最新\", \"又\", \"补充\", \"then\", "
    "\"later\").\n"
    "- At most 4 points per topic, each one short phrase. Merge rather than repeat.\n"
    "- At most 5 conclusions and only real to-dos (often none).\n"
    "- Add a fishbone only to a topic that discusses causes, reasons or factors (3-5 branches); otherwise null.\n"
    "- Every topic, point, branch, conclusion and to-do needs evidence: the ids of the lines that say it. Never "
    "state anything the transcript does not say.\n"
    "- terms: at most 10 in total, replacing less useful ones rather than adding: first names the transcript "
    "misspells (heard), then the people, places and jargon a reader would not know. Leave out what everyone knows "
    "(a famous company, index or politician) unless it was misheard. name is the correct spelling in the "
    "transcript's language (no translation in brackets); heard lists only the wrong forms the transcript used; "
    "note is a few words.\n"
    "- Write the meeting title and every summary, title, point, branch, conclusion and to-do in \x04, even when the "
    "transcript is in another language. Only term names keep the transcript's spelling.\n"
    "- Write about what was said, never about the transcript or recognition quality.\n"
    "- Use empty arrays when there is nothing. No markdown, no text outside the JSON.";

// The labels named here have to match what speakerLabel writes into the transcript lines, or the
// model would be offered owners it never sees.
constexpr std::string_view kOwnerNumbered =
    "the person's label from the transcript (a name like \"George\", or \"说话人2\"), \"你\", or null when unclear";
constexpr std::string_view kOwnerPlain = "\"对方\" or \"你\" or null";
constexpr std::string_view kAllTopics = "at most 8 in total";
// Used once topics are frozen: the model then sees only the later topics as JSON and must not
// return the settled ones.
constexpr std::string_view kLiveTopics =
    "returning only the topics in the current notes and at most one new one after them";
// Begins with a semicolon because its slot sits at the end of a sentence, just before the full
// stop; left empty, the sentence still reads correctly.
constexpr std::string_view kPerUpdate = "; add at most one new topic per update";

// The rules block with its four slots (marked \x01 to \x04 above) filled.
std::string rules(std::string_view owner, std::string_view topicLimit, std::string_view perUpdate,
                  std::string_view language) {
    // One pass over the template: inserted text is not scanned again, so a slot byte inside a
    // language name would be copied as it is. The extra 256 bytes are room for the slot texts;
    // longer ones only cost a reallocation.
    std::string out;
    out.reserve(kRules.size() + 256);
    for (char c : kRules) {
        switch (c) {
            case '\x01': out += owner; break;
            case '\x02': out += topicLimit; break;
            case '\x03': out += perUpdate; break;
            case '\x04': out += language; break;
            default: out += c;
        }
    }
    return out;
}

// The order of the tests matters. An empty map means voices are not told apart at all, so everyone
// but "me" is the other side; a line missing from a filled map is a voice that was not identified.
// A known number shows its given name if there is one, otherwise the numbered label.
std::string speakerLabel(const TranscriptLine& line, const std::map<std::string, int>& numbers,
                         const std::map<int, std::string>& names) {
    if (line.speaker == "me") return "你";
    if (numbers.empty()) return "对方";
    auto it = numbers.find(line.id);
    if (it == numbers.end()) return "未识别";
    auto name = names.find(it->second);
    if (name != names.end()) return name->second;
    return "说话人" + std::to_string(it->second);
}

// Ids are the index plus one, so index 3 is written as L4. They are positions in the full `lines`
// vector, which is why callers pass `from` instead of cutting off earlier lines.
std::string lineText(const std::vector<TranscriptLine>& lines, std::size_t i, const std::map<std::string, int>& numbers,
                     const std::map<int, std::string>& names) {
    const auto& line = lines[i];
    return "[L" + std::to_string(i + 1) + " " + TranscriptExport::clock(line.t) + " " +
           speakerLabel(line, numbers, names) + "] " + line.src;
}

// How many topics a final prompt asks for over `duration` seconds.
long long topicBudget(double duration, const std::optional<NotesEngine::Part>& part) {
    // One topic per started three minutes, up to the cap. 400 s gives floor(2.2) + 1 = 3; 1500 s
    // gives 9, cut to 8. A part has a smaller cap, so for one of three parts it is 8 / 3 = 2. The
    // max keeps a zero part count from dividing by zero.
    long long cap = 8;
    if (part) cap = part->of < 5 ? 8 / std::max(part->of, 1) : 2;
    // The computed value goes first on purpose: std::min returns its first argument when the
    // comparison with a NaN is false, so the NaN reaches the test below and ends as 1 instead of
    // becoming the cap.
    double n = std::min(std::floor(duration / 180) + 1, double(cap));
    return n >= 1 ? (long long)n : 1;  // also for a negative or non-number duration
}

// Writes only the value; the caller must have written the key already. A branch without a time
// leaves "t" out rather than writing null.
void writeFishbone(JsonWriter& w, const Fishbone& f) {
    w.beginObject().key("question").value(f.question).key("branches").beginArray();
    for (const auto& b : f.branches) {
        w.beginObject().key("label").value(b.label).key("detail").value(b.detail);
        if (b.t) w.key("t").value(*b.t);
        w.key("support").value(b.support).endObject();
    }
    w.endArray().endObject();
}

}  // namespace

// Skips the first `frozen` topics, which prompt lists as plain text instead; a `frozen` at or past
// the end leaves no topics. Conclusions and to-dos are cut down to their text, so owners and
// evidence do not go back to the model, while terms are kept whole.
NotesEngine::Compact::Compact(const MeetingNotes& notes, std::size_t frozen) : title(notes.title), summary(notes.summary) {
    for (std::size_t i = frozen; i < notes.topics.size(); ++i) {
        const auto& t = notes.topics[i];
        topics.push_back(Topic{t.start, t.title, t.summary, t.points, t.fishbone});
    }
    for (const auto& c : notes.conclusions) conclusions.push_back(c.text);
    for (const auto& t : notes.todos) todos.push_back(t.text);
    terms = notes.terms;
}

// A missing title or fishbone leaves its key out, whereas empty lists are still written as empty
// arrays. When nothing comes back, prompt sends an empty object instead.
std::optional<std::string> NotesEngine::Compact::json() const {
    JsonWriter w;
    w.beginObject();
    if (title) w.key("title").value(*title);
    w.key("summary").value(summary).key("topics").beginArray();
    for (const auto& t : topics) {
        w.beginObject().key("start").value(t.start).key("title").value(t.title).key("summary").value(t.summary);
        w.key("points").beginArray().strings(t.points).endArray();
        if (t.fishbone) writeFishbone(w.key("fishbone"), *t.fishbone);
        w.endObject();
    }
    w.endArray();
    w.key("conclusions").beginArray().strings(conclusions).endArray();
    w.key("todos").beginArray().strings(todos).endArray();
    w.key("terms").beginArray();
    for (const auto& t : terms) {
        w.beginObject().key("name").value(t.name).key("note").value(t.note);
        w.key("heard").beginArray().strings(t.heard).endArray().endObject();
    }
    w.endArray().endObject();
    return w.text();
}

// Builds the text in a fixed order: the situation, settled topics and current notes (live only), a
// little context, the lines to note, a hint on topic count, then the rules. `from` is the index of
// the first line to note, and everything before it counts as covered.
std::string NotesEngine::prompt(const MeetingNotes& notes, const std::vector<TranscriptLine>& lines, std::size_t from,
                                const std::string& language, bool final, const std::map<int, std::string>& names,
                                std::size_t frozen, std::optional<Part> part) {
    // Clamping both makes the loops and the indexing below valid for any input; a `from` past the
    // end just leaves the transcript section empty.
    from = std::min(from, lines.size());
    frozen = std::min(frozen, notes.topics.size());
    // Numbered over all the lines given, not only the new ones, so context and new lines share one
    // set of labels. With voices off the map is empty, which switches both the labels and the
    // owner wording to the plain form.
    const auto numbers = TranscriptExport::voices ? SpeakerLabels::numbers(lines) : std::map<std::string, int>{};
    const bool live = !final;

    std::string situation;
    // Tested before `final`, because longFinal sets both for a part and the whole-transcript
    // wording would be wrong there.
    if (part) {
        situation = "that has just ended. It was long, so it is noted in parts: write the notes for part " +
                    std::to_string(part->index) + " of " + std::to_string(part->of) + " only, from the lines below";
    } else if (final) {
        situation = "that has just ended. Rewrite them from the whole transcript";
    } else {
        situation = "that is still going on. Update them with the new lines";
    }
    std::string out = "You keep notes for a meeting " + situation + ".\nWrite the notes in " + language +
                      ". Return JSON only.\n";

    // The model needs to know the settled topics to avoid repeating them, but gets them as one
    // line each, outside the JSON it is asked to update.
    if (live && frozen >= 1) {
        out += "Earlier topics (settled: kept as they are, do not return them):\n";
        for (std::size_t i = 0; i < frozen; ++i) {
            const auto& t = notes.topics[i];
            if (i > 0) out += "\n";
            out += "- " + TranscriptExport::clock(t.start) + " " + t.title + ": " + t.summary;
        }
        out += "\n\n";
    }
    if (live) {
        std::optional<std::string> json;
        // Blank notes are not encoded at all and appear as an empty object.
        if (!notes.summary.empty() || !notes.topics.empty()) json = Compact(notes, frozen).json();
        out += std::string("Current notes (JSON") + (frozen >= 1 ? ", latest topics only" : "") + "):\n" +
               json.value_or("{}") + "\n\n";
    }
    if (from >= 1) {
        out += "Already covered (context only):\n";
        // At most two covered lines are shown, for continuity. With `from` at 5 they are L4 and
        // L5; with `from` at 1, only L1, as the test keeps the unsigned subtraction from wrapping.
        for (std::size_t i = from >= 2 ? from - 2 : 0; i < from; ++i) {
            out += lineText(lines, i, numbers, names);
            if (i + 1 < from) out += "\n";
        }
        out += "\n\n";
    }
    out += final ? "Transcript" : "New lines";
    out += " (id, mm:ss, speaker 对方=the other side / 你=me / a name or 说话人N=one person on the other side, told "
           "apart by voice and possibly wrong / 未识别=someone on the other side not identified, text). Speech "
           "recognition makes mistakes, often in names: correct them from context, and write a public figure's name "
           "as the news spells it.\n";
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += "\n";
        out += lineText(lines, i, numbers, names);
    }

    if (final) {
        // The second test is what makes lines[from] valid, since the clamp allows `from` to equal
        // the size.
        if (!lines.empty() && from < lines.size()) {
            // Measured from the first line being noted, not from the start of the meeting, so a
            // part is budgeted on its own length.
            long long n = topicBudget(lines.back().t - lines[from].t, part);
            out += std::string("\n\nThis ") + (part ? "part" : "meeting") + " ran " +
                   TranscriptExport::clock(lines.back().t - lines[from].t) + ": use at most " + std::to_string(n) +
                   " topic" + (n >= 2 ? "s" : "") + ".";
        }
    } else if (notes.topics.empty()) {
        out += "\n\nThese are the first lines: make one topic.";
    } else if (!lines.empty() && lines.back().t - notes.topics.back().start < 120) {
        // The 120 seconds repeat the two-minute rule in kRules, and the two must agree. A topic
        // begun at 600 s with the newest line at 690 s is 90 s old, so the model is told outright
        // to stay in it. The branch before this one has ruled out empty topics, so back() is
        // valid.
        const auto& current = notes.topics.back();
        out += "\n\nThe current topic \"" + current.title + "\" started at " + TranscriptExport::clock(current.start) +
               ", under 2 minutes ago: do not start a new topic in this update; add the new lines to it.";
    }

    out += "\n\n";
    // The topic limit depends on `frozen` alone: a live prompt with nothing frozen still gets the
    // overall limit of 8, together with the per-update rule.
    out += rules(numbers.empty() ? kOwnerPlain : kOwnerNumbered, frozen == 0 ? kAllTopics : kLiveTopics,
                 live ? kPerUpdate : "", language);
    return out;
}

// Expects `parts` in time order, each the JSON that withoutTopics produced. Their evidence ids
// already count from the first line of the meeting, so they can be merged without renumbering.
std::string NotesEngine::mergePrompt(const std::vector<std::string>& parts, const std::vector<TranscriptLine>& lines,
                                     const std::string& language, bool voices) {
    std::string out =
        "You keep notes for a meeting that has just ended. It was long, so each part was noted on its own; below are "
        "those notes, in time order (JSON; evidence ids are transcript lines, L1 the first). Merge them into the "
        "notes for the whole meeting.\nWrite the notes in " +
        language + ". Return JSON only.\n\n";
    const std::string n = std::to_string(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) out += "Part " + std::to_string(i + 1) + " of " + n + ":\n" + parts[i] + "\n\n";
    // front() and back() need at least one line, so without any the length and the instruction
    // about topics are both left out.
    if (!lines.empty()) {
        // This overrides the topics entry in the rules that follow, which still describe the full
        // object. If the model returns topics anyway, longFinal overwrites them.
        out += "This meeting ran " + TranscriptExport::clock(lines.back().t - lines.front().t) +
               ". Return \"topics\": []: the parts' topics are kept as they are. Name and summarise the whole "
               "meeting, every part of it; keep each conclusion, to-do and term once, with the evidence ids it had "
               "(joined when you merge two).\n\n";
    }
    // There are no updates in a merge, so that slot stays empty; the topic slot is still filled
    // because its sentence would be broken without it.
    out += rules(voices ? kOwnerNumbered : kOwnerPlain, kAllTopics, "", language);
    return out;
}

}  // namespace ondrel
