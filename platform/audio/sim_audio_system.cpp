/*
 * Plays the part of the audio system in memory: a table of devices, processes and taps answers
 * property requests, and audio moves only when a cycle is pumped, by hand or from a timer. The
 * table, the injected faults and the live units share one state behind one recursive lock, which
 * the units keep alive together with the system object. A driver bundle under the root folder is
 * really loaded; its devices are mirrored under ids of this side, and requests on them are
 * translated and passed on. A cycle runs the output procs, mixes, derives every device's input,
 * advances the clocks and then calls input procs and units with the lock released.
 */
#include "platform/audio/sim_audio_system.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "platform/audio/echo_canceller.h"
#include "platform/audio/object_answers.h"
#include "platform/plugin/plugin_bundle.h"
#include "platform/plugin/plugin_host.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"

namespace ondrel::platform::audio {

namespace {

// The object of the driver that is asked for its device list, in the driver's own numbering. That
// numbering is separate from the ids handed out here, which start at 100.
constexpr UInt32 kDriverPlugInObject = 1;

// Decides where a device's input comes from in a cycle: its signal function, the driver's read
// operation, or the main device's input followed by the taps' channels.
enum class Kind { sim, hosted, aggregate };

// One record for every kind; the fields of the other kinds stay at their defaults. A stream id of
// 0 means the device has no channels in that direction.
struct Device {
  AudioObjectID id = 0;
  Kind kind = Kind::sim;
  std::string uid, name;
  UInt32 inChannels = 0, outChannels = 0;
  Float64 rate = 48000;
  UInt32 transport = kAudioDeviceTransportTypeBuiltIn;
  AudioObjectID inStream = 0, outStream = 0;
  // Asked once per sample and channel with the running sample index, so a signal can be a pure
  // function of time. Only devices of kind sim read it; unset means silence.
  SimAudioSystem::Signal signal;
  // The mono mix of each cycle, appended without limit until clearPlayed().
  std::vector<float> played;
  // Frames elapsed at the device's own rate: pump(480) adds 480 at 48000 but 441 at 44100.
  uint64_t sampleTime = 0;
  // hosted
  AudioObjectID driverID = 0, driverIn = 0, driverOut = 0;
  UInt32 ioStarts = 0;
  // aggregate
  std::string mainUID;
  std::vector<std::string> tapUUIDs;
  nlohmann::json description;
};

struct Process {
  AudioObjectID id = 0;
  SimAudioSystem::ProcessSpec desc;
};

struct Tap {
  AudioObjectID id = 0;
  TapDescription description;
};

// The block is shared because a cycle copies the pointer and calls it with the lock released; the
// block then outlives a destroyIOProc() that erases this record meanwhile.
struct Proc {
  IOProcID id = 0;
  AudioObjectID device = 0;
  Dispatch dispatch;
  std::shared_ptr<IOBlock> block;
  bool running = false;
};

// Holds one of three forms of sound: a mono function, a stereo function, or a queue of samples
// played once. Device 0 stands for whatever the default output is in each cycle, so such a source
// follows a change of default.
struct SourceRecord {
  uint64_t id = 0;
  int32_t pid = 0;
  AudioObjectID device = 0;
  SimAudioSystem::Source fn;
  SimAudioSystem::StereoSource stereo;
  std::deque<float> once;
  bool isOnce = false;
};

// Object 0 matches every object, and Op::any every operation; see fault() for the matching.
struct Fault {
  AudioObjectID object;
  UInt32 selector;
  OSStatus status;
  SimAudioSystem::Op op;
};

using answers::copyIDs;
using answers::copyOut;
using answers::kWildcard;
using answers::Listener;
using answers::makeString;

bool scopeMatches(UInt32 wanted, UInt32 given) { return wanted == kWildcard || given == kWildcard || wanted == given; }

class SimUnit;

}  // namespace

// ---- the shared state ----------------------------------------------------------------------------------

struct SimAudioSystem::State : plugin::PlugInHost {
  // Recursive because calls nest on one thread: a driver that reports a change from inside a
  // request made under this lock comes back through propertiesChanged(), which takes it again.
  mutable std::recursive_mutex mutex;

  // Calls into IO procs and units that a pumping thread is making, so that stopping one waits for them as a
  // real device's stop does (a stop from inside the call itself does not wait). Keys: a proc id or a unit.
  using CallKey = std::pair<const void*, IOProcID>;
  // A multiset because a call that pumps again on the same thread can enter the same key twice.
  // Proc 3 is entered as {nullptr, 3} and a unit as {unit, 0}; proc ids start at 1, so the two
  // forms do not meet.
  std::multiset<std::pair<CallKey, std::thread::id>> inFlight;
  // The _any form is needed: std::condition_variable works with std::mutex only.
  std::condition_variable_any callsDone;
  void enterCall(CallKey key) { inFlight.insert({key, std::this_thread::get_id()}); }  // under the lock
  // Takes the lock itself, unlike enterCall(), because it runs right after a call made without the
  // lock. Erasing through the iterator removes one entry; erasing by value would drop the equal
  // entries of nested calls too.
  void leaveCall(CallKey key) {
    std::lock_guard lock(mutex);
    inFlight.erase(inFlight.find({key, std::this_thread::get_id()}));
    callsDone.notify_all();
  }
  // Under the lock, held once by this thread.
  void waitForCalls(std::unique_lock<std::recursive_mutex>& lock, CallKey key) {
    // The wait releases one level of the recursive lock. With a second level held, the pumping
    // thread could not get into leaveCall() and the wait would not end. Entries of the waiting
    // thread itself are passed over, since they can only finish after this returns.
    callsDone.wait(lock, [&] {
      return std::none_of(inFlight.begin(), inFlight.end(), [&](const auto& call) {
        return call.first == key && call.second != std::this_thread::get_id();
      });
    });
  }
  std::filesystem::path root;
  // Devices, streams, processes and taps all draw from this counter, so an id names one object
  // across the tables and is not handed out again after a removal.
  AudioObjectID nextID = 100;
  std::map<AudioObjectID, Device> devices;  // id order is list order
  // The devices in order of creation: what the system's device list reports and the order in which
  // pump() works through them.
  std::vector<AudioObjectID> order;
  // From stream id to the id of its device, which is how a request on a hosted stream finds its
  // driver object.
  std::map<AudioObjectID, AudioObjectID> streamOwner;
  std::map<AudioObjectID, Process> processes;
  AudioObjectID ownProcess = 0;
  std::map<AudioObjectID, Tap> taps;
  std::vector<Listener> listeners;
  ListenerID nextListener = 1;
  std::map<IOProcID, Proc> procs;
  IOProcID nextProc = 1;
  std::vector<SourceRecord> sources;
  uint64_t nextSource = 1;
  AudioObjectID defaultInput = 0, defaultOutput = 0;
  std::vector<Fault> faults;
  std::map<Call, OSStatus> callFaults;
  // Keyed by property id, scope and element; all three have to match, with no wildcards.
  std::map<std::tuple<UInt32, UInt32, UInt32>, OSStatus> unitFaults;
  std::set<UInt32> removedComponents;
  // Units enter in their constructor and leave in their destructor, both under the lock, so a
  // pointer found here is alive as long as the lock is held.
  std::set<SimUnit*> units;
  plugin::LoadedDriver driver;

  AudioObjectID newID() { return nextID++; }

  Device* device(AudioObjectID id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  Device* deviceByUID(const std::string& uid) {
    for (auto& [id, d] : devices)
      if (d.uid == uid) return &d;
    return nullptr;
  }

  // The first match in order of recording wins, so a later failProperty() for the same object,
  // selector and operation has no effect until clearFaults().
  std::optional<OSStatus> fault(AudioObjectID object, UInt32 selector, Op op) const {
    for (const auto& f : faults)
      if ((f.object == 0 || f.object == object) && f.selector == selector && (f.op == Op::any || f.op == op))
        return f.status;
    return std::nullopt;
  }
  // 0 means no fault, so failCall() with status 0 lifts an earlier one.
  OSStatus callFault(Call call) const {
    auto it = callFaults.find(call);
    return it == callFaults.end() ? 0 : it->second;
  }

  // Tells the listeners of (object, selector) on their dispatch targets.
  void notify(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    for (const auto& l : listeners) {
      if (l.object != object || (l.address.mSelector != address.mSelector && l.address.mSelector != kWildcard)) continue;
      if (!scopeMatches(l.address.mScope, address.mScope)) continue;
      // The posted call holds the listener weakly. One that is removed before its queue gets to
      // the call is skipped, not called after its removal.
      std::weak_ptr<PropertyListener> weak = l.fn;
      answers::post(l.dispatch, [weak, address] {
        if (auto fn = weak.lock()) (*fn)({address});
      });
    }
  }

  // Makes one stream per direction whatever the channel count. The device's id has to be set
  // already, as it is recorded as the owner.
  void addStreams(Device& d) {
    if (d.inChannels > 0) {
      d.inStream = newID();
      streamOwner[d.inStream] = d.id;
    }
    if (d.outChannels > 0) {
      d.outStream = newID();
      streamOwner[d.outStream] = d.id;
    }
  }

  AudioObjectID insert(Device d) {
    d.id = newID();
    addStreams(d);
    // Kept aside because the device is moved into the table on the next line.
    const auto id = d.id;
    devices[id] = std::move(d);
    order.push_back(id);
    notify(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices));
    return id;
  }

  void erase(AudioObjectID id) {
    auto* d = device(id);
    if (!d) return;
    // The stream ids are read before the device is erased, since d points into the table and
    // dangles afterwards. An id of 0 has no entry and erases nothing.
    streamOwner.erase(d->inStream);
    streamOwner.erase(d->outStream);
    devices.erase(id);
    std::erase(order, id);
    if (defaultInput == id) defaultInput = 0;
    if (defaultOutput == id) defaultOutput = 0;
    notify(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices));
  }

  // ---- hosted driver ----
  AudioServerPlugInDriverInterface& api() { return **driver.driver; }

  // The driver names its own object id; the mirrored device with that driverID passes the change
  // on under the id listeners know. A change reported for a stream or for the plug-in object
  // matches no device and reaches nobody.
  OSStatus propertiesChanged(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) override {
    std::lock_guard lock(mutex);
    for (auto& [id, d] : devices)
      if (d.kind == Kind::hosted && d.driverID == object)
        for (UInt32 i = 0; i < count; ++i) notify(id, addresses[i]);
    return 0;
  }

  std::optional<std::string> driverString(AudioObjectID object, UInt32 selector) {
    CFStringRef value = nullptr;
    UInt32 size = 0;
    const auto address = propertyAddress(selector);
    if (api().GetPropertyData(driver.driver, object, 0, &address, 0, nullptr, sizeof value, &size, &value) != 0 ||
        value == nullptr)
      return std::nullopt;
    std::string out = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
    // Released only now: the characters copied above belong to the string, which the driver hands
    // over for the caller to release.
    CFRelease(value);
    return out;
  }

  // Asks for the size first and then for the ids, 4 bytes each: a size of 8 makes room for two.
  // The list is cut to what the second call really wrote, and a failure of either call gives an
  // empty list.
  std::vector<AudioObjectID> driverIDs(AudioObjectID object, UInt32 selector, UInt32 scope) {
    const auto address = propertyAddress(selector, scope);
    UInt32 size = 0;
    if (api().GetPropertyDataSize(driver.driver, object, 0, &address, 0, nullptr, &size) != 0) return {};
    std::vector<AudioObjectID> ids(size / 4);
    UInt32 out = 0;
    if (api().GetPropertyData(driver.driver, object, 0, &address, 0, nullptr, size, &out, ids.data()) != 0) return {};
    ids.resize(out / 4);
    return ids;
  }

  void unloadHosted() {
    // The ids are collected first because erase() removes entries from the map that the loop is
    // walking. The devices go before the driver, so none is left in the table pointing into an
    // unloaded one.
    std::vector<AudioObjectID> hosted;
    for (auto& [id, d] : devices)
      if (d.kind == Kind::hosted) hosted.push_back(id);
    for (auto id : hosted) erase(id);
    driver = {};
  }

  // Starts afresh each time: the old hosted devices go and the new ones get new ids, so ids kept
  // across restartServer() no longer name them. Without a manifest, or when loading or
  // initializing fails, the system simply goes on with no hosted devices.
  void loadPlugIns() {
    unloadHosted();
    const auto bundle = root / "Library/Audio/Plug-Ins/HAL/OndrelAudio.driver";
    std::error_code ec;
    if (!std::filesystem::exists(bundle / plugin::kManifestPath, ec)) return;
    std::string error;
    driver = plugin::loadAudioDriver(bundle.string(), &error);
    if (!driver.driver) return;
    // The driver has to be initialized with its host before the first property request below.
    if (api().Initialize(driver.driver, ref()) != 0) {
      driver = {};
      return;
    }
    for (auto driverDevice : driverIDs(kDriverPlugInObject, kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal)) {
      Device d;
      d.kind = Kind::hosted;
      d.driverID = driverDevice;
      d.uid = driverString(driverDevice, kAudioDevicePropertyDeviceUID).value_or("");
      d.name = driverString(driverDevice, kAudioObjectPropertyName).value_or("");
      auto ins = driverIDs(driverDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
      auto outs = driverIDs(driverDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
      // A hosted device counts as one channel per direction whatever format its stream reports;
      // pump() exchanges mono buffers with the driver to match. Only the first stream of each
      // direction is used.
      d.inChannels = ins.empty() ? 0 : 1;
      d.outChannels = outs.empty() ? 0 : 1;
      d.driverIn = ins.empty() ? 0 : ins[0];
      d.driverOut = outs.empty() ? 0 : outs[0];
      // The status of the request below is not looked at: if the driver leaves the value alone,
      // 48000 stands.
      Float64 rate = 48000;
      const auto rateAddress = propertyAddress(kAudioDevicePropertyNominalSampleRate);
      UInt32 got = 0;
      api().GetPropertyData(driver.driver, driverDevice, 0, &rateAddress, 0, nullptr, sizeof rate, &got, &rate);
      d.rate = rate;
      d.transport = kAudioDeviceTransportTypeVirtual;
      insert(std::move(d));
    }
  }

  // Translates a hosted device or one of its streams into the driver's numbering. 0 means the
  // object is not hosted, which callers use as the test for answering the request themselves.
  AudioObjectID toDriver(AudioObjectID object) {
    if (auto* d = device(object); d && d->kind == Kind::hosted) return d->driverID;
    if (auto it = streamOwner.find(object); it != streamOwner.end())
      if (auto* d = device(it->second); d && d->kind == Kind::hosted) return object == d->inStream ? d->driverIn : d->driverOut;
    return 0;
  }
  // The reverse of toDriver(), for ids that the driver returns. An object with no mirror here
  // gives 0.
  AudioObjectID fromDriver(AudioObjectID driverObject) {
    for (auto& [id, d] : devices) {
      if (d.kind != Kind::hosted) continue;
      if (d.driverID == driverObject) return id;
      if (d.driverIn == driverObject) return d.inStream;
      if (d.driverOut == driverObject) return d.outStream;
    }
    return 0;
  }
};

namespace {

// ---- audio units -----------------------------------------------------------------------------------------

class SimUnit : public answers::InputUnit {
 public:
  // The canceller is built for 16000 samples a second, and deliver() uses it only when the client
  // asked for that rate.
  SimUnit(std::shared_ptr<SimAudioSystem::State> state, UInt32 subtype) : InputUnit(subtype), state_(std::move(state)) {
    if (subtype == kAudioUnitSubType_VoiceProcessingIO) canceller_ = std::make_unique<EchoCanceller>(16000);
    std::lock_guard lock(state_->mutex);
    state_->units.insert(this);
  }
  // Only stop() waits for a delivery under way on another thread, so a running unit has to be
  // stopped before it is destroyed.
  ~SimUnit() override {
    std::lock_guard lock(state_->mutex);
    state_->units.erase(this);
  }

  bool running() const { return running_; }

  OSStatus initialize() override {
    if (auto s = state_->callFault(SimAudioSystem::Call::unitInitialize)) return s;
    // A unit needs a device to read from before it can be initialized; start() in turn refuses a
    // unit that was not initialized.
    if (source() == 0) return kAudioUnitErr_NoConnection;
    initialized_ = true;
    return 0;
  }
  OSStatus uninitialize() override {
    initialized_ = false;
    return 0;
  }
  OSStatus start() override {
    if (auto s = state_->callFault(SimAudioSystem::Call::unitStart)) return s;
    if (!initialized_) return kAudioUnitErr_Uninitialized;
    std::lock_guard lock(state_->mutex);
    running_ = true;
    return 0;
  }
  OSStatus stop() override {
    std::unique_lock lock(state_->mutex);
    // Cleared before the wait, so a pump that has not yet entered its call sees it and skips the
    // unit. After the wait no other thread is inside deliver() for this unit.
    running_ = false;
    state_->waitForCalls(lock, {this, 0});
    return 0;
  }

  void setConfigurationChangeHandler(Dispatch dispatch, std::function<void()> handler) override {
    std::lock_guard lock(state_->mutex);
    configurationDispatch_ = dispatch;
    // This is the only lasting reference; posted calls hold a weak one. Replacing or clearing the
    // handler therefore cancels the calls still queued for the old one.
    configurationHandler_ = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
  }

  // Posts the configuration handler when the unit uses `device` (0: any device). Under the state lock.
  void configurationChanged(AudioObjectID device) {
    if (!configurationHandler_ || (device != 0 && device != this->device() && device != inputDevice())) return;
    std::weak_ptr<std::function<void()>> weak = configurationHandler_;
    answers::post(configurationDispatch_, [weak] {
      if (auto fn = weak.lock()) (*fn)();
    });
  }

  OSStatus render(UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList* data) override {
    if (auto s = state_->callFault(SimAudioSystem::Call::unitRender)) return s;
    return InputUnit::render(flags, ts, bus, frames, data);
  }

  // One cycle of the source device's input (per channel, at the device's rate).
  // `far`: what the output device played this cycle (voice processing cancels it from the input).
  void deliver(std::vector<std::vector<float>> input, Float64 rate, uint64_t sampleTime, std::vector<float> far = {},
               Float64 farRate = 48000) {
    // Without a callback the cycle's input is dropped, not kept for later.
    if (!hasInputCallback()) return;
    const Float64 target = clientRate();
    // Linear interpolation within one cycle's block, with nothing carried over to the next. From
    // 44100 to 16000, 441 samples become 160; output 1 lies at 2.75625, so it is sample 2 plus
    // 0.75625 of the step to sample 3.
    auto resample = [&](std::vector<float>& channel, Float64 from) {
      if (from == target) return;
      const size_t n = static_cast<size_t>(std::llround(channel.size() * target / from));
      std::vector<float> out(n);
      for (size_t i = 0; i < n; ++i) {
        const double at = i * from / target;
        const size_t k = static_cast<size_t>(at);
        const float a = k < channel.size() ? channel[k] : 0.f;
        const float b = k + 1 < channel.size() ? channel[k + 1] : a;
        out[i] = static_cast<float>(a + (b - a) * (at - k));
      }
      channel = std::move(out);
    };
    // The canceller needs both signals at the same rate, so the microphone's first channel and the
    // far signal, which may come from a device at another rate, are each brought to 16000 first.
    // The other input channels are dropped.
    if (canceller_ && !input.empty() && target == 16000) {
      input.resize(1);
      resample(input[0], rate);
      resample(far, farRate);
      input[0] = canceller_->process(input[0], far);
      // Marks the input as converted, so the general resampling below leaves it alone.
      rate = target;
    }
    if (rate != target && !input.empty()) {
      // Plain linear resampling; the client asked for another rate than the device runs at.
      for (auto& channel : input) {
        // From 44100 to 48000, 441 samples become 480. Output 479 lies at 440.08125, past the last
        // pair of samples; there b falls back to a and the last sample is held.
        const size_t n = static_cast<size_t>(std::llround(channel.size() * target / rate));
        std::vector<float> out(n);
        for (size_t i = 0; i < n; ++i) {
          const double at = i * rate / target;
          const size_t k = static_cast<size_t>(at);
          const double f = at - k;
          const float a = k < channel.size() ? channel[k] : 0.f;
          const float b = k + 1 < channel.size() ? channel[k + 1] : a;
          out[i] = static_cast<float>(a + (b - a) * f);
        }
        channel = std::move(out);
      }
    }
    handOver(std::move(input), sampleTime);
  }

 protected:
  std::optional<OSStatus> propertyFault(UInt32 id, UInt32 scope, UInt32 element) override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->unitFaults.find({id, scope, element});
    if (it == state_->unitFaults.end()) return std::nullopt;
    return it->second;
  }
  bool hasDevice(AudioObjectID device) override {
    std::lock_guard lock(state_->mutex);
    return state_->device(device) != nullptr;
  }
  std::pair<Float64, UInt32> sourceFormat() override {
    std::lock_guard lock(state_->mutex);
    auto* d = state_->device(source());
    // A rate of 0 and no channels when the source device is gone or was not set.
    return d ? std::pair<Float64, UInt32>{d->rate, d->inChannels} : std::pair<Float64, UInt32>{0, 0};
  }

 private:
  // Shared ownership: a unit can outlive the SimAudioSystem that made it and still lock the state
  // in its destructor.
  std::shared_ptr<SimAudioSystem::State> state_;
  bool initialized_ = false;
  bool running_ = false;
  std::unique_ptr<EchoCanceller> canceller_;
  Dispatch configurationDispatch_;
  std::shared_ptr<std::function<void()>> configurationHandler_;
};

}  // namespace

// ---- construction and test controls --------------------------------------------------------------------

SimAudioSystem::SimAudioSystem(std::filesystem::path root) : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
  Process own;
  // Takes the first id, before the plug-ins are loaded. The real process id matters: pump()
  // credits what IO procs produce to getpid(), and a tap can exclude that output only through a
  // process object with the same pid.
  own.id = state_->newID();
  own.desc.pid = static_cast<int32_t>(getpid());
  own.desc.bundleID = "app.ondrel.desktop";
  state_->ownProcess = own.id;
  state_->processes[own.id] = own;
  if (!state_->root.empty()) state_->loadPlugIns();
}

SimAudioSystem::~SimAudioSystem() = default;

std::filesystem::path SimAudioSystem::plugInFolder() const { return state_->root / "Library/Audio/Plug-Ins/HAL"; }

// Only the hosted side is rebuilt; simulated devices, listeners, taps and IO procs stay as they
// are.
void SimAudioSystem::restartServer() {
  std::lock_guard lock(state_->mutex);
  state_->loadPlugIns();
}

bool SimAudioSystem::hostsDriver() const {
  std::lock_guard lock(state_->mutex);
  return state_->driver.driver != nullptr;
}

AudioObjectID SimAudioSystem::addDevice(const DeviceSpec& desc) {
  std::lock_guard lock(state_->mutex);
  Device d;
  d.uid = desc.uid;
  d.name = desc.name;
  d.inChannels = desc.inputChannels;
  d.outChannels = desc.outputChannels;
  d.rate = desc.sampleRate;
  d.transport = desc.transport;
  return state_->insert(std::move(d));
}

void SimAudioSystem::removeDevice(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  // IO procs and units on the device stay registered; pump() passes over them once the device is
  // not found.
  state_->erase(device);
}

void SimAudioSystem::setDefaultInput(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  // Set without a check, unlike the same change through setPropertyData(): a test can choose 0, or
  // a device with no input.
  state_->defaultInput = device;
  state_->notify(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDefaultInputDevice));
}

void SimAudioSystem::setDefaultOutput(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  state_->defaultOutput = device;
  state_->notify(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDefaultOutputDevice));
}

void SimAudioSystem::setNominalRate(AudioObjectID device, Float64 rate) {
  std::lock_guard lock(state_->mutex);
  if (auto* d = state_->device(device)) {
    d->rate = rate;
    // Sent even when the new rate equals the old one; an unknown device changes nothing and
    // notifies nobody.
    state_->notify(device, propertyAddress(kAudioDevicePropertyNominalSampleRate));
  }
}

void SimAudioSystem::raiseConfigurationChange(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  for (auto* unit : state_->units) unit->configurationChanged(device);
}

void SimAudioSystem::setInputSignal(AudioObjectID device, Signal signal) {
  std::lock_guard lock(state_->mutex);
  if (auto* d = state_->device(device)) d->signal = std::move(signal);
}

AudioObjectID SimAudioSystem::deviceWithUID(const std::string& uid) const {
  std::lock_guard lock(state_->mutex);
  auto* d = state_->deviceByUID(uid);
  return d ? d->id : 0;
}

AudioObjectID SimAudioSystem::addProcess(const ProcessSpec& desc) {
  std::lock_guard lock(state_->mutex);
  Process p;
  p.id = state_->newID();
  p.desc = desc;
  state_->processes[p.id] = p;
  return p.id;
}

void SimAudioSystem::removeProcess(AudioObjectID process) {
  std::lock_guard lock(state_->mutex);
  // Sources with its pid go on playing. Once no process object carries that pid, no tap can
  // exclude them: they are tapped by all taps and silenced by each muting one.
  state_->processes.erase(process);
  if (state_->ownProcess == process) state_->ownProcess = 0;
}

AudioObjectID SimAudioSystem::ownProcessObject() const {
  std::lock_guard lock(state_->mutex);
  return state_->ownProcess;
}

namespace {

uint64_t addSourceRecord(SimAudioSystem::State& state, int32_t pid, AudioObjectID device, SourceRecord record) {
  std::lock_guard lock(state.mutex);
  // Ids start at 1, so 0 does not name a source.
  record.id = state.nextSource++;
  record.pid = pid;
  record.device = device;
  state.sources.push_back(std::move(record));
  return state.sources.back().id;
}

}  // namespace

uint64_t SimAudioSystem::addSource(int32_t pid, AudioObjectID device, Source source) {
  SourceRecord s;
  s.fn = std::move(source);
  return addSourceRecord(*state_, pid, device, std::move(s));
}

void SimAudioSystem::removeSource(uint64_t id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->sources, [&](const SourceRecord& s) { return s.id == id; });
}

uint64_t SimAudioSystem::addStereoSource(int32_t pid, AudioObjectID device, StereoSource source) {
  SourceRecord s;
  s.stereo = std::move(source);
  return addSourceRecord(*state_, pid, device, std::move(s));
}

// The samples are taken as being at the device's rate and are not resampled. With 480 frames a
// cycle, 1000 samples last three cycles: 480, 480, and 40 followed by silence. The source then
// removes itself.
uint64_t SimAudioSystem::play(int32_t pid, AudioObjectID device, std::vector<float> samples) {
  std::lock_guard lock(state_->mutex);
  SourceRecord s;
  s.id = state_->nextSource++;
  s.pid = pid;
  s.device = device;
  s.isOnce = true;
  s.once.assign(samples.begin(), samples.end());
  state_->sources.push_back(std::move(s));
  return state_->sources.back().id;
}

std::vector<float> SimAudioSystem::played(AudioObjectID device) const {
  std::lock_guard lock(state_->mutex);
  auto* d = state_->device(device);
  // What was left after muting taps were applied, not what the processes played.
  return d ? d->played : std::vector<float>{};
}

void SimAudioSystem::clearPlayed() {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, d] : state_->devices) d.played.clear();
}

void SimAudioSystem::failProperty(AudioObjectID object, UInt32 selector, OSStatus status, Op op) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({object, selector, status, op});
}

void SimAudioSystem::failCall(Call call, OSStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->callFaults[call] = status;
}

void SimAudioSystem::failUnitProperty(UInt32 id, UInt32 scope, UInt32 element, OSStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->unitFaults[{id, scope, element}] = status;
}

void SimAudioSystem::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
  state_->callFaults.clear();
  state_->unitFaults.clear();
  // Removed components count as faults and come back here too.
  state_->removedComponents.clear();
}

void SimAudioSystem::removeComponent(UInt32 subtype) {
  std::lock_guard lock(state_->mutex);
  state_->removedComponents.insert(subtype);
}

size_t SimAudioSystem::tapCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->taps.size();
}

size_t SimAudioSystem::aggregateCount() const {
  std::lock_guard lock(state_->mutex);
  return std::count_if(state_->devices.begin(), state_->devices.end(),
                       [](const auto& entry) { return entry.second.kind == Kind::aggregate; });
}

size_t SimAudioSystem::unitCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->units.size();
}

size_t SimAudioSystem::ioProcCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->procs.size();
}

size_t SimAudioSystem::listenerCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->listeners.size();
}

std::vector<TapDescription> SimAudioSystem::taps() const {
  std::lock_guard lock(state_->mutex);
  std::vector<TapDescription> out;
  for (const auto& [id, t] : state_->taps) out.push_back(t.description);
  return out;
}

std::vector<nlohmann::json> SimAudioSystem::aggregateDescriptions() const {
  std::lock_guard lock(state_->mutex);
  std::vector<nlohmann::json> out;
  for (const auto& [id, d] : state_->devices)
    if (d.kind == Kind::aggregate) out.push_back(d.description);
  return out;
}

std::vector<SimAudioSystem::UnitRecord> SimAudioSystem::units() const {
  std::lock_guard lock(state_->mutex);
  std::vector<UnitRecord> out;
  // The units come in the order of their addresses, not of their creation, so a test with several
  // has to look them up by content.
  for (auto* unit : state_->units)
    out.push_back({unit->subtype(), unit->device(), unit->inputDevice(), unit->channelMap(), unit->running()});
  return out;
}

int32_t SimAudioSystem::processID() { return static_cast<int32_t>(getpid()); }

// ---- properties ----------------------------------------------------------------------------------------

bool SimAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  // A property exists if its size can be read, so a fault injected for Op::size also makes the
  // property disappear here.
  UInt32 size = 0;
  return getPropertyDataSize(object, address, 0, nullptr, &size) == 0;
}

OSStatus SimAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierSize, const void* qualifier, UInt32* outSize) {
  if (!outSize) return kAudioHardwareBadPropertySizeError;
  std::lock_guard lock(state_->mutex);
  // Injected faults are checked ahead of the driver, so a hosted object can be made to fail
  // without the driver's help.
  if (auto f = state_->fault(object, address.mSelector, Op::size)) return *f;
  if (auto driverObject = state_->toDriver(object)) {
    return state_->api().GetPropertyDataSize(state_->driver.driver, driverObject, 0, &address, qualifierSize, qualifier,
                                             outSize);
  }
  return answers::sizeByReading(*this, object, address, qualifierSize, qualifier, outSize);
}

OSStatus SimAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* data) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (auto f = s.fault(object, address.mSelector, Op::get)) return *f;
  const UInt32 selector = address.mSelector;

  if (auto driverObject = s.toDriver(object)) {
    UInt32 out = 0;
    const auto status = s.api().GetPropertyData(s.driver.driver, driverObject, 0, &address, qualifierSize, qualifier,
                                                ioSize ? *ioSize : 0, &out, data);
    if (status != 0) return status;
    // These properties return object ids in the driver's numbering. They are translated in place,
    // or the caller would go on to query unrelated objects; an id without a mirror becomes 0.
    if (selector == kAudioDevicePropertyStreams || selector == kAudioObjectPropertyOwnedObjects ||
        selector == kAudioDevicePropertyRelatedDevices) {
      auto* ids = static_cast<AudioObjectID*>(data);
      for (UInt32 i = 0; i < out / 4; ++i) ids[i] = s.fromDriver(ids[i]);
    }
    if (ioSize) *ioSize = out;
    return 0;
  }

  if (object == kAudioObjectSystemObject) {
    std::vector<std::pair<AudioObjectID, int32_t>> processes;
    for (const auto& [id, p] : s.processes) processes.emplace_back(id, p.desc.pid);
    return answers::systemProperty({s.order, s.defaultInput, s.defaultOutput, processes}, address, qualifierSize, qualifier,
                                   ioSize, data);
  }

  if (auto it = s.processes.find(object); it != s.processes.end()) {
    const auto& p = it->second.desc;
    return answers::processProperty({p.pid, p.bundleID, p.runningInput, std::nullopt, p.inputDevices}, address, ioSize, data);
  }

  // Only devices are left to try. A stream of a simulated or aggregate device, or a tap, is not in
  // this table and ends in the bad-object error.
  auto* d = s.device(object);
  if (!d) return kAudioHardwareBadObjectError;
  return answers::deviceProperty({d->name, d->uid, d->transport, d->rate, d->inChannels, d->outChannels, d->inStream, d->outStream},
                                 address, ioSize, data);
}

OSStatus SimAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (auto f = s.fault(object, address.mSelector, Op::set)) return *f;
  // The system keeps its IO procs' stream usage itself; the simulation runs every side of a proc anyway.
  if (address.mSelector == kAudioDevicePropertyIOProcStreamUsage) return s.device(object) ? 0 : kAudioHardwareBadObjectError;
  if (auto driverObject = s.toDriver(object))
    return s.api().SetPropertyData(s.driver.driver, driverObject, 0, &address, qualifierSize, qualifier, size, data);
  if (object == kAudioObjectSystemObject &&
      (address.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
       address.mSelector == kAudioHardwarePropertyDefaultOutputDevice)) {
    if (size < 4 || !data) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id = 0;
    // Copied bytewise, since the caller's buffer need not be aligned for an id.
    std::memcpy(&id, data, 4);
    auto* d = s.device(id);
    const bool input = address.mSelector == kAudioHardwarePropertyDefaultInputDevice;
    // A default has to exist and have channels in that direction: an output-only device is refused
    // as the default input.
    if (!d || (input ? d->inChannels : d->outChannels) == 0) return kAudioHardwareIllegalOperationError;
    (input ? s.defaultInput : s.defaultOutput) = id;
    s.notify(kAudioObjectSystemObject, propertyAddress(address.mSelector));
    return 0;
  }
  if (auto* d = s.device(object); d && address.mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (size < sizeof(Float64) || !data) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&d->rate, data, sizeof(Float64));
    s.notify(object, propertyAddress(kAudioDevicePropertyNominalSampleRate));
    return 0;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus SimAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             Dispatch dispatch, PropertyListener listener, ListenerID* outID) {
  std::lock_guard lock(state_->mutex);
  // Matches only faults recorded for Op::any; one recorded for reading, writing or sizing leaves
  // the registration alone.
  if (auto f = state_->fault(object, address.mSelector, Op::any)) return *f;
  // Only the system object and devices take listeners here; streams and processes are refused.
  if (object != kAudioObjectSystemObject && !state_->device(object)) return kAudioHardwareBadObjectError;
  Listener l;
  l.id = state_->nextListener++;
  l.object = object;
  l.address = address;
  l.dispatch = dispatch;
  l.fn = std::make_shared<PropertyListener>(std::move(listener));
  state_->listeners.push_back(l);
  if (outID) *outID = l.id;
  return 0;
}

OSStatus SimAudioSystem::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress&,
                                                ListenerID id) {
  std::lock_guard lock(state_->mutex);
  const auto before = state_->listeners.size();
  // Id and object both have to match, while the address is not compared. Dropping the record also
  // cancels notifications still waiting in a queue, though it does not wait for one already
  // running.
  std::erase_if(state_->listeners, [&](const Listener& l) { return l.id == id && l.object == object; });
  return state_->listeners.size() < before ? 0 : kAudioHardwareIllegalOperationError;
}

// ---- taps and aggregates -------------------------------------------------------------------------------

OSStatus SimAudioSystem::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  std::lock_guard lock(state_->mutex);
  if (auto st = state_->callFault(Call::createTap)) return st;
  Tap t;
  t.id = state_->newID();
  // A tap is not heard on its own: an aggregate device refers to it by this description's uuid. A
  // muting tap, however, acts on the default output from the next cycle, with or without an
  // aggregate.
  t.description = description;
  state_->taps[t.id] = t;
  if (outTap) *outTap = t.id;
  return 0;
}

OSStatus SimAudioSystem::destroyProcessTap(AudioObjectID tap) {
  std::lock_guard lock(state_->mutex);
  return state_->taps.erase(tap) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus SimAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID* outDevice) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (auto st = s.callFault(Call::createAggregate)) return st;
  // The uid is required, and further down "master" has to name an existing device, whose channels
  // and rate the aggregate copies once, at creation.
  if (!description.is_object() || !description.contains("uid") || !description["uid"].is_string())
    return kAudioHardwareIllegalOperationError;
  Device d;
  d.kind = Kind::aggregate;
  d.description = description;
  d.uid = description["uid"].get<std::string>();
  d.name = description.value("name", std::string());
  d.transport = kAudioDeviceTransportTypeAggregate;
  d.mainUID = description.value("master", std::string());
  if (auto* main = s.deviceByUID(d.mainUID)) {
    d.inChannels = main->inChannels;
    d.outChannels = main->outChannels;
    d.rate = main->rate;
  } else {
    return kAudioHardwareBadObjectError;
  }
  if (description.contains("taps") && description["taps"].is_array())
    for (const auto& tap : description["taps"])
      if (tap.is_object() && tap.contains("uid") && tap["uid"].is_string()) {
        d.tapUUIDs.push_back(tap["uid"].get<std::string>());
        // Each tap adds a left and a right channel after the main device's own. A mono microphone
        // with one tap makes three channels, the tap at 1 and 2. The uid is not checked against
        // the existing taps; one that matches none gives two silent channels.
        d.inChannels += 2;
      }
  const auto id = s.insert(std::move(d));
  if (outDevice) *outDevice = id;
  return 0;
}

OSStatus SimAudioSystem::destroyAggregateDevice(AudioObjectID device) {
  std::lock_guard lock(state_->mutex);
  auto* d = state_->device(device);
  // Only aggregates can be destroyed this way; a simulated or hosted device is left in place.
  if (!d || d->kind != Kind::aggregate) return kAudioHardwareBadObjectError;
  state_->erase(device);
  return 0;
}

// ---- IO procs and units --------------------------------------------------------------------------------

OSStatus SimAudioSystem::createIOProc(AudioObjectID device, Dispatch dispatch, IOBlock block, IOProcID* outProc) {
  std::lock_guard lock(state_->mutex);
  if (auto st = state_->callFault(Call::createIOProc)) return st;
  if (!state_->device(device)) return kAudioHardwareBadObjectError;
  Proc p;
  p.id = state_->nextProc++;
  p.device = device;
  p.dispatch = dispatch;
  p.block = std::make_shared<IOBlock>(std::move(block));
  state_->procs[p.id] = p;
  if (outProc) *outProc = p.id;
  return 0;
}

// Does not wait for a call in progress; that is what deviceStop() does, so it belongs before this.
OSStatus SimAudioSystem::destroyIOProc(AudioObjectID, IOProcID proc) {
  std::lock_guard lock(state_->mutex);
  return state_->procs.erase(proc) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus SimAudioSystem::deviceStart(AudioObjectID device, IOProcID proc) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (auto st = s.callFault(Call::deviceStart)) return st;
  auto it = s.procs.find(proc);
  auto* d = s.device(device);
  if (it == s.procs.end() || !d) return kAudioHardwareBadObjectError;
  // The driver hears of a start only when the proc goes from stopped to running, so a repeated
  // start is not counted twice. The proc id serves as the driver's client id, and deviceStop()
  // passes the same one.
  if (!it->second.running && d->kind == Kind::hosted) {
    s.api().StartIO(s.driver.driver, d->driverID, static_cast<UInt32>(proc));
    ++d->ioStarts;
  }
  it->second.running = true;
  return 0;
}

// Stops in two steps. Under the lock the proc is marked stopped and calls made directly by a
// pumping thread are waited for; then, with the lock released, its queue is emptied of the calls
// already posted.
OSStatus SimAudioSystem::deviceStop(AudioObjectID device, IOProcID proc) {
  runtime::SerialQueue* queue = nullptr;
  {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    auto it = s.procs.find(proc);
    if (it == s.procs.end()) return kAudioHardwareBadObjectError;
    if (it->second.running) {
      if (auto* d = s.device(device); d && d->kind == Kind::hosted && s.driver.driver) {
        s.api().StopIO(s.driver.driver, d->driverID, static_cast<UInt32>(proc));
        if (d->ioStarts > 0) --d->ioStarts;
      }
    }
    it->second.running = false;
    // Copied out because the proc may be destroyed as soon as the lock is let go.
    queue = it->second.dispatch.queue;
    s.waitForCalls(lock, {nullptr, proc});
  }
  // Calls posted to a queue are not in inFlight, so draining is what waits for them. Holding the
  // lock here would block for good if a queued proc called back into this system.
  if (queue) queue->drain();
  return 0;
}

bool SimAudioSystem::hasComponent(UInt32 type, UInt32 subtype, UInt32 manufacturer) {
  std::lock_guard lock(state_->mutex);
  // Only the two output units that SimUnit stands for exist, each until removeComponent() takes it
  // away.
  return type == kAudioUnitType_Output && manufacturer == kAudioUnitManufacturer_Apple &&
         (subtype == kAudioUnitSubType_HALOutput || subtype == kAudioUnitSubType_VoiceProcessingIO) &&
         !state_->removedComponents.count(subtype);
}

OSStatus SimAudioSystem::newAudioUnit(UInt32 type, UInt32 subtype, UInt32 manufacturer,
                                      std::unique_ptr<AudioUnitInstance>* outUnit) {
  if (!hasComponent(type, subtype, manufacturer)) return kAudioUnitErr_InvalidProperty;
  if (auto st = state_->callFault(Call::newUnit)) return st;
  if (outUnit) *outUnit = std::make_unique<SimUnit>(state_, subtype);
  return 0;
}

// ---- the IO cycle --------------------------------------------------------------------------------------

void SimAudioSystem::pump(UInt32 frames48) {
  // The parameter counts frames at 48000 and every device gets its share at its own rate: 480 is
  // 160 frames at 16000. This record and the next are filled under the lock and carry their
  // samples, so the calls at the end need nothing from the tables but a last check.
  struct ProcCall {
    IOProcID id;
    std::shared_ptr<IOBlock> block;
    Dispatch dispatch;
    std::vector<float> input;  // interleaved
    UInt32 channels;
    UInt32 frames;
    uint64_t sampleTime;
  };
  struct UnitCall {
    // A bare pointer, valid only while it is still found in State::units; the loop at the end
    // checks that before using it.
    SimUnit* unit;
    std::vector<std::vector<float>> input;
    Float64 rate;
    uint64_t sampleTime;
    std::vector<float> far;
    Float64 farRate;
  };
  std::vector<ProcCall> procCalls;
  std::vector<UnitCall> unitCalls;

  // Output first: running procs on devices with output fill the cycle's output (on the pumping thread),
  // outside the lock, since they may take locks of their own.
  struct Produced {
    AudioObjectID device;
    int32_t pid;
    // The first channel of what the proc wrote.
    std::vector<float> mono;
  };
  std::vector<Produced> produced;
  {
    std::vector<std::tuple<IOProcID, std::shared_ptr<IOBlock>, AudioObjectID, UInt32, UInt32, uint64_t>> outputProcs;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [id, p] : state_->procs) {
        auto* d = state_->device(p.device);
        if (!p.running || !d || d->outChannels == 0) continue;
        outputProcs.emplace_back(id, p.block, p.device, static_cast<UInt32>(std::llround(frames48 * d->rate / 48000.0)),
                                 d->outChannels, d->sampleTime);
        // Entered under the same lock that saw the proc running, so a deviceStop() on another
        // thread either prevents the call or waits for it.
        state_->enterCall({nullptr, id});
      }
    }
    for (auto& [id, block, device, n, channels, time] : outputProcs) {
      // Starts as silence, so a proc that writes nothing is heard as silence.
      std::vector<float> interleaved(static_cast<size_t>(n) * channels, 0.f);
      AudioBufferList list{1, {{channels, static_cast<UInt32>(interleaved.size() * 4), interleaved.data()}}};
      AudioTimeStamp now{}, outTime{};
      now.mSampleTime = outTime.mSampleTime = static_cast<Float64>(time);
      (*block)(&now, nullptr, nullptr, &list, &outTime);
      state_->leaveCall({nullptr, id});
      std::vector<float> mono(n, 0.f);
      for (UInt32 i = 0; i < n; ++i) mono[i] = interleaved[static_cast<size_t>(i) * channels];
      produced.push_back({device, static_cast<int32_t>(getpid()), std::move(mono)});
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    // The same rounding as for the output procs above; the two have to agree for a cycle's lengths
    // to match.
    auto framesFor = [&](const Device& d) { return static_cast<UInt32>(std::llround(frames48 * d.rate / 48000.0)); };

    // What each device plays this cycle, and what the system output carries for the taps.
    std::map<AudioObjectID, std::vector<float>> mixes;
    std::vector<float> tapped;  // the default output's mix, excluding nothing
    // What each process plays on the default output, left and right (mono sources on both).
    std::map<int32_t, std::array<std::vector<float>, 2>> byProcess;
    // A muting tap silences what the processes it taps play on the default output; the processes it
    // excludes (this one, normally) stay audible.
    auto mutedByTap = [&](int32_t pid) {
      // Stays 0 when no process object has this pid. Such a process cannot be on an exclusion
      // list, so a muting tap silences it.
      AudioObjectID object = 0;
      for (const auto& [oid, p] : s.processes)
        if (p.desc.pid == pid) object = oid;
      for (const auto& [id, t] : s.taps) {
        // A mute behavior of 0 leaves the processes audible and only lets the tap listen.
        if (t.description.muteBehavior == 0) continue;
        const auto& ex = t.description.excludedProcesses;
        if (object == 0 || std::find(ex.begin(), ex.end(), object) == ex.end()) return true;
      }
      return false;
    };
    for (auto& source : s.sources) {
      const AudioObjectID target = source.device ? source.device : s.defaultOutput;
      auto* d = s.device(target);
      // With its device missing, a one-time source keeps its samples and begins once the device is
      // there.
      if (!d) continue;
      const UInt32 n = framesFor(*d);
      std::vector<float> out(n, 0.f);
      if (source.isOnce) {
        // When the queue runs out within the cycle, the rest of the block stays silent.
        for (UInt32 i = 0; i < n && !source.once.empty(); ++i) {
          out[i] = source.once.front();
          source.once.pop_front();
        }
      } else if (source.fn) {
        source.fn(out.data(), n, d->rate);
      }
      std::vector<float> left = out, right = out;
      if (source.stereo) {
        source.stereo(left.data(), right.data(), n, d->rate);
        // Devices get the mean of the two sides, while taps get the sides themselves: left 0.5 and
        // right 0.1 play as 0.3.
        for (UInt32 i = 0; i < n; ++i) out[i] = (left[i] + right[i]) * 0.5f;
      }
      if (target == s.defaultOutput) {
        // Recorded before muting is considered: a muting tap still has to receive what it silences
        // on the device.
        auto& mine = byProcess[source.pid];
        for (auto& side : mine) side.resize(n, 0.f);
        for (UInt32 i = 0; i < n; ++i) {
          mine[0][i] += left[i];
          mine[1][i] += right[i];
        }
      }
      auto& mix = mixes[target];
      // Sized even if the source is silenced, so that played() records a block of silence for it
      // and not a gap.
      mix.resize(n, 0.f);
      const bool silenced = target == s.defaultOutput && mutedByTap(source.pid);
      if (!silenced)
        for (UInt32 i = 0; i < n; ++i) mix[i] += out[i];
    }
    std::erase_if(s.sources, [](const SourceRecord& r) { return r.isOnce && r.once.empty(); });
    for (auto& p : produced) {
      auto& mix = mixes[p.device];
      mix.resize(p.mono.size(), 0.f);
      const bool silenced = p.device == s.defaultOutput && mutedByTap(p.pid);
      for (size_t i = 0; i < p.mono.size(); ++i) {
        if (!silenced) mix[i] += p.mono[i];
      }
      if (p.device == s.defaultOutput) {
        auto& mine = byProcess[p.pid];
        for (auto& side : mine) {
          side.resize(p.mono.size(), 0.f);
          // A proc's output is mono here, so both sides of a tap receive it.
          for (size_t i = 0; i < p.mono.size(); ++i) side[i] += p.mono[i];
        }
      }
    }

    // A tap's two channels: what the processes it does not exclude play, left and right.
    auto tapSignal = [&](const std::string& uuid, UInt32 n) {
      // Sums all the processes that the tap does not exclude; a uuid with no tap behind it leaves
      // both sides silent.
      std::array<std::vector<float>, 2> out{std::vector<float>(n, 0.f), std::vector<float>(n, 0.f)};
      for (const auto& [tid, t] : s.taps) {
        if (t.description.uuid != uuid) continue;
        for (const auto& [pid, sides] : byProcess) {
          AudioObjectID object = 0;
          for (const auto& [oid, p] : s.processes)
            if (p.desc.pid == pid) object = oid;
          const auto& ex = t.description.excludedProcesses;
          if (object != 0 && std::find(ex.begin(), ex.end(), object) != ex.end()) continue;
          for (size_t c = 0; c < 2; ++c)
            for (UInt32 i = 0; i < n && i < sides[c].size(); ++i) out[c][i] += sides[c][i];
        }
      }
      return out;
    };

    // Each device's input this cycle, per channel.
    std::map<AudioObjectID, std::vector<std::vector<float>>> inputs;
    for (auto id : s.order) {
      auto& d = s.devices[id];
      const UInt32 n = framesFor(d);
      auto mixIt = mixes.find(id);
      // Nothing is appended for a cycle in which no source or proc played to the device, so
      // played() does not count idle time.
      if (mixIt != mixes.end()) d.played.insert(d.played.end(), mixIt->second.begin(), mixIt->second.end());
      if (d.kind == Kind::hosted && s.driver.driver) {
        AudioServerPlugInIOCycleInfo cycle{};
        cycle.mOutputTime.mSampleTime = static_cast<Float64>(d.sampleTime);
        cycle.mInputTime.mSampleTime = static_cast<Float64>(d.sampleTime);
        if (mixIt != mixes.end()) {
          // The driver gets a copy because the operation takes a writable buffer, and the mix is
          // still needed below as the far signal of voice-processing units. Writing comes before
          // reading, so the driver has this cycle's output when it is asked for input.
          auto mix = mixIt->second;
          s.api().DoIOOperation(s.driver.driver, d.driverID, d.driverOut, 0, kAudioServerPlugInIOOperationWriteMix, n,
                                &cycle, mix.data(), nullptr);
        }
        std::vector<float> in(n, 0.f);
        s.api().DoIOOperation(s.driver.driver, d.driverID, d.driverIn, 0, kAudioServerPlugInIOOperationReadInput, n,
                              &cycle, in.data(), nullptr);
        inputs[id] = {std::move(in)};
      } else if (d.kind == Kind::sim) {
        std::vector<std::vector<float>> channels(d.inChannels, std::vector<float>(n, 0.f));
        if (d.signal)
          for (UInt32 c = 0; c < d.inChannels; ++c)
            for (UInt32 i = 0; i < n; ++i) channels[c][i] = d.signal(d.sampleTime + i, c);
        inputs[id] = std::move(channels);
      }
    }
    // A second pass, because an aggregate's channels begin with its main device's input, which the
    // first pass has to have produced.
    for (auto id : s.order) {
      auto& d = s.devices[id];
      if (d.kind != Kind::aggregate) continue;
      const UInt32 n = framesFor(d);
      std::vector<std::vector<float>> channels;
      if (auto* main = s.deviceByUID(d.mainUID)) {
        auto it = inputs.find(main->id);
        if (it != inputs.end()) channels = it->second;
        // Brings the list to the main device's channel count, so the tap channels follow at the
        // position that createAggregateDevice() counted on.
        channels.resize(main->inChannels, std::vector<float>(n, 0.f));
      }
      for (const auto& uuid : d.tapUUIDs) {
        auto [left, right] = tapSignal(uuid, n);
        channels.push_back(std::move(left));
        channels.push_back(std::move(right));
      }
      inputs[id] = std::move(channels);
    }
    // From here on sampleTime is the end of the cycle. The first pump(480) at 48000 gives output
    // procs time 0 and stamps the input calls below with 480.
    for (auto id : s.order) s.devices[id].sampleTime += framesFor(s.devices[id]);

    // The key is an IO proc's id here, not a process's. A proc on a device with both directions
    // was already called for output above and is called a second time for input.
    for (auto& [pid, p] : s.procs) {
      if (!p.running) continue;
      auto* d = s.device(p.device);
      if (!d || d->inChannels == 0) continue;
      ProcCall call{pid, p.block, p.dispatch, {}, d->inChannels, framesFor(*d), d->sampleTime};
      const auto& channels = inputs[p.device];
      call.input.assign(static_cast<size_t>(call.frames) * call.channels, 0.f);
      // Interleaves frame by frame: with 3 channels, frame 2 of channel 1 goes to index 7.
      // Channels that are missing or short stay silent.
      for (UInt32 c = 0; c < call.channels && c < channels.size(); ++c)
        for (UInt32 i = 0; i < call.frames && i < channels[c].size(); ++i) call.input[i * call.channels + c] = channels[c][i];
      procCalls.push_back(std::move(call));
    }
    for (auto* unit : s.units) {
      if (!unit->running()) continue;
      auto* d = s.device(unit->source());
      if (!d) continue;
      std::vector<float> far;
      Float64 farRate = 48000;
      if (unit->subtype() == kAudioUnitSubType_VoiceProcessingIO) {
        // The far signal is the mix of the unit's own output device after muting, the sound that
        // an echo would come from.
        if (auto it = mixes.find(unit->device()); it != mixes.end()) far = it->second;
        if (auto* out = s.device(unit->device())) farRate = out->rate;
        // With nothing played, the canceller still gets a silent block as long as the cycle at the
        // output device's rate.
        if (far.empty()) far.assign(static_cast<size_t>(std::llround(frames48 * farRate / 48000.0)), 0.f);
      }
      // The input is copied, since several units may read the same device.
      unitCalls.push_back({unit, inputs[d->id], d->rate, d->sampleTime, std::move(far), farRate});
    }
  }

  for (auto& call : procCalls) {
    // The closure owns the samples and the block, because on a queue it may run after pump() has
    // returned; the buffer list is built inside it so that it points at the closure's own samples.
    auto run = [call = std::move(call)]() mutable {
      AudioBufferList list{};
      list.mNumberBuffers = call.channels > 0 ? 1 : 0;
      list.mBuffers[0] = {call.channels, static_cast<UInt32>(call.input.size() * sizeof(float)), call.input.data()};
      AudioTimeStamp now{}, inTime{};
      now.mSampleTime = inTime.mSampleTime = static_cast<Float64>(call.sampleTime);
      (*call.block)(&now, call.channels > 0 ? &list : nullptr, &inTime, nullptr, nullptr);
    };
    if (call.dispatch.queue) {
      auto* queue = call.dispatch.queue;
      queue->async(std::move(run));
    } else {
      const IOProcID id = call.id;
      {
        std::lock_guard lock(state_->mutex);
        // Checked again, since a call made earlier in this loop, or another thread, may have
        // stopped or destroyed the proc after the snapshot was taken.
        if (!state_->procs.count(id) || !state_->procs[id].running) continue;
        state_->enterCall({nullptr, id});
      }
      run();
      state_->leaveCall({nullptr, id});
    }
  }
  for (auto& call : unitCalls) {
    {
      std::lock_guard lock(state_->mutex);
      // Membership is tested before the pointer is followed: the unit may have been destroyed
      // since the snapshot.
      if (!state_->units.count(call.unit) || !call.unit->running()) continue;
      state_->enterCall({call.unit, 0});
    }
    // Runs without the lock, so the client's callback may call stop() on its own unit; the wait
    // there passes over the calling thread.
    call.unit->deliver(std::move(call.input), call.rate, call.sampleTime, std::move(call.far), call.farRate);
    state_->leaveCall({call.unit, 0});
  }
}

runtime::Timer SimAudioSystem::runOnClock(runtime::Duration period, runtime::RunLoop& loop) {
  std::weak_ptr<State> weak = state_;
  // The period counts microseconds: 10000 of them make 480 frames.
  const auto frames = static_cast<UInt32>(std::llround(48000.0 * period.count() / 1e6));
  // The timer does not keep the system alive, and a tick after its end does nothing. The system
  // has to be owned by a shared_ptr, or there is nothing to lock and no tick pumps.
  auto self = weak_from_this();
  return runtime::Timer::every(period, [self, frames] {
    if (auto system = self.lock()) system->pump(frames);
  }, loop);
}

}  // namespace ondrel::platform::audio
