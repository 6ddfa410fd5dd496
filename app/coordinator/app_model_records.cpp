/*
 * Carries out speaker edits, media imports and transcript exports for the coordinator. The speaker
 * edits share one path: a store change is bracketed by two voice snapshots, the pair is published
 * as an undo offer, and the caller then words that offer. Imports pass a media filter and run in a
 * task that reaches the model through a weak reference. Exports settle the destination first, then
 * encode and write on a serial queue, and a failure ends in an alert.
 */
#include "app/coordinator/app_model.h"
#include "app/import/file_importer.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/debug_log.h"
#include "app/speakers/speaker_tagger.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/weak_hook.h"
#include "platform/storage/content_types.h"
#include "platform/storage/files.h"
#include "platform/system/notifications.h"
#include "platform/text/localization.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;
using runtime::Task;

namespace {

// A voice that has no number among the record's lines is labelled as number 0.
std::string labelOf(const Session& session, int64_t voice) {
    const auto numbers = SpeakerLabels::voiceNumbers(session.lines);
    const auto it = numbers.find(voice);
    return SpeakerLabels::label(it == numbers.end() ? 0 : it->second, SpeakerLabels::names(session));
}

// The extensions an import keeps: those of sound, film and audiovisual types.
std::vector<std::string> mediaExtensions() {
    std::vector<std::string> out;
    // The made-up file name puts each known extension through the same test that importFiles
    // applies, so the panel's filter and the import agree.
    for (const auto& extension : platform::storage::ContentTypes::system().extensions())
        if (FileImporter::isMediaFile("file." + extension)) out.push_back(extension);
    return out;
}

// Any other kind becomes "md", matching writeExport, whose last branch writes Markdown.
std::string extensionFor(const std::string& kind) {
    if (kind == "word") return "docx";
    if (kind == "srt") return "srt";
    return "md";
}

}  // namespace

// ---- speaker edits -------------------------------------------------------------------------------------------

template <class Change>
bool AppModel::speakerEdit(const std::string& session, Change change) {
    // The snapshot has to precede the change, since undo needs the old voices. Without one there
    // is nothing to undo to, so the change is not run at all. If the record cannot be snapshotted
    // afterwards, the old state stands for both sides.
    auto before = store_->voiceSnapshot(session);
    if (!before) return false;
    change();
    speakerUndoOffer.publish(session, *before, store_->voiceSnapshot(session).value_or(*before));
    return true;
}

void AppModel::renameSpeaker(const std::string& session, int64_t voice, const std::optional<std::string>& name) {
    auto record = store_->session(session);
    if (!record) return;
    const auto numbers = SpeakerLabels::voiceNumbers(record->lines);
    // The number is taken once, before the edit, and used for both labels, so they can differ only
    // through the names.
    const int number = numbers.contains(voice) ? numbers.at(voice) : 0;
    const auto before = SpeakerLabels::label(number, SpeakerLabels::names(*record));
    speakerEdit(session, [&] { store_->setVoiceName(session, voice, name); });
    auto after = store_->session(session);
    const auto label = after ? SpeakerLabels::label(number, SpeakerLabels::names(*after)) : before;
    // speakerEdit has already published an offer by now. It is withdrawn when the record is gone
    // or the label reads the same as before, as when a speaker is given the name it already has.
    if (!after || label == before)
        speakerUndoOffer.clear();
    else
        speakerUndoOffer.setText(before + localized(" 已改成 ") + label);
}

void AppModel::mergeSpeaker(const std::string& session, int64_t voice, int64_t into) {
    auto record = store_->session(session);
    if (!record) return;
    // Both labels are read before the merge, because they depend on the lines' voices, which the
    // merge is about to change.
    const auto from = labelOf(*record, voice);
    const auto to = labelOf(*record, into);
    speakerEdit(session, [&] { store_->mergeVoice(session, voice, into); });
    // For the live record the tagger is told of the merge too, as it keeps running while the store
    // changes.
    if (store_->liveID.peek() == session) speakers_->merge(voice, into);
    speakerUndoOffer.setText(from + localized(" 已并入 ") + to);
}

void AppModel::assignLines(const std::string& session, const std::set<std::string>& lines, int64_t voice) {
    auto record = store_->session(session);
    if (!record) return;
    std::optional<double> first;
    // Walks the record's own order, not the set's, which is sorted by ID; the offer therefore
    // quotes the time of the first chosen line in the record.
    for (const auto& line : record->lines)
        if (lines.contains(line.id)) {
            first = line.t;
            break;
        }
    speakerEdit(session, [&] { store_->setLineVoices(session, lines, voice); });
    // Reads the record again, since voice numbers are worked out from the lines and the
    // reassignment may have altered them.
    auto after = store_->session(session);
    if (!after) return;
    speakerUndoOffer.setText((first ? TranscriptExport::clock(*first) : std::string()) + localized(" 这句已改给 ") +
                             labelOf(*after, voice));
}

void AppModel::undoSpeakerEdit() { speakerUndoOffer.undo(*store_); }

// ---- import ------------------------------------------------------------------------------------------------------

void AppModel::chooseImportFiles() {
    platform::ui::OpenPanelOptions options;
    options.prompt = localized("导入");
    options.allowedExtensions = mediaExtensions();
    options.allowsMultipleSelection = true;
    options.canChooseDirectories = false;
    platform::ui::Application::activate();
    auto chosen = platform::ui::runOpenPanel(options);
    if (!chosen) return;
    std::vector<std::filesystem::path> urls(chosen->begin(), chosen->end());
    importFiles(urls);
}

void AppModel::importFiles(const std::vector<std::filesystem::path>& urls) {
    std::vector<std::filesystem::path> accepted;
    for (const auto& url : urls)
        if (FileImporter::isMediaFile(url)) accepted.push_back(url);
    if (accepted.empty()) return;
    if (platform_.notifications) platform_.notifications->requestAuthorization(nullptr);
    runtime::spawn([weak = weak_from_this(), accepted]() -> Task<void> {
        auto m = weak.lock();
        if (!m) co_return;
        // The task holds the importer itself across the wait and lets go of the model, so a long
        // import does not keep the coordinator alive. The weak reference is locked again
        // afterwards, and the task ends quietly if the model has gone.
        auto importer = m->importer().shared_from_this();
        m.reset();
        const auto ids = co_await importer->add(accepted);
        auto model = weak.lock();
        if (!model) co_return;
        if (model->openMainWindow) model->openMainWindow();
        // With several files, the first returned ID alone is shown. With none, the main window
        // still opens but its content is left as it was.
        if (!ids.empty()) model->mainShow.set(ids.front() + ",transcript");
    });
}

void AppModel::importFinished(const std::string& id) {
    auto record = store_->session(id);
    if (!record || !platform_.notifications) return;
    platform::system::NotificationRequest request;
    request.identifier = "import-" + id;
    request.title = record->displayTitle() + localized(" 转好了");
    request.body = RecordList::length(*record) + " · " + std::to_string(record->lines.size()) + localized(" 句");
    request.userInfo = {{"session", id}};
    platform_.notifications->add(request, [](std::optional<std::string> error) {
        if (error) debugLog("import: notification not shown: " + *error);
    });
}

// ---- export ------------------------------------------------------------------------------------------------------

std::string AppModel::exportName(const std::string& title, const std::string& kind) {
    std::string base = title;
    // A slash in a title would otherwise be read as a folder separator in the suggested name.
    std::replace(base.begin(), base.end(), '/', '-');
    const std::string extension = "." + extensionFor(kind);
    constexpr std::size_t kMaxName = 255;
    if (base.size() + extension.size() > kMaxName) {
        // The limit counts bytes, extension included. A title of 100 three-byte characters is 300
        // bytes; with ".docx" keep starts at 250, which is inside a character, and steps back to
        // 249. That leaves 83 whole characters and a name of 254 bytes.
        std::size_t keep = kMaxName - extension.size();
        // Back up to the start of a UTF-8 character.
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
        base.resize(keep);
    }
    return base + extension;
}

// Copying finishes at once and, like a cancelled save panel, returns an empty handle; otherwise
// the handle is that of the task doing the write.
runtime::TaskHandle AppModel::exportRecord(const Session& session, const std::string& kind) {
    if (kind == "copy") {
        platform::ui::Pasteboard::clear();
        platform::ui::Pasteboard::setString(TranscriptExport::markdown(session));
        return {};
    }
    platform::ui::SavePanelOptions options;
    options.nameFieldValue = exportName(session.displayTitle(), kind);
    options.canCreateDirectories = true;
    platform::ui::Application::activate();
    auto to = platform::ui::runSavePanel(options);
    if (!to) return {};
    // writeExport is called here, while the session reference is still valid, and takes its
    // arguments by value, so the task does not depend on the caller's record.
    return runtime::spawn([write = writeExport(session, kind, *to)]() mutable -> Task<void> {
        if (auto error = co_await write) {
            // A failed export must not pass for a written file.
            platform::ui::Alert alert;
            alert.messageText = localized("导出失败");
            alert.informativeText = *error;
            platform::ui::runAlert(alert);
        }
    });
}

// Yields no value on success and the error text on failure. The parameters live in the coroutine's
// frame, which stays in place while it is suspended, so the queued lambda can capture them by
// reference.
Task<std::optional<std::string>> AppModel::writeExport(Session session, std::string kind, std::filesystem::path to) {
    // A record of a million lines takes seconds and gigabytes to encode: never on the main loop.
    static runtime::SerialQueue queue("export");
    auto error = co_await runtime::onQueue(queue, [&]() -> std::optional<std::string> {
        std::string bytes;
        if (kind == "word") {
            auto document = TranscriptExport::docx(session);
            if (!document.data) return document.error;
            bytes = std::move(*document.data);
        } else if (kind == "srt") {
            bytes = TranscriptExport::srt(session);
        } else {
            bytes = TranscriptExport::markdown(session);
        }
        // The encoded bytes are complete before the destination is touched, so a failed Word
        // encoding returns above without writing anything.
        if (auto failed = platform::storage::writeAtomically(to, bytes)) return failed->message();
        return std::nullopt;
    });
    if (error) debugLog("export failed: " + *error);
    co_return error;
}

}  // namespace ondrel
