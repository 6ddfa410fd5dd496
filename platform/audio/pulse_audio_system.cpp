#include "platform/audio/pulse_audio_system.h"

#include "platform/audio/pulse_library.h"
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/audio/app_identity.h"
#include "platform/audio/echo_canceller.h"
#include "platform/audio/object_answers.h"
#include "platform/audio/pulse_virtual_devices.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/audio/tap_mix.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel::platform::audio {

namespace {

// IO procs' streams ask for fragments of this length: low latency (the virtual microphone's path, the
// self-test's timing) without waking the server too often.
constexpr pa_usec_t kFragment = 10'000;
// Units feed speech recognition and the echo canceller, which take 100 ms buffers: their record streams
// wake four times less often, each wake-up of the server thread costing more than the audio it carries.
constexpr pa_usec_t kUnitFragment = 40'000;
// The tap's legs feed captions of the other side, with the mixer's reserve a fragment and a block (90 ms)
// against the fragments' jitter. A muting tap's private sink renders at this length, and each render
// reaches the monitor in two or three pieces (the other programs' blocks are not aligned with it), each a
// wake-up of the server thread: at 40 ms that was some 60 a second.
constexpr pa_usec_t kTapFragment = 80'000;
// The private sink that takes other applications' playback while a tap mutes it.
constexpr const char* kTapSink = "app.ondrel.desktop.tap";

// The private tap sink and the virtual devices.
bool isOwnDevice(const std::string& sink) {
  return sink.starts_with("app.ondrel.desktop") || sink.starts_with(PulseVirtualDevices::kSinkPrefix);
}

std::string prop(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

int32_t pidProp(const pa_proplist* list) {
  const auto text = prop(list, PA_PROP_APPLICATION_PROCESS_ID);
  if (text.empty()) return 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end && *end == 0 ? static_cast<int32_t>(value) : 0;
}

struct Identity {
  int32_t pid = 0;
  std::string binary, name, appID;
};

Identity identityOf(const pa_proplist* list) {
  return {pidProp(list), prop(list, PA_PROP_APPLICATION_PROCESS_BINARY), prop(list, PA_PROP_APPLICATION_NAME),
          prop(list, PA_PROP_APPLICATION_ID)};
}

struct DeviceRec {
  uint32_t index = PA_INVALID_INDEX, module = PA_INVALID_INDEX;
  std::string name, description, deviceClass, bus, formFactor, api;
  uint32_t channels = 2, rate = 48000;
};
struct SinkRec : DeviceRec {
  std::string monitor;
};
struct SourceRec : DeviceRec {
  uint32_t monitorOf = PA_INVALID_INDEX;
  std::string master;
};
struct StreamRec {
  uint32_t index = PA_INVALID_INDEX, device = PA_INVALID_INDEX, client = PA_INVALID_INDEX;
  Identity identity;
  bool muted = false;
};
struct ClientRec {
  uint32_t index = PA_INVALID_INDEX;
  Identity identity;
};
struct ModuleRec {
  uint32_t index = PA_INVALID_INDEX;
  std::string name, argument;
};

struct PulseDevice {
  AudioObjectID id = 0;
  std::string uid, name, sink, source;
  UInt32 inChannels = 0, outChannels = 0;
  Float64 rate = 48000;
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  AudioObjectID inStream = 0, outStream = 0;
  // aggregates only
  bool aggregate = false;
  std::vector<std::string> tapUUIDs;
  nlohmann::json description;
};

struct PulseProcess {
  AudioObjectID id = 0;
  int32_t pid = 0;
  std::string bundleID, name;
  bool runningInput = false, runningOutput = false;
  std::vector<AudioObjectID> inputDevices;
};

using answers::copyIDs;
using answers::copyOut;
using answers::kWildcard;
using answers::Listener;

UInt32 transportOf(const std::string& deviceClass, const std::string& bus, const std::string& formFactor,
                   const std::string& api) {
  if (bus == "bluetooth" || api == "bluez") return kAudioDeviceTransportTypeBluetooth;
  if (bus == "usb") return kAudioDeviceTransportTypeUSB;
  if (deviceClass == "abstract" || deviceClass == "filter" || deviceClass == "monitor")
    return kAudioDeviceTransportTypeVirtual;
  (void)formFactor;
  return kAudioDeviceTransportTypeBuiltIn;
}

class PulseUnit;
class TapMixer;
class InputFeed;
class Playback;

struct PulseProc {
  IOProcID id = 0;
  AudioObjectID device = 0;
  Dispatch dispatch;
  std::shared_ptr<IOBlock> block;
  bool inputOn = true, outputOn = true;  // the stream usage: a side left off opens no stream
  std::shared_ptr<std::atomic<bool>> live;
  std::unique_ptr<InputFeed> feed;
  std::unique_ptr<Playback> playback;
};

}  // namespace

// ---- the connection and its model ------------------------------------------------------------------------

// Everything below is guarded by the threaded main loop's lock: the server thread holds it in callbacks;
// callers take it through Lock.
struct PulseAudioSystem::Impl : std::enable_shared_from_this<Impl> {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  std::string appName;
  bool failed = false;
  std::function<void(const std::string&)> log;
  // While the connection is made again the lists are read without being applied, so nobody sees the
  // devices vanish and come back one by one.
  bool reconnecting = false;
  // The server went away: the thread that connects again waits on this (own lock, never the loop's).
  std::mutex lostMutex;
  std::condition_variable lostSignal;
  bool lost = false, closing = false;
  std::thread reconnector;
  uint64_t connection = 0;  // counts the connections made (under the lock)
  // Running IO procs and units are opened again on a new connection; this keeps their start and stop
  // apart from that.
  std::recursive_mutex streamsMutex;

  std::string serverName, serverVersion, defaultSink, defaultSource;
  std::vector<SinkRec> sinks, stagedSinks;
  std::vector<SourceRec> sources, stagedSources;
  std::vector<StreamRec> sinkInputs, stagedSinkInputs, sourceOutputs, stagedSourceOutputs;
  std::vector<ClientRec> clients, stagedClients;
  std::vector<ModuleRec> modules, stagedModules;

  std::map<std::string, AudioObjectID> ids;
  AudioObjectID nextID = 100;
  std::map<AudioObjectID, PulseDevice> devices;  // sinks, sources and aggregates
  std::vector<AudioObjectID> order;
  std::map<AudioObjectID, PulseProcess> processes;
  std::map<AudioObjectID, TapDescription> taps;
  std::vector<Listener> listeners;
  ListenerID nextListener = 1;
  std::set<PulseUnit*> units;
  std::set<TapMixer*> mixers;
  AudioObjectID defaultInputID = 0, defaultOutputID = 0;
  std::unique_ptr<VirtualDeviceHost> virtualDevices;
  // IO procs have a lock of their own: starting and stopping them waits on the server.
  std::mutex procMutex;
  std::map<IOProcID, std::shared_ptr<PulseProc>> procs;
  IOProcID nextProc = 1;
  std::shared_ptr<PulseProc> proc(IOProcID id) {
    std::lock_guard guard(procMutex);
    auto it = procs.find(id);
    return it == procs.end() ? nullptr : it->second;
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };
  Lock lock() { return Lock(loop); }

  ~Impl() {
    {
      std::lock_guard guard(lostMutex);
      closing = true;
    }
    lostSignal.notify_all();
    if (reconnector.joinable()) reconnector.join();
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  AudioObjectID idFor(const std::string& key) {
    auto [it, added] = ids.try_emplace(key, 0);
    if (added) it->second = nextID++;
    return it->second;
  }
  AudioObjectID newID() { return nextID++; }

  PulseDevice* device(AudioObjectID id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  PulseDevice* deviceByUID(const std::string& uid) {
    for (auto& [id, d] : devices)
      if (d.uid == uid) return &d;
    return nullptr;
  }
  const SinkRec* sinkNamed(const std::string& name) const {
    for (const auto& s : sinks)
      if (s.name == name) return &s;
    return nullptr;
  }
  const SourceRec* sourceNamed(const std::string& name) const {
    for (const auto& s : sources)
      if (s.name == name) return &s;
    return nullptr;
  }
  const SourceRec* sourceByIndex(uint32_t index) const {
    for (const auto& s : sources)
      if (s.index == index) return &s;
    return nullptr;
  }
  const SinkRec* sinkByIndex(uint32_t index) const {
    for (const auto& s : sinks)
      if (s.index == index) return &s;
    return nullptr;
  }
  const ClientRec* client(uint32_t index) const {
    for (const auto& c : clients)
      if (c.index == index) return &c;
    return nullptr;
  }
  // A stream's identity, completed from its client's.
  Identity identity(const StreamRec& s) const {
    Identity out = s.identity;
    if (auto* c = client(s.client)) {
      if (out.pid == 0) out.pid = c->identity.pid;
      if (out.binary.empty()) out.binary = c->identity.binary;
      if (out.name.empty()) out.name = c->identity.name;
      if (out.appID.empty()) out.appID = c->identity.appID;
    }
    return out;
  }
  // The device that reads a source: its own, or the loopback device whose sink it remaps.
  AudioObjectID deviceOfSource(const std::string& source) {
    for (auto& [id, d] : devices)
      if (!d.aggregate && d.source == source) return id;
    return 0;
  }

  void notify(AudioObjectID object, UInt32 selector) {
    const auto address = propertyAddress(selector);
    for (const auto& l : listeners) {
      if (l.object != object || (l.address.mSelector != selector && l.address.mSelector != kWildcard)) continue;
      std::weak_ptr<PropertyListener> weak = l.fn;
      answers::post(l.dispatch, [weak, address] {
        if (auto fn = weak.lock()) (*fn)({address});
      });
    }
  }

  // ---- waiting on the server (never on its own thread) ----
  // `on`: the operation's context, the connection's when none is named.
  bool wait(pa_operation* op, pa_context* on = nullptr) {
    if (!on) on = ctx;
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && pa_context_get_state(on) == PA_CONTEXT_READY)
      pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
    return pa_context_get_state(on) == PA_CONTEXT_READY;
  }
  struct Outcome {
    Impl* impl;
    int ok = 0;
    uint32_t index = PA_INVALID_INDEX;
  };
  static void onSuccess(pa_context*, int ok, void* data) {
    auto* o = static_cast<Outcome*>(data);
    o->ok = ok;
    pa_threaded_mainloop_signal(o->impl->loop, 0);
  }
  static void onIndex(pa_context*, uint32_t index, void* data) {
    auto* o = static_cast<Outcome*>(data);
    o->index = index;
    o->ok = index != PA_INVALID_INDEX;
    pa_threaded_mainloop_signal(o->impl->loop, 0);
  }
  bool succeeded(pa_operation* op, Outcome& outcome) { return wait(op) && outcome.ok; }

  // ---- reading the server's state ----
  static void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (info) {
      self->serverName = info->server_name ? info->server_name : "";
      self->serverVersion = info->server_version ? info->server_version : "";
      self->defaultSink = info->default_sink_name ? info->default_sink_name : "";
      self->defaultSource = info->default_source_name ? info->default_source_name : "";
      if (!self->reconnecting) self->commit();
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }
  // A list arrives a row at a time; rows are staged and swapped in whole at its end, so the model never
  // holds half a list.
  template <class Info, class Rec, std::vector<Rec> Impl::*Live, std::vector<Rec> Impl::*Staged,
            Rec (*Make)(const Info&)>
  static void onList(pa_context*, const Info* i, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol) {
      self->*Live = std::exchange(self->*Staged, {});
      if (!self->reconnecting) self->commit();
      pa_threaded_mainloop_signal(self->loop, 0);
      return;
    }
    (self->*Staged).push_back(Make(*i));
  }
  // Sink and source replies share these fields.
  template <class Info>
  static void fillDevice(DeviceRec& r, const Info& i) {
    r.index = i.index;
    r.module = i.owner_module;
    r.name = i.name ? i.name : "";
    r.description = i.description ? i.description : r.name;
    r.channels = i.sample_spec.channels;
    r.rate = i.sample_spec.rate;
    r.deviceClass = prop(i.proplist, PA_PROP_DEVICE_CLASS);
    r.bus = prop(i.proplist, PA_PROP_DEVICE_BUS);
    r.formFactor = prop(i.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    r.api = prop(i.proplist, PA_PROP_DEVICE_API);
  }
  static SinkRec sinkRec(const pa_sink_info& i) {
    SinkRec r;
    fillDevice(r, i);
    r.monitor = i.monitor_source_name ? i.monitor_source_name : "";
    return r;
  }
  static SourceRec sourceRec(const pa_source_info& i) {
    SourceRec r;
    fillDevice(r, i);
    r.monitorOf = i.monitor_of_sink;
    r.master = prop(i.proplist, PA_PROP_DEVICE_MASTER_DEVICE);
    return r;
  }
  static StreamRec sinkInputRec(const pa_sink_input_info& i) {
    return {i.index, i.sink, i.client, identityOf(i.proplist), i.mute != 0};
  }
  static StreamRec sourceOutputRec(const pa_source_output_info& i) {
    return {i.index, i.source, i.client, identityOf(i.proplist), i.mute != 0};
  }
  static ClientRec clientRec(const pa_client_info& i) { return {i.index, identityOf(i.proplist)}; }
  static ModuleRec moduleRec(const pa_module_info& i) {
    return {i.index, i.name ? i.name : "", i.argument ? i.argument : ""};
  }

  enum Facility : unsigned { kServer = 1, kSinks = 2, kSources = 4, kSinkInputs = 8, kSourceOutputs = 16, kClients = 32, kAll = 63 };
  std::vector<pa_operation*> request(unsigned what) {
    std::vector<pa_operation*> ops;
    if (what & kServer) ops.push_back(pa_context_get_server_info(ctx, &Impl::onServer, this));
    if (what & kSinks)
      ops.push_back(pa_context_get_sink_info_list(
          ctx, &onList<pa_sink_info, SinkRec, &Impl::sinks, &Impl::stagedSinks, sinkRec>, this));
    // PipeWire's remapped sources name no master device; their module's arguments do. The modules come
    // first, so they are in when the sources are.
    if (what & kSources)
      ops.push_back(pa_context_get_module_info_list(
          ctx, &onList<pa_module_info, ModuleRec, &Impl::modules, &Impl::stagedModules, moduleRec>, this));
    if (what & kSources)
      ops.push_back(pa_context_get_source_info_list(
          ctx, &onList<pa_source_info, SourceRec, &Impl::sources, &Impl::stagedSources, sourceRec>, this));
    if (what & kSinkInputs)
      ops.push_back(pa_context_get_sink_input_info_list(
          ctx, &onList<pa_sink_input_info, StreamRec, &Impl::sinkInputs, &Impl::stagedSinkInputs, sinkInputRec>,
          this));
    if (what & kSourceOutputs)
      ops.push_back(pa_context_get_source_output_info_list(
          ctx,
          &onList<pa_source_output_info, StreamRec, &Impl::sourceOutputs, &Impl::stagedSourceOutputs,
                  sourceOutputRec>,
          this));
    if (what & kClients)
      ops.push_back(pa_context_get_client_info_list(
          ctx, &onList<pa_client_info, ClientRec, &Impl::clients, &Impl::stagedClients, clientRec>, this));
    return ops;
  }
  // Reads the state again and returns once it is in (callers: not the server thread).
  void refresh(unsigned what = kAll) {
    for (auto* op : request(what)) wait(op);
  }
  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    unsigned what = 0;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
      case PA_SUBSCRIPTION_EVENT_SERVER: what = kServer; break;
      case PA_SUBSCRIPTION_EVENT_SINK: what = kSinks | kServer; break;
      case PA_SUBSCRIPTION_EVENT_SOURCE: what = kSources | kServer; break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT: what = kSinkInputs; break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: what = kSourceOutputs; break;
      case PA_SUBSCRIPTION_EVENT_CLIENT: what = kClients; break;
      // PipeWire lists a remapped source before its module: the source is merged once the module comes.
      case PA_SUBSCRIPTION_EVENT_MODULE: what = kSources; break;
      default: return;
    }
    for (auto* op : self->request(what))
      if (op) pa_operation_unref(op);
  }
  static void onContextState(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    const auto state = pa_context_get_state(c);
    if (c == self->ctx && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
      self->failed = true;
      std::lock_guard guard(self->lostMutex);
      self->lost = true;
      self->lostSignal.notify_all();
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  // Under the lock: a new context, connected, subscribed and with the server's lists read (not applied
  // while `reconnecting`). False with `error` set when no server answers.
  bool open(std::string* error) {
    auto* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.ondrel.desktop");
    pa_context* next = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), appName.c_str(), props);
    pa_proplist_free(props);
    if (!next) {
      if (error) *error = "no context";
      return false;
    }
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    ctx = next;
    ++connection;
    failed = false;
    pa_context_set_state_callback(ctx, &Impl::onContextState, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      if (error) *error = pa_strerror(pa_context_errno(ctx));
      failed = true;
      return false;
    }
    while (pa_context_get_state(ctx) != PA_CONTEXT_READY && !failed) pa_threaded_mainloop_wait(loop);
    if (failed) {
      if (error) *error = pa_strerror(pa_context_errno(ctx));
      return false;
    }
    pa_context_set_subscribe_callback(ctx, &Impl::onEvent, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                          PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER |
                                                          PA_SUBSCRIPTION_MASK_MODULE);
    Outcome outcome{this};
    succeeded(pa_context_subscribe(ctx, mask, &Impl::onSuccess, &outcome), outcome);
    refresh();
    return pa_context_get_state(ctx) == PA_CONTEXT_READY;
  }

  // Under the lock: whether a client connecting now is told the defaults this connection was last told.
  // PipeWire's Pulse server (0.3) can leave a client that was setting up while the session manager moved
  // the defaults with the old ones for good; a client made later is told the new. True when no new client
  // answers.
  bool defaultsAsANewClientSees() {
    auto* probe = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), appName.c_str(), nullptr);
    if (!probe) return true;
    struct Answer {
      pa_threaded_mainloop* loop = nullptr;
      bool done = false;
      std::string sink, source;
    } answer;
    answer.loop = loop;
    pa_context_set_state_callback(
        probe, [](pa_context*, void* data) { pa_threaded_mainloop_signal(static_cast<Answer*>(data)->loop, 0); },
        &answer);
    bool same = true;
    if (pa_context_connect(probe, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      auto state = pa_context_get_state(probe);
      for (; PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY; state = pa_context_get_state(probe))
        pa_threaded_mainloop_wait(loop);
      if (state == PA_CONTEXT_READY) {
        auto* op = pa_context_get_server_info(
            probe,
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* a = static_cast<Answer*>(data);
              if (info) {
                a->sink = info->default_sink_name ? info->default_sink_name : "";
                a->source = info->default_source_name ? info->default_source_name : "";
                a->done = true;
              }
              pa_threaded_mainloop_signal(a->loop, 0);
            },
            &answer);
        wait(op, probe);
        same = !answer.done || (answer.sink == defaultSink && answer.source == defaultSource);
      }
    }
    pa_context_set_state_callback(probe, nullptr, nullptr);
    pa_context_disconnect(probe);
    pa_context_unref(probe);
    return same;
  }

  // Not under the lock.
  void say(const std::string& line) {
    std::function<void(const std::string&)> to;
    {
      auto held = lock();
      to = log;
    }
    if (to) to(line);
  }

  // The reconnecting thread: waits for the server to go, then connects again until it answers.
  void watch();
  // Opens the streams of running IO procs and units again on the new connection (not under the lock).
  void reopenStreams();

  // An idle null sink sleeps for its longest latency (2 s) before it notices a new low-latency stream, so the
  // first sound through a virtual device would come late. Suspending and resuming it restarts its clock
  // with the new stream's latency; only while nothing else plays on it, so no one hears a gap.
  void wake(const SinkRec* sink) {
    if (!sink || sink->deviceClass != "abstract") return;
    for (const auto& input : sinkInputs)
      if (input.device == sink->index) return;
    for (int suspend : {1, 0})
      if (auto* op = pa_context_suspend_sink_by_name(ctx, sink->name.c_str(), suspend, nullptr, nullptr))
        pa_operation_unref(op);
  }
  // The source a remapped source reads: named by the source itself (PulseAudio) or by its module's
  // arguments (PipeWire); "" for any other source.
  std::string masterOf(const SourceRec& s) const {
    if (!s.master.empty() || s.module == PA_INVALID_INDEX) return s.master;
    for (const auto& m : modules) {
      if (m.index != s.module || m.name != "module-remap-source") continue;
      std::istringstream words(m.argument);
      for (std::string word; words >> word;)
        if (word.starts_with("master=")) return word.substr(7);
    }
    return "";
  }
  // The sink whose sound a source carries: its monitor's, or the one a remapped source reads.
  const SinkRec* sinkBehind(const std::string& source) const {
    auto* s = sourceNamed(source);
    if (!s) return nullptr;
    if (s->monitorOf != PA_INVALID_INDEX) return sinkByIndex(s->monitorOf);
    const auto master = masterOf(*s);
    for (const auto& sink : sinks)
      if (!master.empty() && sink.monitor == master) return &sink;
    return nullptr;
  }

  // Opening and closing an IO proc's streams (with the streams mutex held, not the lock).
  OSStatus startProc(PulseProc& proc, AudioObjectID device);
  void stopProc(PulseProc& proc);

  // Rebuilds devices and processes from the server's lists and tells the listeners what changed.
  void commit();
  void rebuildProcesses();
};

namespace {

// ---- streams ---------------------------------------------------------------------------------------------

// A record stream delivering float frames, interleaved, on the server thread. Made and closed under the lock.
class Capture {
 public:
  using Sink = std::function<void(const float* frames, size_t count)>;

  // `monitorOf`: a sink input whose playback alone is recorded (from its sink's monitor).
  static std::unique_ptr<Capture> open(PulseAudioSystem::Impl& impl, const std::string& source, uint32_t channels,
                                       uint32_t rate, Sink sink, uint32_t monitorOf = PA_INVALID_INDEX,
                                       const char* name = "Ondrel capture", pa_usec_t fragment = kFragment) {
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
    auto* stream = pa_stream_new(impl.ctx, name, &sampleFormat, &map);
    if (!stream) return nullptr;
    std::unique_ptr<Capture> capture(new Capture(stream, channels, std::move(sink)));
    pa_stream_set_read_callback(stream, &Capture::onRead, capture.get());
    if (monitorOf != PA_INVALID_INDEX) pa_stream_set_monitor_stream(stream, monitorOf);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment, &sampleFormat));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) return nullptr;
    if (monitorOf == PA_INVALID_INDEX) impl.wake(impl.sinkBehind(source));
    return capture;
  }
  ~Capture() {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  Capture(pa_stream* stream, uint32_t channels, Sink sink) : stream_(stream), channels_(channels), sink_(std::move(sink)) {}
  static void onRead(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<Capture*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      size_t size = 0;
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      const size_t frames = size / (sizeof(float) * self->channels_);
      if (bytes) {
        self->sink_(static_cast<const float*>(bytes), frames);
      } else {
        // A hole: silence keeps the timing.
        std::vector<float> silence(frames * self->channels_, 0.f);
        self->sink_(silence.data(), frames);
      }
      pa_stream_drop(s);
    }
  }
  pa_stream* stream_;
  uint32_t channels_;
  Sink sink_;
};

// A playback stream fed on the server thread: as the server makes room its write callback asks `fill` for
// 10 ms at a time and writes it at once. A thread of its own cost three wake-ups a block (the server thread
// signalling it, it contending for the lock, the write waking the server thread again) for microseconds of work.
class Playback {
 public:
  using Fill = std::function<void(float* interleaved, UInt32 frames)>;
  // Under the lock.
  static std::unique_ptr<Playback> open(PulseAudioSystem::Impl& impl, const std::string& sink, uint32_t channels,
                                        uint32_t rate, Fill fill) {
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, rate, static_cast<uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
    auto* stream = pa_stream_new(impl.ctx, "Ondrel playback", &sampleFormat, &map);
    if (!stream) return nullptr;
    std::unique_ptr<Playback> playback(new Playback(impl, stream, channels, rate, std::move(fill)));
    pa_stream_set_write_callback(stream, &Playback::onWritable, playback.get());
    pa_stream_set_state_callback(stream, &Playback::onState, playback.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Our own devices' path (the virtual microphone) is timed by the self-test and keeps a 20 ms target in
    // 10 ms requests, which leaves the sink the least latency. An output somebody listens to takes 120 ms in
    // 20 ms requests, of which the server gives the sink 40, what the echo reference records its monitor
    // at: the sink renders every 40 ms, and this stream's requests, each a wake-up of the server thread,
    // come once per render. At the least latency the sink renders every half millisecond, and whatever
    // records its monitor gets a delivery each time; at 20 ms the requests came twice as often.
    const bool own = isOwnDevice(sink);
    const pa_usec_t target = own ? 2 * kFragment : kHeardTarget * kFragment;
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(target, &sampleFormat));
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(own ? kFragment : 2 * kFragment, &sampleFormat));
    // Playback starts with the first block. Without prebuffering a late block would run the server's read
    // index past the data, and whatever is written after it would be dropped: a stall would skip sound.
    // With it the stream waits for the next block after an underrun, as a device's next cycle plays on.
    attr.prebuf = attr.minreq;
    attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(stream, sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      return nullptr;
    impl.wake(impl.sinkNamed(sink));
    return playback;
  }
  // Not under the lock: once it holds the lock no call of `fill` runs, and none comes after.
  ~Playback() {
    auto lock = impl_.lock();
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

 private:
  Playback(PulseAudioSystem::Impl& impl, pa_stream* stream, uint32_t channels, uint32_t rate, Fill fill)
      : impl_(impl),
        stream_(stream),
        frames_(rate / 100),
        block_(static_cast<size_t>(frames_) * channels),
        chunk_(block_ * kWrittenBlocks),
        fill_(std::move(fill)) {}
  static void onWritable(pa_stream*, size_t, void* data) { static_cast<Playback*>(data)->pump(); }
  static void onState(pa_stream*, void* data) { static_cast<Playback*>(data)->pump(); }
  // On the server thread: as many whole blocks as there is room for, filled one by one and written together:
  // each write is a message to the server.
  void pump() {
    const size_t bytes = block_ * sizeof(float);
    while (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      const size_t blocks = std::min(pa_stream_writable_size(stream_) / bytes, kWrittenBlocks);
      if (blocks == 0) return;
      std::fill(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(blocks * block_), 0.f);
      for (size_t i = 0; i < blocks; ++i) fill_(chunk_.data() + i * block_, frames_);
      if (pa_stream_write(stream_, chunk_.data(), blocks * bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    }
  }
  // The target of an output somebody listens to, in blocks of a fragment.
  static constexpr size_t kHeardTarget = 12;
  // Blocks written at once at most: a request is a render of the sink, a start after an underrun the whole
  // target.
  static constexpr size_t kWrittenBlocks = kHeardTarget;
  PulseAudioSystem::Impl& impl_;
  pa_stream* stream_;
  UInt32 frames_;
  size_t block_;  // samples of one block (10 ms)
  std::vector<float> chunk_;
  Fill fill_;
};

// ---- the process tap -------------------------------------------------------------------------------------

// Mixes what other processes play (never this one's), stereo at `rate`, from per-stream monitors of their
// sink inputs; a muting tap moves those streams to a private sink nobody hears and records its monitor.
// Emits 10 ms blocks on the clock, so the output flows also when nothing plays: a thread of its own paces
// them, or, for a muting tap, the private sink's monitor does (it delivers silence too) and the thread only
// stands in while the monitor is held up.
class TapMixer {
 public:
  using Out = std::function<void(std::vector<float> left, std::vector<float> right)>;

  TapMixer(PulseAudioSystem::Impl& impl, std::vector<TapDescription> taps, uint32_t rate, Out out)
      : impl_(impl),
        taps_(std::move(taps)),
        rate_(rate),
        out_(std::move(out)),
        mix_(rate / 100, static_cast<size_t>(rate) * (kTapFragment + 10'000) / 1'000'000, rate * kHeldSeconds) {
    for (const auto& t : taps_) mute_ |= t.muteBehavior != 0;
  }
  ~TapMixer() { stop(); }

  // Not under the lock.
  bool start() {
    {
      auto lock = impl_.lock();
      connection_ = impl_.connection;
      if (mute_) {
        if (!impl_.sinkNamed(kTapSink)) {
          PulseAudioSystem::Impl::Outcome outcome{&impl_};
          const std::string args = std::string("sink_name=") + kTapSink + " rate=" + std::to_string(rate_) +
                                   " channels=2 sink_properties=device.description=Ondrel-Tap";
          if (!impl_.succeeded(pa_context_load_module(impl_.ctx, "module-null-sink", args.c_str(),
                                                      &PulseAudioSystem::Impl::onIndex, &outcome),
                               outcome))
            return false;
          module_ = outcome.index;
          impl_.refresh(PulseAudioSystem::Impl::kSinks);
        }
        if (auto* sink = impl_.sinkNamed(kTapSink)) {
          mixedMonitor_ = Capture::open(
              impl_, sink->monitor, 2, rate_,
              [this](const float* frames, size_t count) {
                mix_.write(kMixedLeg, frames, count);
                emitDue();
              },
              PA_INVALID_INDEX, "Ondrel tap", kTapFragment);
        }
      }
      impl_.mixers.insert(this);
      sync();
    }
    {
      std::lock_guard guard(emitting_);
      next_ = std::chrono::steady_clock::now() + kStep;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Not under the lock.
  void stop() {
    {
      std::lock_guard guard(emitting_);
      running_ = false;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    auto lock = impl_.lock();
    impl_.mixers.erase(this);
    legs_.clear();
    mixedMonitor_.reset();
    // Indices of a server that restarted name other streams and modules now: nothing of them is touched.
    if (impl_.connection != connection_) {
      moved_.clear();
      module_ = PA_INVALID_INDEX;
    }
    // Streams go back where they played, or to the default output when that sink went away.
    for (const auto& [input, sink] : moved_) {
      const std::string target = impl_.sinkNamed(sink) ? sink : impl_.defaultSink;
      if (auto* op = pa_context_move_sink_input_by_name(impl_.ctx, input, target.c_str(), nullptr, nullptr))
        pa_operation_unref(op);
    }
    moved_.clear();
    if (module_ != PA_INVALID_INDEX) {
      PulseAudioSystem::Impl::Outcome outcome{&impl_};
      impl_.succeeded(pa_context_unload_module(impl_.ctx, module_, &PulseAudioSystem::Impl::onSuccess, &outcome), outcome);
      module_ = PA_INVALID_INDEX;
    }
  }

  // Joins the streams that play now and drops those that ended. Under the lock (also on the server thread).
  void sync() {
    std::set<int32_t> excluded;
    for (const auto& t : taps_)
      for (auto object : t.excludedProcesses)
        if (auto it = impl_.processes.find(object); it != impl_.processes.end()) excluded.insert(it->second.pid);
    excluded.insert(static_cast<int32_t>(getpid()));
    std::set<uint32_t> wanted;
    for (const auto& input : impl_.sinkInputs) {
      const auto who = impl_.identity(input);
      if (excluded.count(who.pid)) continue;
      auto* sink = impl_.sinkByIndex(input.device);
      if (!sink) continue;
      if (mute_) {
        if (sink->name == kTapSink) continue;
        if (isOwnDevice(sink->name)) continue;
        moved_.emplace(input.index, sink->name);
        if (auto* op = pa_context_move_sink_input_by_name(impl_.ctx, input.index, kTapSink, nullptr, nullptr))
          pa_operation_unref(op);
        continue;
      }
      if (isOwnDevice(sink->name)) continue;
      wanted.insert(input.index);
      // A stream moved to another sink is tapped there: its monitor belongs to the sink it plays on.
      if (auto it = legs_.find(input.index); it != legs_.end() && it->second.sink == input.device) continue;
      auto capture =
          Capture::open(impl_, sink->monitor, 2, rate_, ringWriter(input.index), input.index, "Ondrel tap", kTapFragment);
      if (capture) legs_[input.index] = Leg{input.device, std::move(capture)};
    }
    for (auto it = legs_.begin(); it != legs_.end();)
      it = wanted.count(it->first) ? std::next(it) : legs_.erase(it);
    std::erase_if(moved_, [&](const auto& entry) {
      return std::none_of(impl_.sinkInputs.begin(), impl_.sinkInputs.end(),
                          [&](const StreamRec& s) { return s.index == entry.first; });
    });
    mix_.keepOnly([&](uint32_t leg) { return leg == kMixedLeg || legs_.count(leg); });
  }

 private:
  static constexpr uint32_t kMixedLeg = PA_INVALID_INDEX;
  // What a leg keeps while the mixer thread is held up (a loaded machine): the mixer catches up on it.
  static constexpr uint32_t kHeldSeconds = 5;

  Capture::Sink ringWriter(uint32_t leg) {
    return [this, leg](const float* frames, size_t count) { mix_.write(leg, frames, count); };
  }

  // Emits one block per 10 ms of the clock, mixed from what the legs hold, so the sound of a stall is delayed,
  // never lost. Without a muting tap's monitor to pace it, the thread wakes once every two blocks and emits
  // both: the legs' fragments come several blocks apart, and a wake-up at every block (or at every fragment,
  // signalled from the server thread) cost more than the mixing. With one, the monitor's fragments emit the
  // blocks due on the server thread, which is awake for them anyway, and the thread looks in only now and
  // then: 50 wake-ups a second of a thread of its own cost more than what it mixed.
  void run() {
    if (mute_ && mixedMonitor_) {
      std::unique_lock guard(emitting_);
      while (running_) {
        stopped_.wait_for(guard, kStandIn, [&] { return !running_.load(); });
        if (!running_) break;
        guard.unlock();
        {
          // The order the server thread takes them in: its lock, then the emission's.
          auto lock = impl_.lock();
          emitDue();
        }
        guard.lock();
      }
      return;
    }
    for (;;) {
      std::chrono::steady_clock::time_point wake;
      {
        std::lock_guard guard(emitting_);
        if (!running_) return;
        wake = next_ + kStep;
      }
      std::this_thread::sleep_until(wake);
      emitDue();
    }
  }

  // The blocks due by the clock: on the tap's thread, or for a muting tap on the server thread too.
  void emitDue() {
    std::lock_guard guard(emitting_);
    const auto now = std::chrono::steady_clock::now();
    if (!running_ || next_ > now) return;
    while (next_ <= now && running_) {
      mix_.mix(left_, right_);
      out_(left_, right_);
      next_ += kStep;
    }
    mix_.trimBacklog();
  }

  static constexpr std::chrono::milliseconds kStep{10};
  // How long a muting tap's monitor may stay silent before the thread emits the blocks due in its place.
  static constexpr std::chrono::milliseconds kStandIn{100};

  PulseAudioSystem::Impl& impl_;
  std::vector<TapDescription> taps_;
  uint32_t rate_;
  Out out_;
  bool mute_ = false;
  uint64_t connection_ = 0;  // the connection the module and the moves were made on
  uint32_t module_ = PA_INVALID_INDEX;
  struct Leg {
    uint32_t sink = PA_INVALID_INDEX;
    std::unique_ptr<Capture> capture;
  };
  std::map<uint32_t, Leg> legs_;  // by sink input, under the lock
  std::unique_ptr<Capture> mixedMonitor_;
  std::map<uint32_t, std::string> moved_;  // sink input -> the sink it played on
  TapMix mix_;
  std::atomic<bool> running_{false};
  // The emission: the next block's time and the blocks' room, by whichever thread emits.
  std::mutex emitting_;
  std::condition_variable stopped_;
  std::chrono::steady_clock::time_point next_;
  std::vector<float> left_, right_;
  std::thread thread_;
};

// What a running device delivers: per-channel blocks of input (a source, or an aggregate's taps).
class InputFeed {
 public:
  using Out = std::function<void(std::vector<std::vector<float>> channels)>;
  // Not under the lock. Null when the device has no input or the streams cannot be opened.
  static std::unique_ptr<InputFeed> open(PulseAudioSystem::Impl& impl, AudioObjectID device, uint32_t rate,
                                         std::optional<uint32_t> channels, Out out, pa_usec_t fragment = kFragment) {
    std::unique_ptr<InputFeed> feed(new InputFeed());
    std::vector<TapDescription> taps;
    {
      auto lock = impl.lock();
      auto* d = impl.device(device);
      if (!d || d->inChannels == 0) return nullptr;
      if (!d->aggregate) {
        const uint32_t n = channels.value_or(d->inChannels);
        feed->capture_ = Capture::open(impl, d->source, n, rate, [out, n](const float* frames, size_t count) {
          std::vector<std::vector<float>> split(n, std::vector<float>(count));
          for (size_t i = 0; i < count; ++i)
            for (uint32_t c = 0; c < n; ++c) split[c][i] = frames[i * n + c];
          out(std::move(split));
        }, PA_INVALID_INDEX, "Ondrel capture", fragment);
        return feed->capture_ ? std::move(feed) : nullptr;
      }
      for (const auto& uuid : d->tapUUIDs)
        for (const auto& [id, t] : impl.taps)
          if (t.uuid == uuid) taps.push_back(t);
    }
    feed->mixer_ = std::make_unique<TapMixer>(impl, std::move(taps), rate, [out](std::vector<float> l, std::vector<float> r) {
      out({std::move(l), std::move(r)});
    });
    if (!feed->mixer_->start()) return nullptr;
    return feed;
  }
  // Not under the lock.
  void close(PulseAudioSystem::Impl& impl) {
    if (mixer_) mixer_->stop();
    auto lock = impl.lock();
    capture_.reset();
  }

 private:
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<TapMixer> mixer_;
};

// ---- units -----------------------------------------------------------------------------------------------

class PulseUnit : public answers::InputUnit {
 public:
  PulseUnit(std::shared_ptr<PulseAudioSystem::Impl> impl, UInt32 subtype)
      : InputUnit(subtype), impl_(std::move(impl)) {
    auto lock = impl_->lock();
    impl_->units.insert(this);
  }
  ~PulseUnit() override {
    std::lock_guard streams(impl_->streamsMutex);
    stop();
    auto lock = impl_->lock();
    impl_->units.erase(this);
  }

  OSStatus initialize() override {
    if (source() == 0) return kAudioUnitErr_NoConnection;
    initialized_ = true;
    return 0;
  }
  OSStatus uninitialize() override {
    initialized_ = false;
    return 0;
  }

  OSStatus start() override {
    std::lock_guard streams(impl_->streamsMutex);
    if (!initialized_) return kAudioUnitErr_Uninitialized;
    if (running_) return 0;
    const auto rate = static_cast<uint32_t>(clientRate());
    std::weak_ptr<bool> alive = alive_;
    // Blocks are delivered where they arrive, as a device's I/O thread delivers them: a tap's on its mixer's
    // thread, a source's on the server thread (its streams close under the lock, so none comes after stop()).
    // A queue in between woke a thread for every fragment the server sent, for the canceller's fraction of a
    // millisecond and consumers that only hand the buffer on.
    auto post = [this, alive](std::vector<std::vector<float>> channels, std::vector<float> far) {
      if (auto live = alive.lock(); live && *live) deliver(std::move(channels), std::move(far));
    };
    *alive_ = true;
    if (subtype() == kAudioUnitSubType_VoiceProcessingIO && rate == 16000) {
      canceller_ = std::make_unique<EchoCanceller>(16000);
      far_ = std::make_shared<FarEnd>();
      std::string monitor;
      {
        auto lock = impl_->lock();
        if (auto* out = impl_->device(device()); out && !out->sink.empty())
          if (auto* sink = impl_->sinkNamed(out->sink)) monitor = sink->monitor;
        if (!monitor.empty())
          farCapture_ = Capture::open(*impl_, monitor, 1, rate, [far = far_](const float* frames, size_t count) {
            std::lock_guard guard(far->mutex);
            far->samples.insert(far->samples.end(), frames, frames + count);
            if (far->samples.size() > 16000) far->samples.erase(far->samples.begin(), far->samples.end() - 8000);
          }, PA_INVALID_INDEX, "Ondrel echo reference", kUnitFragment);
      }
      feed_ = InputFeed::open(*impl_, source(), rate, 1u, [post, far = far_](std::vector<std::vector<float>> channels) {
        std::vector<float> reference;
        {
          std::lock_guard guard(far->mutex);
          const size_t n = std::min(far->samples.size(), channels[0].size());
          reference.assign(far->samples.begin(), far->samples.begin() + static_cast<std::ptrdiff_t>(n));
          far->samples.erase(far->samples.begin(), far->samples.begin() + static_cast<std::ptrdiff_t>(n));
        }
        reference.resize(channels[0].size(), 0.f);
        post(std::move(channels), std::move(reference));
      }, kUnitFragment);
    } else {
      feed_ = InputFeed::open(*impl_, source(), rate, std::nullopt,
                              [post](std::vector<std::vector<float>> channels) { post(std::move(channels), {}); },
                              kUnitFragment);
    }
    if (!feed_) {
      stop();
      return kAudioHardwareNotRunningError;
    }
    running_ = true;
    return 0;
  }

  OSStatus stop() override {
    std::lock_guard streams(impl_->streamsMutex);
    if (feed_) feed_->close(*impl_);
    feed_.reset();
    {
      auto lock = impl_->lock();
      farCapture_.reset();
    }
    *alive_ = false;
    running_ = false;
    return 0;
  }

  void setConfigurationChangeHandler(Dispatch dispatch, std::function<void()> handler) override {
    auto lock = impl_->lock();
    configurationDispatch_ = dispatch;
    configurationHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
  }

  // A running unit's streams on a new connection (with the streams mutex held, not the lock).
  bool reopen() {
    if (!running_) return false;
    stop();
    return start() == 0;
  }

  // Under the lock: posts the configuration handler when a device of this unit went away.
  void devicesChanged() {
    if (!configurationHandler_) return;
    const bool gone = (device() != 0 && !impl_->device(device())) || (inputDevice() != 0 && !impl_->device(inputDevice()));
    if (!gone || reported_) return;
    reported_ = true;
    std::weak_ptr<std::function<void()>> weak = configurationHandler_;
    answers::post(configurationDispatch_, [weak] {
      if (auto fn = weak.lock()) (*fn)();
    });
  }

 private:
  struct FarEnd {
    std::mutex mutex;
    std::deque<float> samples;
  };

  // On the server thread or the tap's mixer thread.
  void deliver(std::vector<std::vector<float>> input, std::vector<float> far) {
    if (!hasInputCallback() || input.empty()) return;
    if (canceller_) {
      input.resize(1);
      input[0] = canceller_->process(input[0], far);
    }
    const uint64_t at = sampleTime_;
    sampleTime_ += input[0].size();
    handOver(std::move(input), at);
  }

 protected:
  bool hasDevice(AudioObjectID device) override {
    auto lock = impl_->lock();
    return impl_->device(device) != nullptr;
  }
  std::pair<Float64, UInt32> sourceFormat() override {
    auto lock = impl_->lock();
    auto* d = impl_->device(source());
    return d ? std::pair<Float64, UInt32>{d->rate, d->inChannels} : std::pair<Float64, UInt32>{0, 0};
  }

 private:
  std::shared_ptr<PulseAudioSystem::Impl> impl_;
  bool initialized_ = false, running_ = false, reported_ = false;
  std::unique_ptr<InputFeed> feed_;
  std::unique_ptr<Capture> farCapture_;
  std::shared_ptr<FarEnd> far_;
  std::unique_ptr<EchoCanceller> canceller_;
  uint64_t sampleTime_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  Dispatch configurationDispatch_;
  std::shared_ptr<std::function<void()>> configurationHandler_;
};

// ---- the virtual microphone and speaker ---------------------------------------------------------------

class VirtualDevices : public VirtualDeviceHost {
 public:
  explicit VirtualDevices(PulseAudioSystem::Impl& impl) : impl_(impl) {}

  std::filesystem::path persistenceFile() override {
    return PulseVirtualDevices::persistenceFile(server(), PulseVirtualDevices::configHome());
  }

  std::optional<std::string> installedVersion() override {
    auto text = read(persistenceFile());
    return text ? PulseVirtualDevices::recordedVersion(*text) : std::nullopt;
  }

  bool install(const std::string& version, std::string* error) override {
    if (!load(error)) return false;
    const auto file = persistenceFile();
    return write(file, PulseVirtualDevices::persistenceText(server(), read(file), version), error);
  }

  bool reload(std::string* error) override { return load(error); }

  bool uninstall(std::string* error) override {
    {
      auto lock = impl_.lock();
      // The server answers an unload before the module is gone, and a device may have come after the lists
      // were last read: they are read again until none of the devices is left (a few rounds at the most).
      for (int round = 0; round < 5; ++round) {
        // Sources first: each remapped source reads its sink's monitor.
        std::vector<uint32_t> modules;
        for (const auto& s : impl_.sources)
          if (s.monitorOf == PA_INVALID_INDEX && s.name.starts_with(PulseVirtualDevices::kSinkPrefix) && s.module != PA_INVALID_INDEX)
            modules.push_back(s.module);
        for (const auto& s : impl_.sinks)
          if (s.name.starts_with(PulseVirtualDevices::kSinkPrefix) && s.module != PA_INVALID_INDEX) modules.push_back(s.module);
        if (modules.empty()) break;
        for (auto module : modules) {
          PulseAudioSystem::Impl::Outcome outcome{&impl_};
          impl_.succeeded(pa_context_unload_module(impl_.ctx, module, &PulseAudioSystem::Impl::onSuccess, &outcome), outcome);
        }
        impl_.refresh();
      }
    }
    const auto file = persistenceFile();
    auto text = read(file);
    if (!text) return true;
    if (auto rest = PulseVirtualDevices::withoutBlock(*text)) return write(file, *rest, error);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec && error) *error = ec.message();
    return !ec;
  }

 private:
  PulseVirtualDevices::Server server() {
    auto lock = impl_.lock();
    return PulseVirtualDevices::serverKind(impl_.serverName);
  }

  bool load(std::string* error) {
    auto lock = impl_.lock();
    for (const auto& load : PulseVirtualDevices::moduleLoads()) {
      const bool sink = load.module == "module-null-sink";
      const auto& args = load.arguments;
      const auto from = args.find('=') + 1;
      const auto name = args.substr(from, args.find(' ') - from);
      if (sink ? impl_.sinkNamed(name) != nullptr : impl_.sourceNamed(name) != nullptr) continue;
      PulseAudioSystem::Impl::Outcome outcome{&impl_};
      if (!impl_.succeeded(pa_context_load_module(impl_.ctx, load.module.c_str(), args.c_str(),
                                                  &PulseAudioSystem::Impl::onIndex, &outcome),
                           outcome)) {
        if (error) *error = load.module + " did not load: " + pa_strerror(pa_context_errno(impl_.ctx));
        return false;
      }
      // Read until the device and its module are listed (PipeWire answers the load before it lists either,
      // a few rounds at the most): a later load would otherwise make the device twice, and a remapped
      // source is its sink's input only with its module's arguments.
      for (int round = 0; round < 100; ++round) {
        impl_.refresh(PulseAudioSystem::Impl::kSinks | PulseAudioSystem::Impl::kSources);
        const bool listed = sink ? impl_.sinkNamed(name) != nullptr : impl_.sourceNamed(name) != nullptr;
        if (listed && std::any_of(impl_.modules.begin(), impl_.modules.end(),
                                  [&](const auto& m) { return m.index == outcome.index; }))
          break;
      }
    }
    impl_.refresh();
    return true;
  }

  static std::optional<std::string> read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Whole or not at all: a half-written default.pa would break the user's sound at the next login.
  static bool write(const std::filesystem::path& file, const std::string& text, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const auto temporary = file.string() + ".ondrel-new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) {
        if (error) *error = "cannot write " + temporary;
        return false;
      }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec && error) *error = ec.message();
    return !ec;
  }

  PulseAudioSystem::Impl& impl_;
};

}  // namespace

// ---- the model -------------------------------------------------------------------------------------------

void PulseAudioSystem::Impl::commit() {
  const auto before = order;
  std::map<AudioObjectID, Float64> rates;
  for (const auto& [id, d] : devices) rates[id] = d.rate;

  std::map<AudioObjectID, PulseDevice> next;
  for (auto& [id, d] : devices)
    if (d.aggregate) next[id] = d;
  std::map<std::string, AudioObjectID> sinkDevice;  // monitor name -> device
  for (const auto& s : sinks) {
    PulseDevice d;
    d.uid = s.name;
    d.id = idFor("device:" + s.name);
    d.name = s.description;
    d.sink = s.name;
    d.outChannels = s.channels;
    d.rate = s.rate;
    d.transport = transportOf(s.deviceClass, s.bus, s.formFactor, s.api);
    d.outStream = idFor("output:" + s.name);
    sinkDevice[s.monitor] = d.id;
    next[d.id] = std::move(d);
  }
  for (const auto& s : sources) {
    if (s.monitorOf != PA_INVALID_INDEX) continue;
    // A source remapping a sink's monitor under the sink's own description is that sink's input: a loopback
    // device, as a driver's is.
    if (auto it = sinkDevice.find(masterOf(s));
        it != sinkDevice.end() && next[it->second].source.empty() && next[it->second].name == s.description) {
      auto& d = next[it->second];
      d.source = s.name;
      d.inChannels = s.channels;
      d.inStream = idFor("input:" + s.name);
      continue;
    }
    PulseDevice d;
    d.uid = s.name;
    d.id = idFor("device:" + s.name);
    d.name = s.description;
    d.source = s.name;
    d.inChannels = s.channels;
    d.rate = s.rate;
    d.transport = transportOf(s.deviceClass, s.bus, s.formFactor, s.api);
    d.inStream = idFor("input:" + s.name);
    next[d.id] = std::move(d);
  }
  devices = std::move(next);
  order.clear();
  for (const auto& [id, d] : devices) order.push_back(id);
  if (order != before) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  for (const auto& [id, d] : devices)
    if (auto it = rates.find(id); it != rates.end() && it->second != d.rate) notify(id, kAudioDevicePropertyNominalSampleRate);

  AudioObjectID input = 0, output = 0;
  for (const auto& [id, d] : devices) {
    if (d.aggregate) continue;
    if (!defaultSource.empty() && d.source == defaultSource) input = id;
    if (!defaultSink.empty() && d.sink == defaultSink) output = id;
  }
  if (input != defaultInputID) {
    defaultInputID = input;
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  if (output != defaultOutputID) {
    defaultOutputID = output;
    notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  rebuildProcesses();
  for (auto* unit : units) unit->devicesChanged();
  for (auto* mixer : mixers) mixer->sync();
}

void PulseAudioSystem::Impl::rebuildProcesses() {
  std::map<int32_t, PulseProcess> byPid;
  const auto own = static_cast<int32_t>(getpid());
  auto touch = [&](const Identity& who) -> PulseProcess* {
    if (who.pid <= 0) return nullptr;
    auto& p = byPid[who.pid];
    if (p.pid == 0) {
      p.pid = who.pid;
      p.id = idFor("process:" + std::to_string(who.pid));
      p.bundleID = who.pid == own ? "app.ondrel.desktop" : bundleIDForLinuxProcess(who.binary, who.name, who.appID);
      if (p.bundleID.empty()) p.bundleID = !who.appID.empty() ? who.appID : !who.binary.empty() ? who.binary : who.name;
      p.name = who.name.empty() ? who.binary : who.name;
    }
    return &p;
  };
  touch({own, "ondrel", appName, ""});
  for (const auto& c : clients) touch(c.identity);
  for (const auto& s : sinkInputs)
    if (auto* p = touch(identity(s))) p->runningOutput = true;
  for (const auto& s : sourceOutputs) {
    auto* p = touch(identity(s));
    auto* source = sourceByIndex(s.device);
    if (!p || !source || source->monitorOf != PA_INVALID_INDEX) continue;
    p->runningInput = true;
    if (auto device = deviceOfSource(source->name);
        device && std::find(p->inputDevices.begin(), p->inputDevices.end(), device) == p->inputDevices.end())
      p->inputDevices.push_back(device);
  }
  processes.clear();
  for (auto& [pid, p] : byPid) {
    std::sort(p.inputDevices.begin(), p.inputDevices.end());
    processes[p.id] = std::move(p);
  }
}

// ---- the system ----------------------------------------------------------------------------------------

std::shared_ptr<PulseAudioSystem> PulseAudioSystem::connect(const std::string& appName, std::string* error) {
  auto impl = std::make_shared<Impl>();
  impl->appName = appName;
  impl->loop = pa_threaded_mainloop_new();
  if (!impl->loop) {
    if (error) *error = "no main loop";
    return nullptr;
  }
  {
    auto lock = impl->lock();
    if (pa_threaded_mainloop_start(impl->loop) < 0) {
      if (error) *error = "main loop did not start";
      return nullptr;
    }
    if (!impl->open(error)) return nullptr;
    // A muting tap of an earlier run that ended without cleaning up: its sink goes, its streams return.
    if (auto* stale = impl->sinkNamed(kTapSink); stale && stale->module != PA_INVALID_INDEX) {
      Impl::Outcome unloaded{impl.get()};
      impl->succeeded(pa_context_unload_module(impl->ctx, stale->module, &Impl::onSuccess, &unloaded), unloaded);
      impl->refresh(Impl::kSinks | Impl::kSinkInputs);
    }
  }
  impl->virtualDevices = std::make_unique<VirtualDevices>(*impl);
  impl->reconnector = std::thread([raw = impl.get()] { raw->watch(); });
  return std::shared_ptr<PulseAudioSystem>(new PulseAudioSystem(std::move(impl)));
}

PulseAudioSystem::PulseAudioSystem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PulseAudioSystem::~PulseAudioSystem() {
  std::vector<IOProcID> running;
  {
    std::lock_guard guard(impl_->procMutex);
    for (const auto& [id, p] : impl_->procs) running.push_back(id);
  }
  for (auto id : running) deviceStop(0, id);
  impl_->virtualDevices.reset();
}

std::vector<std::pair<std::string, std::string>> PulseAudioSystem::clientApplications() {
  auto lock = impl_->lock();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, p] : impl_->processes)
    if (!p.bundleID.empty()) out.emplace_back(p.bundleID, p.name.empty() ? p.bundleID : p.name);
  return out;
}

std::string PulseAudioSystem::serverDescription() {
  auto lock = impl_->lock();
  return impl_->serverName + " " + impl_->serverVersion;
}

bool PulseAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  UInt32 size = 0;
  return getPropertyDataSize(object, address, 0, nullptr, &size) == 0;
}

OSStatus PulseAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
  return answers::sizeByReading(*this, object, address, qualifierSize, qualifier, outSize);
}

OSStatus PulseAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* data) {
  auto lock = impl_->lock();
  auto& s = *impl_;
  if (object == kAudioObjectSystemObject) {
    std::vector<std::pair<AudioObjectID, int32_t>> processes;
    for (const auto& [id, p] : s.processes) processes.emplace_back(id, p.pid);
    return answers::systemProperty({s.order, s.defaultInputID, s.defaultOutputID, processes}, address, qualifierSize,
                                   qualifier, ioSize, data);
  }
  if (auto it = s.processes.find(object); it != s.processes.end()) {
    const auto& p = it->second;
    return answers::processProperty({p.pid, p.bundleID, p.runningInput, p.runningOutput, p.inputDevices}, address, ioSize, data);
  }
  auto* d = s.device(object);
  if (!d) return kAudioHardwareBadObjectError;
  return answers::deviceProperty({d->name, d->uid, d->transport, d->rate, d->inChannels, d->outChannels, d->inStream, d->outStream},
                                 address, ioSize, data);
}

OSStatus PulseAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32,
                                           const void*, UInt32 size, const void* data) {
  const UInt32 selector = address.mSelector;
  if (selector == kAudioDevicePropertyIOProcStreamUsage) {
    if (size < sizeof(AudioHardwareIOProcStreamUsage) || !data) return kAudioHardwareBadPropertySizeError;
    AudioHardwareIOProcStreamUsage usage{};
    std::memcpy(&usage, data, sizeof usage);
    auto p = impl_->proc(static_cast<IOProcID>(reinterpret_cast<uintptr_t>(usage.mIOProc)));
    if (!p || p->device != object) return kAudioHardwareBadObjectError;
    const bool on = usage.mNumberStreams == 0 || usage.mStreamIsOn[0] != 0;
    (address.mScope == kAudioObjectPropertyScopeInput ? p->inputOn : p->outputOn) = on;
    return 0;
  }
  if (object != kAudioObjectSystemObject ||
      (selector != kAudioHardwarePropertyDefaultInputDevice && selector != kAudioHardwarePropertyDefaultOutputDevice))
    return kAudioHardwareUnknownPropertyError;
  if (size < 4 || !data) return kAudioHardwareBadPropertySizeError;
  AudioObjectID id = 0;
  std::memcpy(&id, data, 4);
  auto lock = impl_->lock();
  auto& s = *impl_;
  auto* d = s.device(id);
  const bool input = selector == kAudioHardwarePropertyDefaultInputDevice;
  if (!d || d->aggregate || (input ? d->source : d->sink).empty()) return kAudioHardwareIllegalOperationError;
  Impl::Outcome outcome{&s};
  const std::string name = input ? d->source : d->sink;
  auto* op = input ? pa_context_set_default_source(s.ctx, name.c_str(), &Impl::onSuccess, &outcome)
                   : pa_context_set_default_sink(s.ctx, name.c_str(), &Impl::onSuccess, &outcome);
  if (!s.succeeded(op, outcome)) return kAudioHardwareIllegalOperationError;
  s.refresh(Impl::kServer);
  return 0;
}

OSStatus PulseAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               Dispatch dispatch, PropertyListener listener, ListenerID* outID) {
  auto lock = impl_->lock();
  if (object != kAudioObjectSystemObject && !impl_->device(object)) return kAudioHardwareBadObjectError;
  Listener l;
  l.id = impl_->nextListener++;
  l.object = object;
  l.address = address;
  l.dispatch = dispatch;
  l.fn = std::make_shared<PropertyListener>(std::move(listener));
  impl_->listeners.push_back(l);
  if (outID) *outID = l.id;
  return 0;
}

OSStatus PulseAudioSystem::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress&, ListenerID id) {
  auto lock = impl_->lock();
  const auto before = impl_->listeners.size();
  std::erase_if(impl_->listeners, [&](const Listener& l) { return l.id == id && l.object == object; });
  return impl_->listeners.size() < before ? 0 : kAudioHardwareIllegalOperationError;
}

OSStatus PulseAudioSystem::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  auto lock = impl_->lock();
  const auto id = impl_->newID();
  impl_->taps[id] = description;
  if (outTap) *outTap = id;
  return 0;
}

OSStatus PulseAudioSystem::destroyProcessTap(AudioObjectID tap) {
  auto lock = impl_->lock();
  return impl_->taps.erase(tap) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID* outDevice) {
  if (!description.is_object() || !description.contains("uid") || !description["uid"].is_string())
    return kAudioHardwareIllegalOperationError;
  auto lock = impl_->lock();
  auto& s = *impl_;
  PulseDevice d;
  d.aggregate = true;
  d.description = description;
  d.uid = description["uid"].get<std::string>();
  d.name = description.value("name", std::string());
  d.transport = kAudioDeviceTransportTypeAggregate;
  auto* main = s.deviceByUID(description.value("master", std::string()));
  if (!main) return kAudioHardwareBadObjectError;
  d.inChannels = main->inChannels;
  d.outChannels = main->outChannels;
  d.rate = main->rate;
  if (description.contains("taps") && description["taps"].is_array())
    for (const auto& tap : description["taps"])
      if (tap.is_object() && tap.contains("uid") && tap["uid"].is_string()) {
        d.tapUUIDs.push_back(tap["uid"].get<std::string>());
        d.inChannels += 2;
      }
  d.id = s.newID();
  if (d.inChannels) d.inStream = s.newID();
  if (d.outChannels) d.outStream = s.newID();
  const auto id = d.id;
  s.devices[id] = std::move(d);
  s.order.push_back(id);
  s.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (outDevice) *outDevice = id;
  return 0;
}

OSStatus PulseAudioSystem::destroyAggregateDevice(AudioObjectID device) {
  auto lock = impl_->lock();
  auto* d = impl_->device(device);
  if (!d || !d->aggregate) return kAudioHardwareBadObjectError;
  impl_->devices.erase(device);
  std::erase(impl_->order, device);
  impl_->notify(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  return 0;
}

// ---- IO procs ------------------------------------------------------------------------------------------

OSStatus PulseAudioSystem::createIOProc(AudioObjectID device, Dispatch dispatch, IOBlock block, IOProcID* outProc) {
  {
    auto lock = impl_->lock();
    if (!impl_->device(device)) return kAudioHardwareBadObjectError;
  }
  std::lock_guard guard(impl_->procMutex);
  auto p = std::make_shared<PulseProc>();
  p->id = impl_->nextProc++;
  p->device = device;
  p->dispatch = dispatch;
  p->block = std::make_shared<IOBlock>(std::move(block));
  impl_->procs[p->id] = p;
  if (outProc) *outProc = p->id;
  return 0;
}

OSStatus PulseAudioSystem::destroyIOProc(AudioObjectID device, IOProcID proc) {
  std::lock_guard streams(impl_->streamsMutex);
  deviceStop(device, proc);
  std::lock_guard guard(impl_->procMutex);
  return impl_->procs.erase(proc) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioSystem::deviceStart(AudioObjectID device, IOProcID id) {
  std::lock_guard streams(impl_->streamsMutex);
  auto p = impl_->proc(id);
  if (!p) return kAudioHardwareBadObjectError;
  return impl_->startProc(*p, device);
}

OSStatus PulseAudioSystem::Impl::startProc(PulseProc& proc, AudioObjectID deviceID) {
  auto* p = &proc;
  if (p->feed || p->playback) return 0;
  UInt32 inChannels = 0, outChannels = 0;
  Float64 rate = 48000;
  std::string sink;
  {
    auto held = lock();
    auto* d = device(deviceID);
    if (!d) return kAudioHardwareBadObjectError;
    inChannels = d->inChannels;
    outChannels = d->outChannels;
    rate = d->rate;
    sink = d->sink;
  }
  p->live = std::make_shared<std::atomic<bool>>(true);
  auto block = p->block;
  auto live = p->live;
  if (inChannels > 0 && p->inputOn) {
    auto sampleTime = std::make_shared<uint64_t>(0);
    const auto dispatch = p->dispatch;
    p->feed = InputFeed::open(*this, deviceID, static_cast<uint32_t>(rate), std::nullopt,
                              [block, live, dispatch, sampleTime](std::vector<std::vector<float>> channels) {
                                const auto n = static_cast<UInt32>(channels.size());
                                const size_t frames = channels.empty() ? 0 : channels[0].size();
                                std::vector<float> interleaved(frames * n);
                                for (size_t i = 0; i < frames; ++i)
                                  for (UInt32 c = 0; c < n; ++c) interleaved[i * n + c] = channels[c][i];
                                const uint64_t time = *sampleTime;
                                *sampleTime += frames;
                                answers::post(dispatch, [block, live, n, time, interleaved = std::move(interleaved)]() mutable {
                                  if (!*live) return;
                                  AudioBufferList list{1, {{n, static_cast<UInt32>(interleaved.size() * 4), interleaved.data()}}};
                                  AudioTimeStamp now{}, inTime{};
                                  now.mSampleTime = inTime.mSampleTime = static_cast<Float64>(time);
                                  (*block)(&now, &list, &inTime, nullptr, nullptr);
                                });
                              });
    if (!p->feed) return kAudioHardwareNotRunningError;
  }
  // A device with both sides (a loopback pair) calls the proc for each, as a duplex device does.
  if (outChannels > 0 && !sink.empty() && p->outputOn) {
    auto sampleTime = std::make_shared<uint64_t>(0);
    {
      auto held = lock();
      p->playback = Playback::open(*this, sink, outChannels, static_cast<uint32_t>(rate),
                                   [block, live, outChannels, sampleTime](float* out, UInt32 frames) {
                                     if (!*live) return;
                                     AudioBufferList list{1, {{outChannels, frames * outChannels * 4, out}}};
                                     AudioTimeStamp now{}, outTime{};
                                     now.mSampleTime = outTime.mSampleTime = static_cast<Float64>(*sampleTime);
                                     *sampleTime += frames;
                                     (*block)(&now, nullptr, nullptr, &list, &outTime);
                                   });
    }
    if (!p->playback) {
      stopProc(*p);
      return kAudioHardwareNotRunningError;
    }
  }
  return 0;
}

OSStatus PulseAudioSystem::deviceStop(AudioObjectID, IOProcID id) {
  std::lock_guard streams(impl_->streamsMutex);
  auto p = impl_->proc(id);
  if (!p) return kAudioHardwareBadObjectError;
  impl_->stopProc(*p);
  return 0;
}

void PulseAudioSystem::Impl::stopProc(PulseProc& p) {
  if (p.feed) p.feed->close(*this);
  p.feed.reset();
  p.playback.reset();
  if (p.live) *p.live = false;
  if (p.dispatch.queue) p.dispatch.queue->drain();
}

// ---- a server that went away -----------------------------------------------------------------------------

void PulseAudioSystem::Impl::watch() {
  using namespace std::chrono_literals;
  while (true) {
    {
      std::unique_lock guard(lostMutex);
      lostSignal.wait(guard, [&] { return lost || closing; });
      if (closing) return;
    }
    say("audio: sound server lost, connecting again");
    while (true) {
      {
        std::unique_lock guard(lostMutex);
        if (lostSignal.wait_for(guard, 250ms, [&] { return closing; })) return;
        lost = false;
      }
      auto held = lock();
      reconnecting = true;
      if (open(nullptr)) break;
    }
    // The server forgot what was loaded into it: the virtual devices come back when they are installed.
    bool remade = false;
    {
      bool missing = true;
      {
        auto held = lock();
        for (const auto& sink : sinks)
          if (sink.name.starts_with(PulseVirtualDevices::kSinkPrefix)) missing = false;
      }
      if (missing && virtualDevices && virtualDevices->installedVersion()) {
        std::string error;
        remade = virtualDevices->reload(&error);
        if (!remade) say("audio: virtual devices not made again: " + error);
      }
    }
    std::string server;
    {
      auto held = lock();
      reconnecting = false;
      commit();
      server = serverName + " " + serverVersion;
    }
    say("audio: sound server back (" + server + ")");
    if (remade) say("audio: virtual devices made again");
    reopenStreams();
    // The session manager puts the defaults back as the devices return, a moment after them.
    if (PulseVirtualDevices::serverKind(server) != PulseVirtualDevices::Server::pipewire) continue;
    {
      std::unique_lock guard(lostMutex);
      if (lostSignal.wait_for(guard, 1s, [&] { return closing || lost; })) continue;
    }
    {
      auto held = lock();
      if (defaultsAsANewClientSees()) continue;
      reconnecting = true;
      const bool opened = open(nullptr);
      reconnecting = false;
      commit();
      if (!opened) continue;
    }
    say("audio: the defaults read again on a new connection");
    reopenStreams();
  }
}

void PulseAudioSystem::Impl::reopenStreams() {
  std::lock_guard streams(streamsMutex);
  std::vector<std::shared_ptr<PulseProc>> running;
  {
    std::lock_guard guard(procMutex);
    for (const auto& [id, p] : procs)
      if (p->feed || p->playback) running.push_back(p);
  }
  int opened = 0;
  for (const auto& p : running) {
    stopProc(*p);
    if (startProc(*p, p->device) == 0) ++opened;
  }
  std::vector<PulseUnit*> all;
  {
    auto held = lock();
    all.assign(units.begin(), units.end());
  }
  int reopened = 0;
  for (auto* unit : all) reopened += unit->reopen() ? 1 : 0;
  say("audio: streams opened again (" + std::to_string(opened) + " of " + std::to_string(running.size()) + " io procs, " +
      std::to_string(reopened) + " units)");
}

bool PulseAudioSystem::hasComponent(UInt32 type, UInt32 subtype, UInt32 manufacturer) {
  return type == kAudioUnitType_Output && manufacturer == kAudioUnitManufacturer_Apple &&
         (subtype == kAudioUnitSubType_HALOutput || subtype == kAudioUnitSubType_VoiceProcessingIO);
}

OSStatus PulseAudioSystem::newAudioUnit(UInt32 type, UInt32 subtype, UInt32 manufacturer,
                                        std::unique_ptr<AudioUnitInstance>* outUnit) {
  if (!hasComponent(type, subtype, manufacturer)) return kAudioUnitErr_InvalidProperty;
  if (outUnit) *outUnit = std::make_unique<PulseUnit>(impl_, subtype);
  return 0;
}

int32_t PulseAudioSystem::processID() { return static_cast<int32_t>(getpid()); }

VirtualDeviceHost* PulseAudioSystem::virtualDevices() { return impl_->virtualDevices.get(); }

void PulseAudioSystem::setLog(std::function<void(const std::string&)> log) {
  auto lock = impl_->lock();
  impl_->log = std::move(log);
}

// ---- choosing the backend ------------------------------------------------------------------------------

std::shared_ptr<AudioSystem> chooseAudioSystem(const char* choice, const std::string& appName,
                                               const std::function<void(const std::string&)>& log) {
  const std::string wanted = choice ? choice : "";
  if (wanted == "sim") {
    log("audio: simulated audio system (ONDREL_AUDIO=sim)");
    return std::make_shared<SimAudioSystem>();
  }
  std::string error;
  if (auto pulse = PulseAudioSystem::connect(appName, &error)) {
    log("audio: sound server " + pulse->serverDescription());
    pulse->setLog(log);
    return pulse;
  }
  log("audio: no sound server (" + error + "), using the simulated audio system" +
      (wanted == "pulse" ? " although ONDREL_AUDIO=pulse" : ""));
  return std::make_shared<SimAudioSystem>();
}

}  // namespace ondrel::platform::audio
