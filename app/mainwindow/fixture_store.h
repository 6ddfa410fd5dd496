/*
 * Makes meeting records out of index arithmetic instead of random numbers, so the same `now` and
 * folder give the same list. fixtureRecords builds three special records by hand and fills up with
 * a loop of ordinary ones; fixtureLine supplies the lines of those that have any. The start times
 * step back from record to record, which keeps the list in order without sorting.
 */
#pragma once
// A support folder's worth of records for the main window's screenshot test and benchmark: 1,000 meetings over
// the year before `now`, the newest a 2,000-line meeting with speakers heard through both places, an
// imported record and one kept only as a recording. Deterministic.

#include <string>
#include <vector>

#include "app/records/session.h"

namespace ondrel::mainwindow_fixture {

inline TranscriptLine fixtureLine(int i, int64_t voice, bool room) {
    static const char* them[] = {"We should move the launch to the second week of March.",
                                 "The budget review is still waiting on the finance team.",
                                 "Can you share the numbers from the last quarter before Friday?",
                                 "I think the onboarding flow needs one more round of testing."};
    static const char* themZh[] = {"我们应该把发布挪到三月第二周。", "预算评审还在等财务团队。", "周五之前能把上个季度的数字发过来吗？",
                                   "我觉得新用户引导还需要再测一轮。"};
    TranscriptLine l;
    l.id = "l" + std::to_string(i);
    l.t = i * 3.5;
    const bool mine = i % 5 == 4;
    l.speaker = mine ? "me" : "them";
    if (mine) {
        l.src = "好的，我这边今天下午把第 " + std::to_string(i) + " 项整理出来。";
        l.dst = "OK, I will put item " + std::to_string(i) + " together this afternoon.";
        l.srcLang = "zh-CN";
        l.dstLang = "en";
    } else {
        // Both tables are indexed alike, so a sentence stays with its translation; add to both
        // together and adjust the 4.
        l.src = them[i % 4];
        l.dst = themZh[i % 4];
        l.srcLang = "en";
        l.dstLang = "zh-CN";
        l.voice = voice;
        if (room) l.via = "room";
    }
    return l;
}

// Newest first, as the store keeps them.
inline std::vector<Session> fixtureRecords(Date now, const std::string& sourceFolder) {
    using namespace std::chrono;
    std::vector<Session> out;
    Session big;
    big.id = "20261216-090000";
    big.startedAt = now - hours(3);
    // Lines start 3.5 seconds apart, so the last, number 1999, starts at 6996.5 and still falls
    // within the 7000.
    big.endedAt = big.startedAt + seconds(7000);
    big.title = Session::defaultTitle(big.startedAt);
    big.hasAudio = false;
    for (int i = 0; i < 2000; ++i) big.lines.push_back(fixtureLine(i, (i / 7) % 2 == 0 ? 1 : 2, (i / 40) % 2 == 1));
    out.push_back(big);

    Session imported;
    imported.id = "20261216-070000";
    imported.startedAt = now - hours(5);
    imported.endedAt = imported.startedAt + minutes(42);
    imported.title = Session::defaultTitle(imported.startedAt);
    imported.sourceFile = "季度回顾.m4a";
    imported.sourcePath = sourceFolder + "/季度回顾.m4a";
    for (int i = 0; i < 30; ++i) imported.lines.push_back(fixtureLine(i, 1, false));
    out.push_back(imported);

    // Has a `sourcePath` but no lines and no `sourceFile`, which sets it apart from the imported
    // record.
    Session audioOnly;
    audioOnly.id = "20261216-060000";
    audioOnly.startedAt = now - hours(6);
    audioOnly.endedAt = audioOnly.startedAt + minutes(12);
    audioOnly.title = Session::defaultTitle(audioOnly.startedAt);
    audioOnly.sourcePath = sourceFolder + "/recording-only.m4a";
    out.push_back(audioOnly);

    // The rest spread over the year, about one every 8.7 hours.
    for (int i = 0; i < 997; ++i) {
        Session s;
        // The first lies 943 minutes back and the last, i = 996, 521,851 minutes, about 362 days,
        // so all stay within the year.
        s.startedAt = now - hours(7) - minutes(523 * (i + 1));
        const auto day = floor<seconds>(s.startedAt);
        // Starts are 523 minutes apart, so ids made from their seconds cannot repeat.
        s.id = "r" + std::to_string(day.time_since_epoch().count());
        s.endedAt = s.startedAt + minutes(5 + i % 70);
        s.title = i % 3 == 0 ? "周会 " + std::to_string(i) : Session::defaultTitle(s.startedAt);
        if (i % 3 == 0) s.renamed = true;
        // Starting at line i gives neighbouring records different, though overlapping, runs of
        // text.
        for (int k = 0; k < 12; ++k) s.lines.push_back(fixtureLine(k + i, 1 + k % 2, false));
        out.push_back(s);
    }
    return out;
}

}  // namespace ondrel::mainwindow_fixture
