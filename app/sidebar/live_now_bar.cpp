/*
 * Shows the words being spoken now as a bar of one or two rows. rows() takes both sides from the
 * interpreter while it runs, and otherwise splits the model's single live caption into speaker and
 * text. body() lays those rows out, adds the language notice outside interpreting, and shrinks to
 * an empty view when there are neither rows nor notices.
 */
#include "app/sidebar/live_now_bar.h"

#include "app/coordinator/app_model.h"
#include "app/live/breathing.h"
#include "app/live/palette.h"
#include "app/live/status_views.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {

std::string trimmed(const std::string& s) { return platform::text::trimWhitespaceAndNewlines(s); }

// The interpreter's running state, read so that the bar is drawn again when its phase changes.
bool interpreting(const Interpreter& interpreter) {
    (void)interpreter.phase.get();
    return interpreter.isRunning();
}

}  // namespace

// The other side comes before the user, and a side with nothing to say gets no row, so the result
// holds at most two rows while interpreting and at most one otherwise.
std::vector<LiveNowBar::Row> LiveNowBar::rows() const {
    std::vector<Row> out;
    if (interpreting(interpreter)) {
        const auto& them = interpreter.liveThem.get();
        const auto& me = interpreter.liveMe.get();
        // A side is kept if either its source or its translation has more than whitespace; the
        // texts themselves stay untrimmed. The loop copies each row because a braced list's
        // elements are const and couldn't be moved from.
        for (Row row : {Row{localized("对方"), them.src, them.dst, false}, Row{localized("你"), me.src, me.dst, true}})
            if (!trimmed(row.src + row.dst).empty()) out.push_back(std::move(row));
        return out;
    }
    const std::string t = trimmed(model.liveSource.get());
    if (t.empty()) return out;
    const std::string prefix = localized("你：");
    // The speaker is known only from this prefix, in the current language; a caption without it
    // counts as the other side's. A caption of "你：好" gives the user's row with "好", the prefix
    // being cut off by its length in bytes.
    const bool mine = t.starts_with(prefix);
    // While the model is asking about the language, the row shows the source alone.
    std::string dst = model.languageAsk.get().empty() ? AppModel::captionTranslation(model.liveTranslation.get()) : "";
    out.push_back({localized(mine ? "你" : "对方"), mine ? t.substr(prefix.size()) : t, std::move(dst), mine});
    return out;
}

bool LiveNowBar::notices() const {
    // Interpreting hides every notice, in step with body(), which adds LanguageNotice only when it
    // isn't running.
    if (interpreting(interpreter)) return false;
    return !model.languageAsk.get().empty() || model.modelFetch.get().has_value() || model.cloud.get().listening ||
           model.cloud.get().back.has_value();
}

View LiveNowBar::body() const {
    const auto list = rows();
    const bool running = interpreting(interpreter);
    // Nothing to show takes no room, but is a view all the same: a view that turns empty is built again
    // with the views around it, and the bar empties between turns.
    if (list.empty() && !notices()) return View(ui::Color::clear()).frame(0.0, 0.0).id("liveNowBarEmpty");
    // The width is fixed at 52, so the text column starts at the same place whatever the label's
    // own width.
    View marker = ui::HStack(ui::VerticalAlignment::center, 6.0,
                             {View(BreathingDot{6}),
                              ui::Text(localized("此刻")).font(Font::system(11, FontWeight::bold)).foregroundColor(Palette::accentInk)})
                      .frame(View::FlexFrame{.minWidth = 52, .maxWidth = 52, .alignment = ui::Alignment::leading()})
                      .padding(ui::Edges::top, 2);
    std::vector<View> items;
    // Serves as the animation's key below: a changed translation, or a row coming or going,
    // animates the bar, while a change in the source text alone doesn't.
    std::vector<std::string> translations;
    for (size_t i = 0; i < list.size(); ++i) {
        const Row& row = list[i];
        translations.push_back(row.dst);
        std::vector<View> lines;
        // Only interpreting can show two sides at once, so only then does a row name its speaker.
        if (running)
            lines.push_back(ui::Text(row.who)
                                .font(Font::system(11, FontWeight::semibold))
                                .foregroundColor(row.mine ? Palette::accentInk : Palette::secondary)
                                .id("who"));
        // An empty part gets no line at all. Long text is cut at its head, so the newest words
        // stay in view within two lines.
        if (!row.src.empty())
            lines.push_back(ui::Text(row.src)
                                .font(Font::system(13))
                                .foregroundColor(Palette::secondary)
                                .lineLimit(2)
                                .truncationMode(ui::Truncation::head)
                                .id("src"));
        if (!row.dst.empty())
            lines.push_back(ui::Text(row.dst)
                                .font(Font::system(15))
                                .foregroundColor(Palette::ink)
                                .lineLimit(2)
                                .truncationMode(ui::Truncation::head)
                                .id("dst"));
        // Ids go by position, not by side: when only the user is speaking, that row is row0.
        items.push_back(ui::VStack(ui::HorizontalAlignment::leading, 3.0, std::move(lines)).id("row" + std::to_string(i)));
    }
    // Added even when notices() is false, since a caption alone is enough to bring the bar up.
    if (!running) items.push_back(View(LanguageNotice(model)));
    View hairline = View(ui::Rectangle().fill(Palette::accentPale)).frame(std::nullopt, 1.0);
    return ui::HStack(ui::VerticalAlignment::top, 14.0,
                      {marker, ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(items)), ui::Spacer(0.0)})
        .padding(ui::Edges::horizontal, 24)
        .padding(ui::Edges::vertical, 12)
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(View(Palette::accentWash))
        .overlay(hairline, ui::Alignment::top())
        .animation(ui::Animation::easeOut(0.15), translations)
        .id("liveNowBar");
}

}  // namespace ondrel
