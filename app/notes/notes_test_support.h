#pragma once

// Shared fixtures of the notes tests: lines, the meetings the golden prompts were written for, goldens.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/records/session.h"

namespace ondrel::notes_test {

inline TranscriptLine line(double t, std::string speaker, std::string src, std::optional<int64_t> voice = std::nullopt) {
    static int next = 0;
    TranscriptLine l;
    l.id = "l" + std::to_string(++next);
    l.t = t;
    l.speaker = std::move(speaker);
    l.src = std::move(src);
    l.voice = voice;
    return l;
}

inline std::string golden(const std::string& name) {
    const char* root = std::getenv("ONDREL_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : "../..") + "/app/notes/testdata/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Three lines over 3 min 20 s: the final prompt's meeting.
inline std::vector<TranscriptLine> shortMeeting() {
    return {line(0, "them", "大家好，我们开始。"), line(65, "me", "先看预算。"), line(200.7, "them", "Q3 预算超了。")};
}

// Six lines, of which the stored notes below cover four.
inline std::vector<TranscriptLine> liveMeeting() {
    return {line(0, "them", "开场。"),       line(60, "them", "预算超了。"),           line(180, "me", "招聘冻结。"),
            line(300, "them", "看路线图。"), line(330, "them", "Q4 上线 \"Beta\"。"), line(350, "me", "好的。")};
}

inline NoteTopic topic(double start, std::string title, std::string summary, std::vector<std::string> points = {}) {
    NoteTopic t;
    t.start = start;
    t.title = std::move(title);
    t.summary = std::move(summary);
    t.points = std::move(points);
    return t;
}

// Four topics, so a live pass leaves the first two as they are.
inline MeetingNotes liveNotes() {
    MeetingNotes n;
    n.title = "预算评审";
    n.summary = "讨论了预算。";
    n.topics = {topic(0, "开场", "介绍议程。", {"议程"}), topic(60, "预算", "预算超支。", {"超支 10%"}),
                topic(180, "招聘", "招聘放缓。", {"冻结招聘"}), topic(300, "路线图", "Q4 路线图。")};
    n.topics[2].fishbone = Fishbone{"为什么慢", {FishboneBranch{"预算", "不足", 190.0, 1}, FishboneBranch{"市场", "", std::nullopt, 0}}};
    n.topics[1].pointTimes = std::vector<std::optional<double>>{60.0};
    n.conclusions = {NoteItem{"预算冻结", std::nullopt, 1, 70.0}};
    n.todos = {NoteItem{"更新计划", std::string("你"), 1, std::nullopt}};
    n.terms = {NoteTerm{"OKR", "目标与关键成果", {"偶尔"}}};
    n.covered = 4;
    return n;
}

// Three hours, cut into [0, 2), [2, 4) and [4, 7).
inline std::vector<TranscriptLine> longMeeting() {
    return {line(0, "them", "开场。"),      line(1800, "them", "预算超了。"), line(3600, "them", "招聘放缓。"),
            line(4000, "me", "同意。"),     line(7200, "them", "看路线图。"), line(9000, "them", "Q4 上线。"),
            line(10800, "them", "散会。")};
}

}  // namespace ondrel::notes_test
