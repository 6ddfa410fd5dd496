#pragma once
// libpulse, opened at the first connection to the sound server (platform/runtime/lazy_library.h): it brings a
// dozen codec libraries along, which a run that never opens sound (`--build-identity`) would map and relocate
// before main(). Included only from .cpp files.

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <type_traits>

#include "platform/runtime/lazy_library.h"

#define ONDREL_PULSE_FUNCTIONS(X)                                                                              \
    X(pa_channel_map_init_extend) X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno)           \
    X(pa_context_get_client_info_list) X(pa_context_get_module_info_list) X(pa_context_get_server_info)        \
    X(pa_context_get_sink_info_list)                                                                           \
    X(pa_context_get_sink_input_info_list) X(pa_context_get_source_info_list)                                  \
    X(pa_context_get_source_output_info_list) X(pa_context_get_state) X(pa_context_load_module)                \
    X(pa_context_move_sink_input_by_name) X(pa_context_new_with_proplist) X(pa_context_set_default_sink)       \
    X(pa_context_set_default_source) X(pa_context_set_state_callback) X(pa_context_set_subscribe_callback)     \
    X(pa_context_subscribe) X(pa_context_suspend_sink_by_name) X(pa_context_unload_module) X(pa_context_unref) \
    X(pa_operation_get_state) X(pa_operation_unref) X(pa_proplist_free) X(pa_proplist_gets) X(pa_proplist_new) \
    X(pa_proplist_sets) X(pa_stream_connect_playback) X(pa_stream_connect_record) X(pa_stream_disconnect)      \
    X(pa_stream_drop) X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_peek) X(pa_stream_readable_size)     \
    X(pa_stream_set_monitor_stream) X(pa_stream_set_read_callback) X(pa_stream_set_state_callback)             \
    X(pa_stream_set_write_callback) X(pa_stream_unref) X(pa_stream_writable_size) X(pa_stream_write)           \
    X(pa_strerror) X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock)  \
    X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start)                   \
    X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)

namespace ondrel::platform::audio::detail {

// Without the library a call fails as libpulse's own calls do: a null pointer, a negative result, a failed
// state. Only the first call (the main loop's creation) is reached then: its null ends the connection.
struct PulseLibrary {
    ONDREL_PULSE_FUNCTIONS(ONDREL_LAZY_MEMBER)

    template <class R>
    static R failure() {
        if constexpr (std::is_void_v<R>) return;
        else if constexpr (std::is_same_v<R, const char*>) return "the sound server's library is missing";
        else if constexpr (std::is_pointer_v<R>) return nullptr;
        else if constexpr (std::is_same_v<R, pa_context_state_t>) return PA_CONTEXT_FAILED;
        else if constexpr (std::is_same_v<R, pa_stream_state_t>) return PA_STREAM_FAILED;
        else if constexpr (std::is_same_v<R, pa_operation_state_t>) return PA_OPERATION_CANCELLED;
        else if constexpr (std::is_same_v<R, size_t>) return size_t(-1);
        else return R(-PA_ERR_NOTSUPPORTED);
    }
};

// The loaded table, null when the library or one of the functions is missing; the first call opens it.
const PulseLibrary* pulseLibrary();

}  // namespace ondrel::platform::audio::detail

namespace ondrel::platform::audio {

#define ONDREL_PULSE_CALL(name) ONDREL_LAZY_CALL(detail::PulseLibrary, detail::pulseLibrary, name)
ONDREL_PULSE_FUNCTIONS(ONDREL_PULSE_CALL)
#undef ONDREL_PULSE_CALL

}  // namespace ondrel::platform::audio
