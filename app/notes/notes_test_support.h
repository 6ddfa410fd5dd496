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

// A topic of points, with the time of each point where given.
inline NoteTopic pointsTopic(double start, std::string title, std::vector<std::string> points,
                             std::optional<std::vector<std::optional<double>>> times = std::nullopt,
                             std::string summary = {}) {
    NoteTopic t = topic(start, std::move(title), std::move(summary), std::move(points));
    t.pointTimes = std::move(times);
    return t;
}

// Why a launch slipped: four causes, one without detail or time, one never mentioned again.
inline Fishbone launchDiagram() {
    Fishbone f;
    f.question = "为什么上线推迟了两周";
    f.branches = {FishboneBranch{"测试环境不稳定", "每天下午集成环境重启，回归测试跑不完", 125, 3},
                  FishboneBranch{"需求中途变更", "客户在评审后追加了导出功能", 310, 2},
                  FishboneBranch{"人手不足", "", std::nullopt, 1},
                  FishboneBranch{"供应商接口延期", "对方说下周才能给正式地址", 480, 0}};
    return f;
}

// A meeting's final notes in Chinese: two topics (the first with `diagram`), conclusions, a to-do and terms.
inline MeetingNotes chineseNotes(Fishbone diagram = launchDiagram()) {
    MeetingNotes n;
    n.summary = "会议确认产品在 3月5日 前完成第一版，预算维持 20万元。上线推迟的原因已梳理，下周三上午复盘。";
    NoteTopic a = pointsTopic(0, "上线时间", {"测试环境每天下午重启", "客户追加了导出功能"},
                              std::vector<std::optional<double>>{125, 310}, "大家同意把上线推迟两周。");
    a.fishbone = std::move(diagram);
    n.topics = {a, pointsTopic(600, "预算", {"预算维持不变", "外包费用另行申请"})};
    n.conclusions = {NoteItem{"3月5日前完成第一版", std::nullopt, 4, 192}, NoteItem{"预算维持 20万元", std::nullopt, 2, 640},
                     NoteItem{"换一家供应商", std::nullopt, 0, std::nullopt}};
    n.todos = {NoteItem{"下周三上午复盘", std::string("小王"), 1, 700}};
    n.terms = {NoteTerm{"小王", "项目经理", {"小黄"}}, NoteTerm{"集成环境", "测试用的共享服务器", {}}};
    n.final = true;
    return n;
}

// A live meeting's notes so far: the launch and the budget.
inline MeetingNotes launchLiveNotes() {
    MeetingNotes n;
    n.summary = "会议确认推迟两周上线，预算维持二十万元。";
    n.topics = {pointsTopic(0, "上线时间", {"测试环境每天下午重启", "上线推迟两周"}, std::vector<std::optional<double>>{25, 75}),
                pointsTopic(100, "预算", {"维持二十万元"})};
    return n;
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
