/*
 * Holds one undo offer for a speaker edit and draws the toast that presents it. An offer is
 * published without text, gets its text from a second call, and ends by undo, by clear or when its
 * timer fires. The toast appears once the text is set and its record is on screen.
 */
#include "app/speakers/speaker_undo.h"

#include "app/live/palette.h"
#include "app/settings/debug_log.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/font.h"

namespace ondrel {

namespace ui = platform::ui;
using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

void SpeakerUndoOffer::publish(const std::string& session, SessionStore::VoiceSnapshot before,
                               SessionStore::VoiceSnapshot after) {
  // A fresh id for each offer lets a timer tell its own offer from one published later, even for
  // the same record.
  const std::string id = platform::crypto::randomHexToken(16);
  speakerUndo.set(SpeakerUndo{id, session, std::move(before), std::move(after), ""});
  debugLog("speakers: edit " + session);
  // The delayed task holds a raw this and can outlive the object. The weak pointer expires with
  // alive_, so the task returns before touching a member.
  std::weak_ptr<bool> alive = alive_;
  platform::runtime::RunLoop::main().postAfter(lifetime, [this, alive, id] {
    // A newer offer is left alone.
    if (alive.expired()) return;
    if (const auto& offer = speakerUndo.peek(); offer && offer->id == id) speakerUndo.set(std::nullopt);
  });
}

void SpeakerUndoOffer::setText(const std::string& text) {
  // The lambda below dereferences the offer, so an empty one must stop here.
  if (!speakerUndo.peek()) return;
  speakerUndo.modify([&](auto& offer) { offer->text = text; });
}

void SpeakerUndoOffer::clear() { speakerUndo.setIfChanged(std::nullopt); }

void SpeakerUndoOffer::undo(SessionStore& store) {
  auto offer = speakerUndo.peek();
  if (!offer) return;
  // Withdrawn before the restore, working from the local copy, so a second undo finds nothing
  // pending.
  speakerUndo.set(std::nullopt);
  store.restore(offer->session, offer->snapshot, offer->after);
  debugLog("speakers: undo " + offer->session);
}

View SpeakerUndoToast::body() const {
  if (!model) return {};
  const auto& offer = model->speakerUndo.get();
  if (!offer || !session || *session != offer->session || offer->text.empty()) return {};
  // The button's closure keeps its own copy of the callback and does not point into this view; an
  // empty callback makes the tap do nothing.
  auto action = undo;
  View button = ui::buttonStyle(ui::Button(ui::Text(platform::text::localized("撤销"))
                                               .font(Font::system(13, FontWeight::semibold))
                                               .foregroundColor(Palette::accentPale),
                                           [action] {
                                             if (action) action();
                                           }),
                                ui::ButtonStyles::plain());
  return ui::HStack(ui::VerticalAlignment::center, 14.0,
                    {ui::Text(offer->text).font(Font::system(13)).foregroundColor(Color::whiteColor()).lineLimit(2),
                     button})
      .padding(ui::Edges::horizontal, 14)
      .frame(View::FlexFrame{.minHeight = 38})
      .background(View(ui::RoundedRectangle(10).fill(Palette::ink)).shadow(Color::black().opacity(0.2), 12, 0, 6))
      .padding(ui::Edges::bottom, 18)
      .transition(ui::Transition::opacity);
}

}  // namespace ondrel
