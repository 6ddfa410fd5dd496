/*
 * Defines the accessors for two separate function tables, one over four FFmpeg libraries and one
 * for libavfilter alone. Library names carry the major version of the headers compiled against: a
 * major of 59 gives libavutil.so.59, so the loaded library matches the declared structs.
 */
#include "platform/audio/ffmpeg_library.h"

#include <libavutil/macros.h>

// The library names of the major versions the headers describe.
#define ONDREL_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)

namespace ondrel::platform::audio::detail {

const FFmpegLibrary* ffmpegLibrary() {
    ONDREL_LAZY_TABLE(FFmpegLibrary, ONDREL_FFMPEG_FUNCTIONS, ONDREL_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
                      ONDREL_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR),
                      ONDREL_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
                      ONDREL_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR));
}

const FilterLibrary* filterLibrary() {
    ONDREL_LAZY_TABLE(FilterLibrary, ONDREL_AVFILTER_FUNCTIONS, ONDREL_SONAME(avfilter, LIBAVFILTER_VERSION_MAJOR));
}

}  // namespace ondrel::platform::audio::detail

#undef ONDREL_SONAME
