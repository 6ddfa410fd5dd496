#include "platform/audio/ffmpeg_library.h"

#include <libavutil/macros.h>

// The library names of the major versions the headers describe.
#define ONDREL_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)

namespace ondrel::platform::audio::detail {

const FFmpegLibrary* ffmpegLibrary() {
    static const FFmpegLibrary* loaded = [] () -> const FFmpegLibrary* {
        static FFmpegLibrary table;
        runtime::SharedLibraries libraries({ONDREL_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
                                            ONDREL_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR),
                                            ONDREL_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
                                            ONDREL_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR)});
        bool ok = libraries.opened();
        ONDREL_FFMPEG_FUNCTIONS(ONDREL_LAZY_RESOLVE)
        if (ok) return &table;
        libraries.drop();
        return nullptr;
    }();
    return loaded;
}

const FilterLibrary* filterLibrary() {
    static const FilterLibrary* loaded = [] () -> const FilterLibrary* {
        static FilterLibrary table;
        runtime::SharedLibraries libraries({ONDREL_SONAME(avfilter, LIBAVFILTER_VERSION_MAJOR)});
        bool ok = libraries.opened();
        ONDREL_AVFILTER_FUNCTIONS(ONDREL_LAZY_RESOLVE)
        if (ok) return &table;
        libraries.drop();
        return nullptr;
    }();
    return loaded;
}

}  // namespace ondrel::platform::audio::detail

#undef ONDREL_SONAME
