#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/import/file_importer.h"
#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_file.h"
#include "platform/storage/files.h"

namespace ondrel {

namespace fs = std::filesystem;
namespace audio = platform::audio;

FileImporter::Extraction FileImporter::extractAudio(const fs::path& source, const fs::path& destination) {
    constexpr double rate = 16000;
    const audio::AudioFormat target = audio::AudioFormat::float32Mono(rate);
    std::string error;
    auto reader = audio::AudioFileReader::open(source, &error);
    if (!reader) {
        if (error == audio::AudioFileReader::noAudioTrack) return {0, ImportError::noSoundTrack()};
        return {0, ImportError::media(error)};
    }
    auto converter = audio::AudioConverter::create(reader->processingFormat(), target);
    if (!converter) return {0, ImportError::readerDidNotStart()};

    // The temporary folder is shared: the name is made ours (a new file, no symlink followed) before
    // the writer opens it, so nobody can slip a link to another file in between.
    (void)platform::storage::removeItem(destination);
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {0, ImportError::media("cannot create " + destination.string() + ": " + std::strerror(errno))};
    ::close(fd);
    auto file = audio::AudioFile::openForWriting(destination, {audio::FileType::caf, rate, 1, 0, audio::CommonFormat::float32},
                                                 target, &error);
    if (!file) return {0, ImportError::media(error)};

    // A quarter of a second of the source at a time: the file is never held whole in memory.
    const double sourceRate = reader->processingFormat().sampleRate();
    const auto step = static_cast<uint32_t>(std::max(1.0, sourceRate / 4));
    auto converted = audio::PCMBuffer::make(target, static_cast<uint32_t>(rate / 4) + 64);
    auto convertAndWrite = [&](const audio::PCMBuffer& input) {
        converted->setFrameLength(0);
        if (converter->convert(input, *converted) == audio::AudioConverter::Status::error) return true;
        return converted->frameLength() == 0 || file->write(*converted, &error);
    };
    while (auto buffer = reader->read(step)) {
        if (buffer->frameLength() > 0 && !convertAndWrite(*buffer)) return {0, ImportError::media(error)};
    }
    if (reader->failed()) return {0, ImportError::readerFailed()};
    // The resampler's delay and converted frames that did not fit the last time.
    converter->endStream();
    auto none = audio::PCMBuffer::make(reader->processingFormat(), 1);
    if (!convertAndWrite(*none)) return {0, ImportError::media(error)};
    if (!file->close(&error)) return {0, ImportError::media(error)};
    return {static_cast<double>(file->framesWritten()) / rate, std::nullopt};
}

}  // namespace ondrel
