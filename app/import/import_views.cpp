/*
 * Draws what the user sees of a file import: a strip with its state and progress, an overlay for
 * dropping files, and a strip for choosing the language of a recording. The views keep no import
 * state of their own; they read the importer's published values while drawing, and their buttons
 * go back to it through retry(). The language strip also has the recording checked for silence on
 * a separate thread, and the answer returns as view state that swaps the whole strip for a notice.
 */
#include "app/import/import_views.h"

#include <cmath>
#include <thread>

#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/records/transcript_export.h"
#include "platform/audio/audio_file.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;
using Status = FileImporter::Status;
using Phase = FileImporter::Phase;

namespace {

// The error_code overload keeps a file system error from throwing while a view is drawn; such an
// error counts as a missing file, as does a record without a path.
bool sourceExists(const Session& s) {
    std::error_code ec;
    return s.sourcePath && std::filesystem::exists(*s.sourcePath, ec);
}

View card(View content) {
    return content.padding(ui::Edges::all, 12)
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(10).fill(Palette::fill));
}

View heading(const std::string& title, const std::string& line) {
    return ui::VStack(ui::HorizontalAlignment::leading, 3.0,
                      {ui::Text(title).font(Font::system(13, FontWeight::semibold)).foregroundColor(Palette::ink).id("strip.title"),
                       ui::Text(line).font(Font::system(12)).foregroundColor(Palette::secondary)});
}

}  // namespace

// ---- the import status strip ----

std::string ImportStatusStrip::title(const Status& status) const {
    // A queued file names how many are ahead of it only when there is at least one. A running file
    // is described by the importer's phase, where any phase other than transcribing and
    // translating reads as still opening the file.
    switch (status.kind) {
    case Status::Kind::queued:
        if (status.ahead < 1) return localized("排队中");
        return localized("排队中，前面还有 ") + std::to_string(status.ahead) + localized(" 个文件");
    case Status::Kind::running:
        switch (importer.phase.get()) {
        case Phase::transcribing:
            return localized("文字记录已转到 ") + TranscriptExport::clock(importer.heard.get()) + " / " +
                   TranscriptExport::clock(importer.duration.get());
        case Phase::translating:
            return localized("还有 ") + std::to_string(importer.untranslated.get()) + localized(" 句在翻译");
        default:
            return localized("正在读取文件…");
        }
    case Status::Kind::unfinished:
        // The second wording explains why body() offers no retry button: without the source file
        // there is nothing to transcribe again.
        return localized(sourceExists(session) ? "没转完" : "没转完，原文件已不在原来的位置");
    }
    return {};
}

// Transcribing the file again can only fail the same way.
bool ImportStatusStrip::unreadable() const {
    // Stops are looked up by record id. A record without an entry counts as readable, so its retry
    // button stays available.
    const auto& stops = importer.stops.get();
    auto it = stops.find(session.id);
    return it != stops.end() && it->second.kind == FileImporter::Stop::Kind::unreadable;
}

// Gives the line shown under an unfinished import, or nothing when no stop is on record for it.
// Only the unheard case carries a number, the count of stretches that were not heard.
std::optional<std::string> ImportStatusStrip::reason() const {
    const auto& stops = importer.stops.get();
    auto it = stops.find(session.id);
    if (it == stops.end()) return std::nullopt;
    using Kind = FileImporter::Stop::Kind;
    switch (it->second.kind) {
    case Kind::noKey: return localized("AI 服务的 key 还不能用，填好后再重新转写");
    case Kind::cannotHear: return localized("现在的 AI 服务听不了录音，换一个能听录音的服务再重新转写");
    case Kind::unreadable: return localized("读不出这个文件里的声音，文件可能已损坏或不是录音");
    case Kind::failed: return localized("转写中途出错了");
    case Kind::unheard: return localized("有 %lld 段没听到，转出的文字不全", it->second.unheard);
    }
    // A kind that no case names gets no explanation line.
    return std::nullopt;
}

View ImportStatusStrip::body() const {
    // Every published change of the queue redraws the strip.
    (void)importer.queue.get();
    (void)importer.current.get();
    // The importer's answer decides whether there is a strip at all: a record without a status
    // draws an empty view.
    auto status = importer.status(session);
    if (!status) return {};
    const Phase phase = importer.phase.get();
    const bool running = status->kind == Status::Kind::running;
    // Progress counts as measured only in these two phases. In any other running phase the bar is
    // drawn empty and no percentage appears.
    const bool measured = running && (phase == Phase::transcribing || phase == Phase::translating);
    (void)importer.heard.get();
    (void)importer.toTranslate.get();
    (void)importer.untranslated.get();
    // Clamping keeps the percentage within 0 to 100 and the filled bar within its track.
    const double progress = std::clamp(importer.progress(), 0.0, 1.0);
    View trailing;
    if (measured) {
        // Rounding down means 0.996 shows as 99%, so 100% appears only once progress has really
        // reached 1.
        trailing = ui::Text(std::to_string(static_cast<int>(std::floor(progress * 100))) + "%")
                       .font(Font::system(12).monospacedDigit())
                       .foregroundColor(Palette::secondary)
                       .id("strip.percent");
    } else if (status->kind == Status::Kind::unfinished && sourceExists(session) && !unreadable()) {
        // The callback runs after body() has returned, so it holds its own copy of the id and a
        // plain pointer to the importer, which must outlive the button. Passing nullopt names no
        // language, unlike the button of the language strip.
        FileImporter* imp = &importer;
        const std::string id = session.id;
        trailing = View(SoftButton{localized("重新转写"), true, false, [imp, id] { imp->retry(id, std::nullopt); }}).accessibilityIdentifier("strip.retry");
    }
    std::vector<View> rows{ui::HStack(ui::VerticalAlignment::center, 0.0,
                                      {ui::Text(title(*status)).font(Font::system(12)).foregroundColor(Palette::ink).id("strip.title"),
                                       ui::Spacer(8.0), trailing})};
    // A stop still on record for a file that is queued or running again stays hidden.
    if (auto why = reason(); status->kind == Status::Kind::unfinished && why)
        rows.push_back(ui::Text(*why).font(Font::system(12)).foregroundColor(Palette::secondary).padding(ui::Edges::top, 4).id("strip.reason"));
    if (running) {
        const double fraction = measured ? progress : 0;
        // The width is known only at layout, so the fill is computed there: a fraction of 0.25 in
        // a 400 point strip fills 100. The animation is tied to the fraction, so each change of
        // progress slides the bar.
        rows.push_back(ui::GeometryReader([fraction](ui::Size size) {
                           return ui::ZStack(ui::Alignment::leading(),
                                             {View(ui::Capsule().fill(Palette::line)).frame(size.width, 4.0),
                                              View(ui::Capsule().fill(Palette::ink)).frame(size.width * fraction, 4.0).id("strip.bar")})
                               .animation(ui::Animation::easeOut(0.3), fraction);
                       })
                           .frame(std::nullopt, 4.0)
                           .padding(ui::Edges::top, 8));
    }
    return card(ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(rows))).id("importStrip");
}

// The overlay covers the whole area but takes no hits, so pointer events reach what lies beneath
// it.
View ImportDropOverlay::body() const {
    return ui::ZStack(
               {ui::VStack(ui::HorizontalAlignment::center, 8.0,
                           {ui::SystemImage("arrow.down.to.line").font(Font::system(26, FontWeight::medium)).foregroundColor(Palette::ink),
                            ui::Text(localized("松开，开始转写")).font(Font::system(15, FontWeight::semibold)).foregroundColor(Palette::ink),
                            ui::Text(localized("录音或视频，一次可放多个")).font(Font::system(12)).foregroundColor(Palette::secondary)})})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .maxHeight = ui::kInfinity})
        .overlay(View(ui::RoundedRectangle(14).stroke(Palette::ink.opacity(0.35),
                                                      ui::StrokeStyle{.width = 1.5, .dash = {6, 5}}))
                     .padding(12))
        .background(View(ui::Color::whiteColor().opacity(0.92)))
        .allowsHitTesting(false)
        .id("dropOverlay");
}

// ---- the recording language strip ----

std::vector<Lang> RecordingLanguageStrip::likely(const std::vector<std::string>& systemLanguages) {
    // The likely languages come first and the remaining ones follow without duplicates. The order
    // matters to body(), which preselects the first entry and shows the first four as chips. The
    // list must not be empty there.
    std::vector<Lang> out = likelySourceLanguages(std::nullopt, systemLanguages);
    for (const auto& l : sourceLanguages())
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    return out;
}

// Answers true only when the recording was read to its end, held at least one frame and had no
// sample above 0.001 of full scale, about -60 dB. Each failure on the way answers false, so a file
// that cannot be read is not reported as silent.
bool RecordingLanguageStrip::isSilentNow(const std::filesystem::path& recording) {
    std::unique_ptr<platform::audio::AudioFileReader> reader;
    // The path is tried as given, then with the extensions m4a and aac; the first that opens is
    // used.
    for (const auto& candidate : {recording, std::filesystem::path(recording).replace_extension("m4a"),
                                  std::filesystem::path(recording).replace_extension("aac")})
        if ((reader = platform::audio::AudioFileReader::open(candidate))) break;
    if (!reader) return false;
    uint64_t frames = 0;
    while (auto buffer = reader->read(16384)) {
        const uint32_t n = buffer->frameLength();
        if (n == 0) return false;
        const auto& format = buffer->format();
        // Buffers without channels are skipped before the frame count, so they cannot make a file
        // count as silent by themselves.
        if (format.channelCount() == 0) continue;
        if (!buffer->floatChannelData(0)) return false;
        const uint32_t stride = buffer->stride();
        for (uint32_t plane = 0; plane < buffer->planeCount(); ++plane) {
            const float* p = buffer->floatChannelData(plane);
            if (!p) return false;
            // Covers interleaved and separate channels alike: 480 frames with a stride of 2 are
            // 960 samples in one plane. The product is taken in 64 bits so that it cannot
            // overflow. The first loud sample ends the whole check, so an ordinary recording is
            // rarely read far.
            for (uint64_t i = 0, count = uint64_t(n) * stride; i < count; ++i)
                if (std::fabs(p[i]) > 0.001f) return false;
        }
        frames += n;
    }
    // read() also stops yielding buffers after an error, so the end of the loop alone does not
    // prove that the whole file was heard.
    if (reader->failed()) return false;
    return frames > 0;
}

// Not a coroutine itself: the reading thread's answer settles the task it hands back.
rt::Task<bool> RecordingLanguageStrip::isSilent(std::filesystem::path recording) {
    return rt::makeAwaitable<bool>([recording = std::move(recording)](rt::Promise<bool> promise) {
        // The thread is detached and can outlast this call, so it owns copies of the path and the
        // promise.
        std::thread([recording, promise] { promise.resolve(isSilentNow(recording)); }).detach();
    });
}

namespace {

View chipLabel(const std::string& name, bool on) {
    return ui::Text(name)
        .font(Font::system(12, on ? FontWeight::semibold : FontWeight::regular))
        .foregroundColor(on ? Palette::ink : Palette::secondary)
        .padding(ui::Edges::horizontal, 12)
        .frame(std::nullopt, 26.0)
        .background(ui::Capsule().fill(ui::Color::whiteColor()))
        .overlay(ui::Capsule().strokeBorder(on ? Palette::ink : Palette::line, 1));
}

}  // namespace

View RecordingLanguageStrip::body() const {
    // Stays empty until the user chooses; until then the first likely language stands as the
    // choice.
    auto picked = ui::useState(std::optional<Lang>());
    auto silent = ui::useState(false);
    // A silent recording has nothing to transcribe, so the notice replaces the chips and the
    // button.
    if (*silent)
        return card(heading(localized("这场会议没有听到声音"), localized("录音里一直是静音：会议的声音没有从这台 Mac 播出来"))).id("languageStrip");

    const auto langs = likely(platform::text::preferredLanguages());
    const Lang current = picked->value_or(langs.front());
    std::vector<View> chips;
    for (size_t i = 0; i < langs.size() && i < 4; ++i) {
        const Lang lang = langs[i];
        const bool on = lang == current;
        View chip = ui::buttonStyle(ui::Button(chipLabel(lang.name, on), [picked, lang] { picked.set(lang); }), ui::ButtonStyles::plain())
                        .id("chip" + std::to_string(i));
        if (on) chip = chip.accessibilityAddTraits(ui::Trait::isSelected);
        chips.push_back(chip);
    }
    // With 7 languages, four become chips and three go into this menu.
    if (langs.size() > 4) {
        std::vector<ui::MenuItem> items;
        bool inRest = false;
        for (size_t i = 4; i < langs.size(); ++i) {
            const Lang lang = langs[i];
            // When the choice lies in the menu, the menu's own label takes its name and the
            // selected look, so the current language is visible either way.
            inRest = inRest || lang == current;
            items.push_back(ui::MenuItem::button(lang.name, [picked, lang] { picked.set(lang); }));
        }
        chips.push_back(ui::Menu(chipLabel(inRest ? current.name : localized("其他语言…"), inRest), items, false)
                            .fixedSize()
                            .id("chip.more"));
    }
    // The button hands over the language current at this drawing; choosing another one changes the
    // state, and the redrawn button carries the new one.
    FileImporter* imp = &importer;
    const std::string id = session.id;
    View top = ui::HStack(ui::VerticalAlignment::top, 0.0,
                          {heading(localized("这场会议只留下了录音"), localized("当时没听出是哪种语言。选一下，就按它转成文字")),
                           ui::Spacer(8.0),
                           View(SoftButton{localized("转成文字"), true, false, [imp, id, current] { imp->retry(id, current); }}).accessibilityIdentifier("strip.transcribe")});
    const auto source = session.sourcePath;
    // The check runs when the form is first shown and again for another record.
    auto check = [source, silent] {
        if (!source) return;
        rt::spawn([source, silent]() -> rt::Task<void> {
            // The file is read on the other thread while this task waits, so a long recording does
            // not hold up drawing.
            const bool answer = co_await isSilent(*source);
            silent.set(answer);
        });
    };
    return card(ui::VStack(ui::HorizontalAlignment::leading, 12.0, {top, ui::HStack(ui::VerticalAlignment::center, 6.0, chips)}))
        .onAppear(check)
        .onChange<std::string>(session.id, [check](const std::string&, const std::string&) { check(); })
        .id("languageStrip");
}

}  // namespace ondrel
