#pragma once
// FFmpeg, opened at the first call of one of its functions in this folder (platform/runtime/lazy_library.h):
// its libraries pull a hundred more into a process that loads them at start. The filters (the player's tempo)
// are a table of their own, since libavfilter alone pulls in as many again. Included only from .cpp files.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cerrno>
#include <type_traits>

#include "platform/runtime/lazy_library.h"

#define ONDREL_FFMPEG_FUNCTIONS(X)                                                                             \
    X(av_audio_fifo_alloc) X(av_audio_fifo_free) X(av_audio_fifo_read) X(av_audio_fifo_reset)                  \
    X(av_audio_fifo_size) X(av_audio_fifo_write) X(av_channel_layout_compare) X(av_channel_layout_copy)        \
    X(av_channel_layout_default) X(av_channel_layout_describe) X(av_channel_layout_uninit) X(av_dict_get)      \
    X(av_find_best_stream) X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer) X(av_frame_unref)         \
    X(av_get_bytes_per_sample) X(av_interleaved_write_frame) X(av_log_set_level) X(av_packet_alloc)            \
    X(av_packet_free) X(av_packet_rescale_ts) X(av_packet_unref) X(av_read_frame) X(av_rescale_q)              \
    X(av_sample_fmt_is_planar) X(av_seek_frame) X(av_strerror) X(av_write_trailer) X(avcodec_alloc_context3)   \
    X(avcodec_find_encoder) X(avcodec_find_encoder_by_name) X(avcodec_flush_buffers) X(avcodec_free_context)   \
    X(avcodec_open2) X(avcodec_parameters_copy) X(avcodec_parameters_from_context)                             \
    X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_receive_packet) X(avcodec_send_frame)  \
    X(avcodec_send_packet) X(avformat_alloc_output_context2) X(avformat_close_input)                           \
    X(avformat_find_stream_info) X(avformat_free_context) X(avformat_new_stream) X(avformat_open_input)        \
    X(avformat_seek_file) X(avformat_write_header) X(avio_closep) X(avio_flush) X(avio_open)                   \
    X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_out_samples) X(swr_init)

#define ONDREL_AVFILTER_FUNCTIONS(X)                                                                           \
    X(av_buffersink_get_frame) X(av_buffersrc_add_frame) X(avfilter_get_by_name) X(avfilter_graph_alloc)      \
    X(avfilter_graph_config) X(avfilter_graph_create_filter) X(avfilter_graph_free) X(avfilter_link)

namespace ondrel::platform::audio::detail {

// Without the library a call returns a null pointer or AVERROR(ENOSYS), as FFmpeg's own failures do.
struct FFmpegFailure {
    template <class R>
    static R failure() {
        if constexpr (std::is_void_v<R>) return;
        else if constexpr (std::is_pointer_v<R>) return nullptr;
        else return R(AVERROR(ENOSYS));
    }
};

struct FFmpegLibrary : FFmpegFailure {
    ONDREL_FFMPEG_FUNCTIONS(ONDREL_LAZY_MEMBER)
};
struct FilterLibrary : FFmpegFailure {
    ONDREL_AVFILTER_FUNCTIONS(ONDREL_LAZY_MEMBER)
};

// The loaded tables, null when a library or one of the functions is missing; the first call opens them.
const FFmpegLibrary* ffmpegLibrary();
const FilterLibrary* filterLibrary();

}  // namespace ondrel::platform::audio::detail

namespace ondrel::platform::audio {

#define ONDREL_FFMPEG_CALL(name) ONDREL_LAZY_CALL(detail::FFmpegLibrary, detail::ffmpegLibrary, name)
#define ONDREL_AVFILTER_CALL(name) ONDREL_LAZY_CALL(detail::FilterLibrary, detail::filterLibrary, name)
ONDREL_FFMPEG_FUNCTIONS(ONDREL_FFMPEG_CALL)
ONDREL_AVFILTER_FUNCTIONS(ONDREL_AVFILTER_CALL)
#undef ONDREL_FFMPEG_CALL
#undef ONDREL_AVFILTER_CALL

}  // namespace ondrel::platform::audio
