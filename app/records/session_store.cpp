#include "app/records/session_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/records/head_index.h"
#include "app/records/record_digest.h"
#include "app/records/record_list.h"
#include "app/records/records_locale.h"
#include "app/records/session_decode.h"
#include "app/records/unicode_text.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/serial_queue.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/storage/trash.h"
#include "platform/text/unicode.h"

namespace ondrel {

namespace fs = std::filesystem;
namespace storage = platform::storage;
using platform::runtime::RunLoop;
using platform::runtime::Timer;

namespace {

constexpr const char* kRecordFile = "session.json";
constexpr const char* kSystemAudio = "system.m4a";
constexpr const char* kMicAudio = "mic.m4a";
constexpr size_t kLongRecordBytes = size_t(16) << 20;

fs::path partialOf(const fs::path& file) {
  fs::path p = file;
  p.replace_extension("aac");
  return p;
}

// "yyyyMMdd-HHmmss" of the local date and time.
std::string stamp(Date date) {
  auto c = records_locale::civil(date);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string randomHex4() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", unsigned(rng() & 0xFFFF));
  return buf;
}

Date now() { return RunLoop::main().date(); }

void sortNewestFirst(std::vector<Session>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Session& a, const Session& b) { return a.startedAt > b.startedAt; });
}

std::optional<VoiceNames> nonEmpty(VoiceNames map) {
  if (map.empty()) return std::nullopt;
  return map;
}
std::optional<VoiceGuesses> nonEmpty(VoiceGuesses map) {
  if (map.empty()) return std::nullopt;
  return map;
}

void writeRecord(const Session& record, const fs::path& dir) {
  auto text = encodeSession(record);
  if (!text) return;
  (void)storage::createFolder(dir);
  if (auto error = storage::writeAtomically(dir / kRecordFile, *text))
    debugLog("records: could not save " + record.id + ": " + error->message());
}

}  // namespace

SessionStore::SessionStore(std::optional<fs::path> root, std::shared_ptr<AudioFinisher> finisher)
    : root_(root ? *root : defaultRoot()),
      finisher_(std::move(finisher)),
      self_(std::make_shared<SessionStore*>(this)),
      audioQueue_(std::make_unique<platform::runtime::SerialQueue>("app.ondrel.desktop.records")),
      saveQueue_(std::make_unique<platform::runtime::SerialQueue>("app.ondrel.desktop.records-save")) {
  (void)storage::createFolder(root_);
  load();
}

SessionStore::~SessionStore() {
  self_.reset();
  saveWork_.clear();
  saveQueue_.reset();  // writes what was handed over, then joins
  audioQueue_.reset();  // finishes what was started, then joins
}

fs::path SessionStore::defaultRoot() {
  return supportFolderIn(storage::applicationSupport(), DevBuild::isDevelopment()) / "Sessions";
}

bool SessionStore::isSafeID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// ---- lookup ----------------------------------------------------------------------------------------

std::optional<size_t> SessionStore::index(const std::string& id) const {
  for (;;) {
    const auto& list = sessions.peek();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].id == id) return i;
    if (!pending_) return std::nullopt;
    // Not listed yet, perhaps: the listing is the store's to finish, whoever asks (no store is const).
    const_cast<SessionStore*>(this)->finishReading();
  }
}

std::optional<Session> SessionStore::session(const std::optional<std::string>& id) const {
  if (const Session* s = find(id)) return *s;
  return std::nullopt;
}

const Session* SessionStore::find(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  auto i = index(*id);
  return i ? &sessions.peek()[*i] : nullptr;
}

std::optional<Date> SessionStore::liveStart() const {
  const Session* s = liveRecord();
  if (!s) return std::nullopt;
  return s->startedAt;
}

uint64_t SessionStore::revision(const std::string& id) const {
  auto [at, added] = revisions_.try_emplace(id, 0);
  if (added) at->second = ++lastRevision_;
  return at->second;
}

template <class F>
bool SessionStore::edit(const std::string& id, F&& change) {
  auto i = index(id);
  if (!i) return false;
  forgetDigest(*i);
  revisions_.erase(id);
  sessions.modify([&](std::vector<Session>& list) {
    change(list[*i]);
    list[*i].digest = {};
  });
  return true;
}

const Session* SessionStore::liveRecord() const { return find(liveID.peek()); }

fs::path SessionStore::folder(const std::string& id) const {
  auto it = loadedFrom_.find(id);
  return it != loadedFrom_.end() ? it->second : root_ / id;
}

bool SessionStore::idTaken(const std::string& id) const {
  return index(id).has_value() || storage::entryExists(root_ / id);
}

// ---- loading ---------------------------------------------------------------------------------------

// What reading one entry of the store folder gave.
struct SessionStore::ReadEntry {
  bool folder = false;
  bool linked = false;  // a symbolic link: never read or written through
  bool readable = false;
  bool partialAudio = false;  // the folder holds a recording not yet finished
  size_t staleRemoved = 0;
  size_t bytes = 0;  // of its record file
  std::optional<Session> record;
  // Its folder's stamp, when the look through it found nothing to do there (or a kept look still holds).
  std::optional<HeadIndex::Stamp> plainFolder;
};

namespace {

using ReadEntry = SessionStore::ReadEntry;

constexpr std::string_view kTemporaryPrefix = "session.json.tmp-";
static_assert(kTemporaryPrefix.starts_with(kRecordFile));

// A temporary file of a save ("session.json.tmp-<pid>-...") whose writer is gone: a kill during the save.
bool staleTemporary(const std::string& name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const char* digits = name.c_str() + kTemporaryPrefix.size();
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '-' || pid <= 0) return false;
  if (pid_t(pid) == ::getpid()) return false;
  return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// One pass over a record folder: its partial recordings, and the stale temporary files it removes. Takes
// the open folder and closes it. With `settledBy`, the folder's stamp is kept when nothing was found and the
// folder had last changed by then: a change after the pass then changes the stamp, even on a file system
// whose times are coarse.
void scanFolder(int dir, ReadEntry& e, std::optional<Date> settledBy = std::nullopt) {
  struct stat st {};
  const bool stamped = settledBy && ::fstat(dir, &st) == 0;
  bool anything = false;  // a recording, or a save's temporary file (its writer alive or gone)
  // getdents64 into a buffer on the stack: a DIR stream would allocate 32 KB and stat the folder again.
  alignas(dirent64) char buffer[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "system.aac" || name == "mic.aac") {
        e.partialAudio = anything = true;
      } else if (name.starts_with(kTemporaryPrefix)) {
        anything = true;
        if (staleTemporary(std::string(name)) && ::unlinkat(dir, entry->d_name, 0) == 0) ++e.staleRemoved;
      }
    }
  }
  ::close(dir);
  if (stamped && !anything) {
    const HeadIndex::Stamp stamp = HeadIndex::Stamp::of(st);
    const int64_t by = std::chrono::duration_cast<std::chrono::nanoseconds>(settledBy->time_since_epoch()).count();
    if (std::max(stamp.modified, stamp.changed) <= by) e.plainFolder = stamp;
  }
}

// The cores this process may run on: more threads than that only add switching.
size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The names in the open folder `dir` ("." and ".." left out), sorted; none when it cannot be read. One
// buffer of directory entries: a path per entry and its parsing would cost more than reading the folder.
std::vector<std::string> listNames(int dir) {
  std::vector<std::string> names;
  if (dir < 0) return names;
  std::unique_ptr<char[]> buffer(new char[size_t(1) << 15]);
  for (;;) {
    const ssize_t n = ::getdents64(dir, buffer.get(), size_t(1) << 15);
    if (n < 0) return {};
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}


// The record file of a folder, as read into `bytes` (none when it could not be).
void takeRecordFile(std::optional<std::string_view> bytes, ReadEntry& e) {
  e.folder = true;
  e.readable = bytes.has_value();
  e.bytes = bytes ? bytes->size() : 0;
  if (bytes) e.record = session_decode::decode(*bytes, true);
}

// Reads and decodes the entry `name` of `root`, open as `rootFolder` (-1 when it could not be opened).
// `settledBy`: as for scanFolder.
void readEntry(const fs::path& root, int rootFolder, const std::string& name, storage::FileReader& reader,
               ReadEntry& e, std::optional<Date> settledBy = std::nullopt) {
  // A folder itself, not a link to one; anything else (a link, a file, a folder that cannot be opened)
  // is told apart by its name below.
  const int dir = rootFolder >= 0 ? ::openat(rootFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : ::open((root / name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    const fs::path entry = root / name;
    e.folder = storage::isFolder(entry);
    if (!e.folder) return;
    std::error_code ec;
    e.linked = fs::is_symlink(fs::symlink_status(entry, ec));
    if (e.linked) return;
    auto bytes = reader.read(entry / kRecordFile, session_decode::kPadding);
    e.readable = bytes.has_value();
    if (bytes) e.record = session_decode::decode(*bytes, true);
    return;
  }
  takeRecordFile(reader.read(dir, kRecordFile, session_decode::kPadding), e);
  scanFolder(dir, e, settledBy);
}

// The record file of the entry `name` of the open root, opened through no link (the folder or the file):
// -1 when it cannot be, a link among them included.
int openRecordFile(int rootFolder, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const std::string path = name + "/" + kRecordFile;
  return int(::syscall(SYS_openat2, rootFolder, path.c_str(), &how, sizeof how));
}

// Reads `name` of the open root `rootFolder` whole, after its head of a file of `size` bytes: its record and
// its folder, unless `plain`, the stamp the folder bore when a look through it found nothing to do, still
// holds. A folder that cannot be opened now (one replaced by a link since its head was kept) is told of as
// any entry is. `settledBy`: as for scanFolder.
void readWhole(const fs::path& root, int rootFolder, const std::string& name, size_t size, storage::FileReader& reader,
               ReadEntry& e, const std::optional<HeadIndex::Stamp>& plain, Date settledBy) {
  if (plain) {
    const int fd = openRecordFile(rootFolder, name);
    if (fd >= 0) {
      takeRecordFile(reader.readOpen(fd, session_decode::kPadding, size), e);
      e.plainFolder = plain;
      return;
    }
  }
  const int dir = ::openat(rootFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return readEntry(root, rootFolder, name, reader, e, settledBy);
  takeRecordFile(reader.read(dir, kRecordFile, session_decode::kPadding, nullptr, size), e);
  scanFolder(dir, e, settledBy);
}

// The record of the open file `fd` of `size` bytes without its lines, when the file is laid out as the store
// writes it (sorted keys, two spaces a level, no raw line break inside a text) and its first `headBytes`
// and last `tailBytes` bytes hold all but the lines: its head up to the lines' "[" and its tail from their
// "]", which closes the last array two spaces in, read as one record.
std::optional<Session> headOf(int fd, size_t size, size_t headBytes, size_t tailBytes) {
  static constexpr std::string_view open = "\n  \"lines\": [\n", close = "\n  ]";
  if (size <= headBytes + tailBytes) return std::nullopt;
  thread_local std::string text;
  text.resize(headBytes + tailBytes);  // not cleared: read into
  if (::pread(fd, text.data(), headBytes, 0) != ssize_t(headBytes)) return std::nullopt;
  const size_t lines = std::string_view(text.data(), headBytes).find(open);
  if (lines == std::string_view::npos) return std::nullopt;
  const size_t head = lines + open.size() - 1;  // up to the "["
  if (::pread(fd, text.data() + head, tailBytes, off_t(size - tailBytes)) != ssize_t(tailBytes)) return std::nullopt;
  const size_t end = std::string_view(text.data() + head, tailBytes).rfind(close);
  if (end == std::string_view::npos) return std::nullopt;
  const size_t from = head + end + close.size() - 1;  // the "]"
  const size_t length = head + (head + tailBytes - from);
  std::memmove(text.data() + head, text.data() + from, length - head);
  return session_decode::decode(std::string_view(text.data(), length), false);
}

// Reads the entry `name` of `root` as readEntry does, but of a long record only its head, leaving its
// lines and its folder's other files for readWhole; true when it read the entry whole. A head kept in
// `kept` for the file as it is now is taken without opening the file. `stamp`: the file's, when it was found;
// `plain`: the folder's kept stamp, when the folder still bears it. `settledBy`: as for scanFolder.
bool readHead(const fs::path& root, int rootFolder, const std::string& name, const HeadIndex& kept,
              storage::FileReader& reader, ReadEntry& e, std::optional<HeadIndex::Stamp>& stamp,
              std::optional<HeadIndex::Stamp>& plain, Date settledBy) {
  struct stat st {};
  std::optional<Session> head;
  if (!kept.entries().empty() && rootFolder >= 0 &&
      ::fstatat(rootFolder, (name + "/" + kRecordFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    stamp = HeadIndex::Stamp::of(st);
    if (const HeadIndex::Entry* known = kept.find(name, *stamp)) {
      head.emplace();
      head->id = known->id;
      head->startedAt = known->startedAt;
      struct stat folder {};
      if (known->folder && ::fstatat(rootFolder, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(folder.st_mode) && HeadIndex::Stamp::of(folder) == *known->folder)
        plain = known->folder;
    }
  }
  const int fd = head || rootFolder < 0 ? -1 : openRecordFile(rootFolder, name);
  // Most records end in a few hundred bytes after their lines; one with long notes takes a second look.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    stamp = HeadIndex::Stamp::of(st);
    head = headOf(fd, size_t(st.st_size), 1024, 4096);
    if (!head) head = headOf(fd, size_t(st.st_size), 4096, 65536);
  }
  if (fd >= 0) ::close(fd);
  if (!head) {
    if (fd < 0) stamp.reset();
    readEntry(root, rootFolder, name, reader, e, settledBy);
    return true;
  }
  e.folder = true;
  e.readable = true;
  e.bytes = size_t(st.st_size);
  e.record = std::move(head);
  return false;
}

// The test hook run before each record a reading's own thread reads whole: called under its lock shared,
// set under it alone, so that once it is reset no reading still runs the one before.
std::shared_mutex hookMutex;
std::function<void(const std::string&)> beforeThreadRead;
std::atomic<bool> hooked{false};

void runBeforeThreadRead(const std::string& entry) {
  if (!hooked.load(std::memory_order_relaxed)) return;
  std::shared_lock lock(hookMutex);
  if (beforeThreadRead) beforeThreadRead(entry);
}

}  // namespace

// The listing of a store folder and the reading and decoding of its entries, spread over worker threads:
// decoding is most of a long store's load. Each entry's result lands in its own slot, so the taker sees
// them in listing order. Begun on a thread of its own, it runs while its starter does other work.
//
// Begun ahead with `heads`, it first reads what each record holds besides its lines (a long record's
// head and tail only), orders the records by start, newest first, and then reads them whole in that
// order: the newest can be listed while the older ones are still being read.
class SessionStore::Reading {
 public:
  // `heads`: the heads of its records are read first, taken from the file `kept` where they are kept.
  Reading(fs::path root, bool heads, fs::path kept = {})
      : root_(std::move(root)), heads_(heads), keptFile_(std::move(kept)), settledBy_(now() - kSettling) {}
  ~Reading() {
    stopping_ = true;
    join();
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  const fs::path& root() const { return root_; }
  bool heads() const { return heads_; }

  // Lists and reads on the calling thread and its workers.
  void run() {
    list();
    spawnWorkers();
    work(By::caller);
    joinWorkers();
  }
  // The same on a thread of its own.
  void start() {
    try {
      lead_ = std::thread([this] {
        list();
        spawnWorkers();
        work(By::lead);
      });
    } catch (const std::system_error&) {
      run();
    }
  }
  // The entries and what reading each gave, once every one is read: the calling thread reads what is
  // left alongside the workers.
  std::pair<std::vector<std::string>, std::vector<ReadEntry>> take() {
    waitListed();
    work(By::caller);
    join();
    return {std::move(entries_), std::move(out_)};
  }

  // With heads: the entries whose head holds a record, newest first (equal starts in listing order),
  // once every head is read. The entries and their slots stay where they are until `take`.
  const std::vector<size_t>& ordered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ordered_; });
    return order_;
  }
  const std::vector<std::string>& entries() const { return entries_; }
  // The start each head gives, by place in the order; whether some head's id is not its folder's name.
  const std::vector<Date>& starts() const { return starts_; }
  bool elsewhere() const { return elsewhere_; }
  // Entry `i`, once it is read whole. Once the reading's threads have given way, one of them may be
  // reading it at a priority that a busy core never serves: the caller reads it too, and the first
  // reading done is taken.
  ReadEntry& whole(size_t i) {
    if (!whole_[i] && yielding_) {
      ReadEntry e;
      storage::FileReader reader;
      readWhole(root_, rootFolder_, entries_[i], sizes_[i], reader, e, plain_[i], settledBy_);
      publish(i, std::move(e));
    }
    if (!whole_[i]) {
      std::unique_lock lock(mutex_);
      awaited_ = i;
      changed_.wait(lock, [&] { return bool(whole_[i]); });
      awaited_ = SIZE_MAX;
    }
    return out_[i];
  }
  // Reads what is left on the calling thread too.
  void help() { work(By::caller); }
  // Every record is taken: what the reading's threads still read is dropped, so they can be left to end
  // when they do.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stopping_ = true;
    std::vector<ReadEntry>().swap(out_);
  }
  // The heads to keep for the next reading, once every entry is read whole: none when those kept hold.
  std::optional<std::vector<HeadIndex::Entry>> headsToKeep() {
    std::lock_guard lock(mutex_);
    std::vector<HeadIndex::Entry> heads;
    for (auto& head : known_)
      if (head) heads.push_back(*head);
    if (heads == kept_.entries()) return std::nullopt;
    return heads;
  }
  const fs::path& keptFile() const { return keptFile_; }
  // What is left to read yields to the threads of the caller's process that have other work.
  void yield() { yielding_ = true; }
  // What is left is wanted soon, though not on the calling thread: a thread or two of its own priority read
  // it beside the one that gave way. Once; from the thread that takes the records.
  void hurry() {
    if (!helpers_.empty()) return;
    const size_t left = order_.size() - std::min(order_.size(), nextWhole_.load());
    // Two at most: more would take the cores and the memory map from the thread that asked, as it draws.
    const size_t threads = std::min({std::max<size_t>(1, usableCores() - 1), size_t(2), left / kEntriesPerThread + 1});
    for (size_t t = 0; t < threads; ++t) {
      try {
        helpers_.emplace_back([this] { work(By::helper); });
      } catch (const std::system_error&) {
        break;  // the thread that gave way reads on
      }
    }
  }
  // `done` runs on a worker once every entry is read whole (at once when they are).
  void whenRead(std::function<void()> done) {
    std::unique_lock lock(mutex_);
    if (unread_ == 0 && listed_) {
      lock.unlock();
      done();
      return;
    }
    done_ = std::move(done);
  }

 private:
  void list() {
    // Entries (the root's own) are opened by name in the open root: no walk of the whole path for each.
    rootFolder_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    entries_ = listNames(rootFolder_);
    out_.resize(entries_.size());
    if (heads_) {
      if (!keptFile_.empty()) kept_ = HeadIndex::read(keptFile_, root_);
      stamps_.resize(entries_.size());
      plain_.resize(entries_.size());
      known_.resize(entries_.size());
    }
    whole_.reset(new std::atomic<bool>[entries_.size()]());
    std::lock_guard lock(mutex_);
    unread_ = entries_.size();
    headsLeft_ = entries_.size();
    listed_ = true;
    if (entries_.empty()) ordered_ = true;
    changed_.notify_all();
  }
  void waitListed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return listed_; });
  }
  static constexpr size_t kEntriesPerThread = 32;
  void spawnWorkers() {
    constexpr size_t kMaxThreads = 8;
    // Begun ahead, the reading leaves a core to the thread that starts the process meanwhile.
    const size_t cores = heads_ ? std::max<size_t>(1, usableCores() - 1) : usableCores();
    const size_t threads = std::min({cores, kMaxThreads, entries_.size() / kEntriesPerThread + 1});
    for (size_t t = 1; t < threads; ++t) {
      try {
        workers_.emplace_back([this] { work(By::worker); });
      } catch (const std::system_error&) {
        break;  // fewer threads, same result
      }
    }
  }
  // Who reads: the thread that wants the records, or one of the reading's own (the lead goes on last; a
  // helper, begun when the rest is wanted soon, never gives way).
  enum class By { caller, lead, worker, helper };
  void work(By by) {
    storage::FileReader reader;
    if (!heads_) {
      for (size_t i = next_++; i < entries_.size(); i = next_++) {
        readEntry(root_, rootFolder_, entries_[i], reader, out_[i]);
        read(i);
      }
      return;
    }
    size_t headsRead = 0;
    for (size_t i = next_++; i < entries_.size(); i = next_++) {
      if (stopping_ ||
          readHead(root_, rootFolder_, entries_[i], kept_, reader, out_[i], stamps_[i], plain_[i], settledBy_)) {
        known_[i] = keptHead(i, out_[i]);  // read whole for want of a head: its head is kept all the same
        read(i);
      }
      ++headsRead;
    }
    {
      std::unique_lock lock(mutex_);
      headsLeft_ -= headsRead;
      if (headsLeft_ == 0 && !ordering_) {
        ordering_ = true;
        lock.unlock();
        order();
      } else {
        changed_.wait(lock, [&] { return ordered_; });
      }
    }
    auto readAt = [&](size_t i) {
      if (by != By::caller) runBeforeThreadRead(entries_[i]);
      if (whole_[i]) return;
      ReadEntry e;
      if (!stopping_) readWhole(root_, rootFolder_, entries_[i], sizes_[i], reader, e, plain_[i], settledBy_);
      publish(i, std::move(e));
    };
    bool gaveWay = false;
    for (size_t k = nextWhole_++; k < order_.size(); k = nextWhole_++) {
      readAt(order_[k]);
      if ((by == By::lead || by == By::worker) && !gaveWay && yielding_) {
        // One thread goes on, when a core has nothing else to run: the window being drawn keeps the
        // cores, and each change of the process's memory map (a heap that grows, a library loaded)
        // waits for fewer cores to flush. A lookup that needs the rest reads it itself; a search has
        // helpers read it.
        if (by == By::worker) break;
        const sched_param idle{};
        (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
        gaveWay = true;
      }
    }
    // A helper then reads too what the others took and have not read yet (the thread that gave way may not
    // be run for long): the first reading done is taken.
    if (by == By::helper)
      for (size_t i : order_)
        if (!whole_[i] && !stopping_) readAt(i);
  }
  void order() {
    std::vector<size_t> made;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (out_[i].record) made.push_back(i);
    std::stable_sort(made.begin(), made.end(),
                     [&](size_t a, size_t b) { return out_[a].record->startedAt > out_[b].record->startedAt; });
    starts_.reserve(made.size());
    sizes_.resize(entries_.size());
    for (size_t i : made) {
      starts_.push_back(out_[i].record->startedAt);
      sizes_[i] = out_[i].bytes;
      elsewhere_ = elsewhere_ || out_[i].record->id != entries_[i];
    }
    std::lock_guard lock(mutex_);
    order_ = std::move(made);
    ordered_ = true;
    changed_.notify_all();
  }
  // The head to keep of entry `i`, read whole as `e`: none when its file was not found or held no record.
  std::optional<HeadIndex::Entry> keptHead(size_t i, const ReadEntry& e) const {
    if (!stamps_[i] || !e.record) return std::nullopt;
    return HeadIndex::Entry{entries_[i], *stamps_[i], e.record->id, e.record->startedAt, e.plainFolder};
  }
  // Entry `i` is read whole as `e`, unless another thread's reading of it came first.
  void publish(size_t i, ReadEntry&& e) {
    std::function<void()> done;
    std::optional<HeadIndex::Entry> head = heads_ ? keptHead(i, e) : std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || whole_[i]) return;
      if (heads_) known_[i] = std::move(head);
      out_[i] = std::move(e);
      whole_[i] = true;
      if (--unread_ == 0) done = std::move(done_);
      if (i == awaited_) changed_.notify_all();
    }
    if (done) done();
  }
  // Entry `i` is read whole in its slot.
  void read(size_t i) {
    std::function<void()> done;
    {
      std::lock_guard lock(mutex_);
      whole_[i] = true;
      if (--unread_ == 0) done = std::move(done_);
      // Only a taker waiting for this entry is woken: one for every entry would cost more than the reading.
      if (i == awaited_) changed_.notify_all();
    }
    if (done) done();
  }
  void joinWorkers() {
    for (auto& w : workers_) w.join();
    workers_.clear();
    for (auto& h : helpers_) h.join();
    helpers_.clear();
  }
  void join() {
    if (lead_.joinable()) lead_.join();
    joinWorkers();
    if (rootFolder_ >= 0) ::close(rootFolder_);
    rootFolder_ = -1;
  }

  const fs::path root_;
  const bool heads_;
  const fs::path keptFile_;
  // A folder last changed by then is known to have changed since when its stamp differs: one changed later
  // may bear a time it had already, on a file system whose times are coarse, and is looked through again.
  static constexpr std::chrono::seconds kSettling{2};
  const Date settledBy_;
  HeadIndex kept_;  // read by the listing before `listed_` is set
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listed_ = false, closed_ = false;
  bool ordering_ = false, ordered_ = false;
  size_t unread_ = 0, headsLeft_ = 0;
  size_t awaited_ = SIZE_MAX;  // the entry a taker waits to be read whole
  std::function<void()> done_;
  // Written by the listing before `listed_` is set, read after.
  std::vector<std::string> entries_;  // names in the root
  std::vector<ReadEntry> out_;
  std::unique_ptr<std::atomic<bool>[]> whole_;  // by entry: read whole
  // Written before `ordered_` is set, read after.
  std::vector<size_t> order_;
  std::vector<Date> starts_;
  std::vector<size_t> sizes_;  // of each record file as its head was read, by entry
  std::vector<std::optional<HeadIndex::Stamp>> stamps_;  // of each record file whose head was read, by entry
  std::vector<std::optional<HeadIndex::Stamp>> plain_;   // of each folder whose kept look still holds, by entry
  std::vector<std::optional<HeadIndex::Entry>> known_;   // the heads of the entries read whole, by entry
  bool elsewhere_ = false;
  int rootFolder_ = -1;
  std::atomic<size_t> next_{0}, nextWhole_{0};
  std::atomic<bool> yielding_{false}, stopping_{false};
  std::thread lead_;
  std::vector<std::thread> workers_, helpers_;
};

// What a search reads of the records a reading begun ahead lists (RecordDigest), made on a thread of the store's
// own once they are listed rather than as they are read: the start lists them sooner, and the main thread makes
// none but the few a search needs at once. The thread reads a record's lines where the list keeps them: the
// store forgets a record's job before it changes or drops those lines, and a digest is handed in only to the
// record as it was when its job was given.
class SessionStore::Digesting {
 public:
  struct Job {
    std::string id;
    Session titled;  // what the record's display title is made of (made on the thread: it can take a while)
    LineList::Texts lines;
    std::shared_ptr<const PackedLines> packed;  // what `lines` reads, when packed
    uint64_t revision = 0;
    std::shared_ptr<const RecordDigest> made;
  };
  using HandIn = std::function<void(std::vector<Job>)>;

  explicit Digesting(HandIn handIn) : handIn_(std::move(handIn)) {}
  ~Digesting() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Digesting(const Digesting&) = delete;
  Digesting& operator=(const Digesting&) = delete;

  // False when no thread could be begun for them.
  bool add(std::vector<Job> jobs) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    for (Job& j : jobs) jobs_.push_back(std::move(j));
    wake_.notify_all();
    return true;
  }
  // The lines of record `id` are to change or go: its job is dropped, or waited for while it is made.
  void forget(const std::string& id) {
    std::unique_lock lock(mutex_);
    std::erase_if(jobs_, [&](const Job& j) { return j.id == id; });
    ++forgetting_;
    done_.wait(lock, [&] { return busy_ != id; });
    --forgetting_;
  }
  void await() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return jobs_.empty() && busy_.empty(); });
  }

 private:
  // Handed in in batches of about this many lines, and whenever no job is left.
  static constexpr size_t kLinesAHandIn = 50000;

  void run() {
    std::vector<Job> made;
    size_t lines = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = job.id;
      lock.unlock();
      job.made = RecordDigest::of(job.titled.displayTitle(), job.lines);
      lines += job.lines.size() + 1;
      made.push_back(std::move(job));
      lock.lock();
      if (jobs_.empty() || lines >= kLinesAHandIn) {
        lock.unlock();
        handIn_(std::exchange(made, {}));
        lines = 0;
        lock.lock();
      }
      busy_.clear();
      // Woken only when it can matter to them: each wake-up of a waiter costs more than a small record.
      if (forgetting_ || jobs_.empty()) done_.notify_all();
    }
  }

  const HandIn handIn_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Job> jobs_;
  std::string busy_;  // the record whose lines are being read
  size_t forgetting_ = 0;  // callers of forget() waiting
  bool stopping_ = false;
  std::thread thread_;
};

void SessionStore::digestLater(const std::vector<Session>& list) {
  std::vector<Digesting::Job> jobs;
  for (const Session& s : list) {
    if (s.digest.made || s.digest.coming) continue;
    s.digest.coming = true;
    Digesting::Job& job = jobs.emplace_back();
    job.id = s.id;
    job.titled.title = s.title;
    job.titled.renamed = s.renamed;
    job.titled.startedAt = s.startedAt;
    job.titled.sourceFile = s.sourceFile;
    if (s.notes && s.notes->title) job.titled.notes.emplace().title = s.notes->title;
    job.lines = s.lines.texts();
    job.packed = s.lines.sharedPacked();
    job.revision = revision(s.id);
  }
  if (jobs.empty()) return;
  if (!digesting_)
    digesting_ = std::make_unique<Digesting>([weak = std::weak_ptr<SessionStore*>(self_)](std::vector<Digesting::Job> made) {
      RunLoop::main().post([weak, made = std::move(made)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        SessionStore& store = **self;
        // Each to its record as it was given: the same lines, unchanged since.
        std::unordered_map<std::string_view, const Digesting::Job*> by;
        for (const auto& m : made) by.emplace(m.id, &m);
        bool any = false;
        for (const Session& s : store.sessions.peek()) {
          if (!s.digest.coming) continue;
          const auto m = by.find(s.id);
          if (m == by.end()) continue;
          const Digesting::Job& job = *m->second;
          if (job.lines.identity() != s.lines.identity() || job.lines.size() != s.lines.size() ||
              job.revision != store.revision(s.id))
            continue;
          s.digest.made = job.made;
          s.digest.coming = false;
          any = true;
        }
        if (any) store.digestsMade.set(store.digestsMade.peek() + 1);
      });
    });
  if (!digesting_->add(std::move(jobs)))
    for (const Session& s : list) s.digest.coming = false;  // made by the search as it needs them
}

void SessionStore::forgetDigest(size_t i) {
  if (digesting_) digesting_->forget(sessions.peek()[i].id);
}

void SessionStore::awaitDigests() {
  if (digesting_) digesting_->await();
}

namespace {

std::mutex startedMutex;
std::unique_ptr<SessionStore::Reading> started;

// The reading begun for `root`, taken; none when none was begun for that folder.
std::unique_ptr<SessionStore::Reading> takeStarted(const fs::path& root) {
  std::unique_ptr<SessionStore::Reading> taken;
  {
    std::lock_guard lock(startedMutex);
    if (!started) return nullptr;
    taken = std::move(started);
  }
  if (taken->root() == root) return taken;
  return nullptr;  // another folder's: finished and dropped
}

}  // namespace

void SessionStore::setBeforeThreadReadForTesting(std::function<void(const std::string&)> hook) {
  std::unique_lock lock(hookMutex);
  hooked = bool(hook);
  beforeThreadRead = std::move(hook);
}

void SessionStore::startReading(std::optional<fs::path> root) {
  const fs::path folder = root ? *root : defaultRoot();
  auto reading = std::make_unique<Reading>(folder, true, HeadIndex::fileFor(folder));
  (void)storage::createFolder(reading->root());
  reading->start();
  std::unique_ptr<Reading> earlier;
  std::lock_guard lock(startedMutex);
  earlier = std::exchange(started, std::move(reading));
}

bool SessionStore::accept(const std::string& name, ReadEntry& e, std::set<std::string>* taken,
                        std::vector<std::string>& toFinish) {
  if (!e.folder) return false;
  auto entry = [&] { return root_ / name; };
  auto file = [&] { return entry() / kRecordFile; };
  if (e.linked) {
    debugLog("records: skipped " + entry().string() + ": a linked folder");
    return false;
  }
  if (e.staleRemoved)
    debugLog("records: removed " + std::to_string(e.staleRemoved) + " unfinished save(s) in " + entry().string());
  if (!e.readable) {
    debugLog("records: skipped " + entry().string() + ": no readable " + kRecordFile);
    return false;
  }
  auto& record = e.record;
  if (!record) {
    debugLog("records: skipped " + file().string() + ": not a valid record");
    return false;
  }
  if (!isSafeID(record->id)) {
    debugLog("records: skipped " + file().string() + ": its id cannot name a folder");
    return false;
  }
  if (!record->endedAt) {
    const LineList& lines = record->lines;
    double length = lines.empty() ? 0 : lines.time(lines.size() - 1) + 5;
    length = std::clamp(length, -1e11, 1e11);  // an absurd line time must not overflow the date
    record->endedAt = record->startedAt + std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::duration<double>(length));
  }
  if (name != record->id) {
    // A copy or a sync conflict: a record with a taken id gets its own, as a new meeting would.
    if (taken && !taken->insert(record->id).second) {
      const std::string base = record->id;
      std::string id = base;
      for (int n = 2; taken->count(id) || storage::entryExists(root_ / id); ++n) id = base + "-" + std::to_string(n);
      debugLog("records: " + file().string() + " repeats the id " + base + "; listed as " + id);
      record->id = id;
      taken->insert(id);
    }
    // Saves and removal reach the folder the record came from.
    loadedFrom_.emplace(record->id, entry());
  }
  if (e.partialAudio) {
    record->hasAudio = true;
    toFinish.push_back(record->id);
  }
  return true;
}

void SessionStore::load() {
  auto reading = takeStarted(root_);
  if (!reading) {
    reading = std::make_unique<Reading>(root_, false);
    reading->run();
  }
  // Records lying in folders of other names take their ids by the listing of every record read whole.
  if (reading->heads()) {
    (void)reading->ordered();
    if (!reading->elsewhere()) return listNewest(std::move(reading));
  }
  // Named, not bound: a lambda below names them, which clang 14 does not allow of structured bindings.
  auto listing = reading->take();
  const std::vector<std::string>& entries = listing.first;
  std::vector<ReadEntry>& read = listing.second;
  const bool ahead = reading->heads();
  if (ahead) keepHeads(*reading);
  reading.reset();
  // A long record's file and parse buffers (several times its size) are freed by now: the allocator gives
  // their pages back, which it may not do by itself for blocks it took from memory it already held.
  if (std::any_of(read.begin(), read.end(), [](const ReadEntry& e) { return e.bytes > kLongRecordBytes; }))
    malloc_trim(0);
  // A record whose folder bears its id keeps it; of the others sharing an id, the first listed. Only
  // needed when some record lies in a folder of another name.
  std::set<std::string> taken;
  bool elsewhere = false;
  for (size_t i = 0; i < entries.size() && !elsewhere; ++i) elsewhere = read[i].record && entries[i] != read[i].record->id;
  if (elsewhere)
    for (size_t i = 0; i < entries.size(); ++i)
      if (read[i].record && entries[i] == read[i].record->id) taken.insert(read[i].record->id);
  // The records listed, by start and then listing order: sorted before they are moved, once, into the list.
  std::vector<std::string> toFinish;
  std::vector<std::pair<Date, size_t>> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (accept(entries[i], read[i], &taken, toFinish)) kept.emplace_back(read[i].record->startedAt, i);
  // Newest first; equal starts keep listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Session> list;
  list.reserve(kept.size());
  for (const auto& [start, i] : kept) list.push_back(std::move(*read[i].record));
  if (ahead) digestLater(list);
  sessions.set(std::move(list));
  for (const auto& id : toFinish) finishAudio(id, std::nullopt);
}

void SessionStore::listNewest(std::unique_ptr<Reading> reading) {
  const std::vector<size_t>& order = reading->ordered();
  const auto& entries = reading->entries();
  // The sections of the list by the records' heads: the newest section is listed whole, with the first
  // record after it, so that the first screen (the newest section and the fold below it) is as it will be.
  const std::vector<size_t> section = RecordList::sections(reading->starts());
  std::vector<std::string> toFinish;
  // Entries that hold no record are told of in listing order, as a whole reading does.
  std::vector<bool> ordered(entries.size());
  for (size_t i : order) ordered[i] = true;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!ordered[i]) (void)accept(entries[i], reading->whole(i), nullptr, toFinish);
  std::vector<Session> newest;
  std::optional<size_t> firstSection;
  size_t k = 0;
  bool long_ = false, moved = false;
  for (; k < order.size(); ++k) {
    ReadEntry& e = reading->whole(order[k]);
    long_ = long_ || e.bytes > kLongRecordBytes;
    if (!accept(entries[order[k]], e, nullptr, toFinish)) continue;
    moved = moved || e.record->startedAt != reading->starts()[k];
    newest.push_back(std::move(*e.record));
    e.record.reset();
    if (!firstSection) firstSection = section[k];
    else if (section[k] != *firstSection) break;
  }
  if (k < order.size()) ++k;
  reading->yield();
  // A record whose start read whole differs from its head's is placed by the one read whole.
  if (moved) sortNewestFirst(newest);
  if (long_) malloc_trim(0);
  digestLater(newest);
  sessions.set(std::move(newest));
  for (const auto& id : toFinish) finishAudio(id, std::nullopt);
  if (k == order.size()) return keepHeads(*reading);  // every record is listed
  pending_ = std::make_unique<Pending>(Pending{std::move(reading), k, moved});
  pending_->reading->whenRead([weak = std::weak_ptr<SessionStore*>(self_)] {
    RunLoop::main().post([weak] {
      if (auto self = weak.lock()) (*self)->finishReading();
    });
  });
}

void SessionStore::keepHeads(Reading& reading) {
  if (auto heads = reading.headsToKeep())
    saveQueue_->async([file = reading.keptFile(), root = root_, heads = std::move(*heads)] {
      HeadIndex::write(file, root, heads);
    });
}

void SessionStore::readRestSoon() {
  if (pending_) pending_->reading->hurry();
}

void SessionStore::finishReading() {
  if (!pending_) return;
  const std::unique_ptr<Pending> pending = std::move(pending_);
  Reading& reading = *pending->reading;
  reading.help();
  const std::vector<size_t>& order = reading.ordered();
  const auto& entries = reading.entries();
  std::vector<Session> older;
  older.reserve(order.size() - pending->listed);
  std::vector<std::string> toFinish;
  bool moved = pending->moved, long_ = false;
  for (size_t k = pending->listed; k < order.size(); ++k) {
    ReadEntry& e = reading.whole(order[k]);
    long_ = long_ || e.bytes > kLongRecordBytes;
    if (!accept(entries[order[k]], e, nullptr, toFinish)) continue;
    moved = moved || e.record->startedAt != reading.starts()[k];
    older.push_back(std::move(*e.record));
  }
  keepHeads(reading);
  // A thread of the reading may still be reading a record at a low priority: it is not waited for.
  reading.close();
  spent_ = std::move(pending->reading);
  if (long_) malloc_trim(0);
  sessions.modify([&](std::vector<Session>& list) {
    list.insert(list.end(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
    if (moved) sortNewestFirst(list);
    digestLater(list);
  });
  for (const auto& id : toFinish) finishAudio(id, std::nullopt);
}

// ---- live record -----------------------------------------------------------------------------------

Session SessionStore::begin() {
  Date start = now();
  std::string base = stamp(start);
  std::string id = base;
  // Two meetings begun in the same second must not share a folder.
  for (int n = 2; idTaken(id); ++n) id = base + "-" + std::to_string(n);
  Session s;
  s.id = id;
  s.title = Session::defaultTitle(start);
  s.startedAt = start;
  sessions.modify([&](std::vector<Session>& list) { list.insert(list.begin(), s); });
  liveID.set(id);
  (void)storage::createFolder(folder(id));
  return s;
}

void SessionStore::append(const TranscriptLine& line) {
  const Session* live = liveRecord();
  if (!live) return;
  std::string id = live->id;
  edit(id, [&](Session& s) { s.lines.push_back(line); });
  scheduleSave(id);
}

void SessionStore::markLiveInRoom() {
  const Session* live = liveRecord();
  if (!live || live->room == true) return;
  std::string id = live->id;
  edit(id, [](Session& s) { s.room = true; });
  scheduleSave(id);
}

void SessionStore::end(std::optional<Date> at, bool heardSpeech) {
  const Session* live = liveRecord();
  if (!live) {
    liveID.set(std::nullopt);
    return;
  }
  const std::string id = live->id;
  Date current = now();
  Date endedAt = at ? std::min(std::max(*at, live->startedAt), current) : current;
  liveID.set(std::nullopt);

  fs::path dir = folder(id);
  fs::path system = dir / kSystemAudio, mic = dir / kMicAudio;
  bool systemPresent = storage::fileExists(system) || storage::fileExists(partialOf(system));
  bool hasAudio = systemPresent || storage::fileExists(mic) || storage::fileExists(partialOf(mic));
  edit(id, [&](Session& s) {
    s.endedAt = endedAt;
    s.hasAudio = hasAudio;
  });

  if (sessions.peek()[*index(id)].lines.empty()) {
    if (heardSpeech && hasAudio) {
      edit(id, [&](Session& s) { s.sourcePath = (systemPresent ? system : mic).string(); });
    } else {
      // The folder is removed only when no saved record with lines lies in it.
      waitForSaves();
      auto onDisk = storage::readFile(dir / kRecordFile);
      auto saved = onDisk ? decodeSession(*onDisk) : std::nullopt;
      if (!saved || saved->lines.empty()) (void)storage::removeItem(dir);
      revisions_.erase(id);
      if (auto i = index(id)) forgetDigest(*i);
      sessions.modify([&](std::vector<Session>& list) {
        if (auto i = index(id)) list.erase(list.begin() + long(*i));
      });
      return;
    }
  }
  saveNow(id);
  std::optional<double> until;
  if (at) until = std::chrono::duration<double>(endedAt - sessions.peek()[*index(id)].startedAt).count();
  finishAudio(id, until);
}

void SessionStore::saveNow(const std::string& id) {
  auto i = index(id);
  if (!i || !isSafeID(id)) return;
  // Behind the writes handed over before it, so an older state never lands over this one.
  saveQueue_->sync([&record = sessions.peek()[*i], dir = folder(id)] { writeRecord(record, dir); });
}

void SessionStore::saveInBackground(const std::string& id) {
  auto i = index(id);
  if (!i || !isSafeID(id)) return;
  saveQueue_->async([record = sessions.peek()[*i], dir = folder(id)] { writeRecord(record, dir); });
}

void SessionStore::waitForSaves() { saveQueue_->drain(); }

void SessionStore::scheduleSave(const std::string& id) {
  if (saveWork_.count(id)) return;
  std::weak_ptr<SessionStore*> weak = self_;
  saveWork_[id] = Timer::after(saveDelay, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::string key = id;  // the entry owns this closure
    SessionStore* store = *self;
    store->saveWork_.erase(key);
    store->saveInBackground(key);
  });
}

void SessionStore::cancelSave(const std::string& id) { saveWork_.erase(id); }

void SessionStore::finishAudio(const std::string& id, std::optional<double> until) {
  fs::path system = folder(id) / kSystemAudio, mic = folder(id) / kMicAudio;
  std::weak_ptr<SessionStore*> weak = self_;
  auto core = RunLoop::main().core();
  audioQueue_->async([finisher = finisher_, system, mic, until, weak, core, id] {
    if (finisher) {
      finisher->finish(system, until);
      finisher->finish(mic, until);
    }
    // A recording of which nothing reached the disk is dropped by finishing: the record has no audio.
    const bool kept = storage::fileExists(system) || storage::fileExists(partialOf(system)) ||
                      storage::fileExists(mic) || storage::fileExists(partialOf(mic));
    platform::runtime::detail::postToCore(core, [weak, id, kept] {
      auto self = weak.lock();
      if (!self) return;
      SessionStore& store = **self;
      if (auto i = store.index(id); !kept && i && store.sessions.peek()[*i].hasAudio)
        store.edit(id, [](Session& record) { record.hasAudio = false; });
      store.audioFinished.set(id);
    });
  });
}

// ---- line edits --------------------------------------------------------------------------------------

void SessionStore::editLine(const std::optional<std::string>& in, const std::string& lineID,
                            const std::function<void(TranscriptLine&)>& change) {
  std::string id;
  if (in) {
    id = *in;
  } else {
    const Session* live = liveRecord();
    if (!live) return;
    id = live->id;
  }
  auto i = index(id);
  if (!i) return;
  const auto& lines = sessions.peek()[*i].lines;
  auto it = std::find_if(lines.begin(), lines.end(), [&](const TranscriptLine& l) { return l.id == lineID; });
  if (it == lines.end()) return;
  size_t at = size_t(it - lines.begin());
  edit(id, [&](Session& s) { change(s.lines[at]); });
  scheduleSave(id);
}

void SessionStore::setVoice(const std::string& lineID, int64_t voice) {
  editLine(std::nullopt, lineID, [&](TranscriptLine& l) { l.voice = voice; });
}
void SessionStore::setTranslation(const std::string& lineID, const std::string& text) {
  editLine(std::nullopt, lineID, [&](TranscriptLine& l) { l.dst = text; });
}
void SessionStore::setSource(const std::string& lineID, const std::string& text) {
  editLine(std::nullopt, lineID, [&](TranscriptLine& l) { l.src = text; });
}
void SessionStore::setTranslation(const std::string& in, const std::string& lineID, const std::string& text) {
  editLine(in, lineID, [&](TranscriptLine& l) { l.dst = text; });
}
void SessionStore::setSource(const std::string& in, const std::string& lineID, const std::string& text) {
  editLine(in, lineID, [&](TranscriptLine& l) { l.src = text; });
}

// ---- speaker edits -----------------------------------------------------------------------------------

void SessionStore::setVoiceName(const std::string& id, int64_t voice, const std::optional<std::string>& name) {
  bool found = edit(id, [&](Session& s) {
    VoiceNames map = s.voiceNames.value_or(VoiceNames{});
    if (name) map[voiceKey(voice)] = platform::text::trimWhitespaceAndNewlines(*name);
    else map.erase(voiceKey(voice));
    s.voiceNames = nonEmpty(std::move(map));
  });
  if (found) saveNow(id);
}

void SessionStore::mergeVoice(const std::string& id, int64_t from, int64_t into) {
  if (from == into) return;
  const std::string fromKey = voiceKey(from), intoKey = voiceKey(into);
  bool found = edit(id, [&](Session& s) {
    for (auto& l : s.lines)
      if (l.voice == from) l.voice = into;
    if (s.voiceNames && s.voiceNames->count(fromKey)) {
      VoiceNames map = *s.voiceNames;
      std::string moved = map[fromKey];
      map.erase(fromKey);
      if (!map.count(intoKey) && !moved.empty()) map[intoKey] = moved;
      s.voiceNames = nonEmpty(std::move(map));
    }
    if (s.voiceGuesses && s.voiceGuesses->count(fromKey)) {
      VoiceGuesses map = *s.voiceGuesses;
      VoiceGuess moved = map[fromKey];
      map.erase(fromKey);
      if (!map.count(intoKey)) map[intoKey] = moved;
      s.voiceGuesses = nonEmpty(std::move(map));
    }
  });
  if (found) saveNow(id);
}

void SessionStore::setLineVoices(const std::string& id, const std::set<std::string>& lines, int64_t voice) {
  bool found = edit(id, [&](Session& s) {
    for (auto& l : s.lines)
      if (l.speaker == "them" && lines.count(l.id)) l.voice = voice;
  });
  if (found) saveNow(id);
}

std::optional<SessionStore::VoiceSnapshot> SessionStore::voiceSnapshot(const std::string& id) const {
  auto s = session(id);
  if (!s) return std::nullopt;
  VoiceSnapshot snap;
  for (const auto& l : s->lines) snap.voices[l.id] = l.voice;
  snap.names = s->voiceNames;
  snap.guesses = s->voiceGuesses;
  return snap;
}

void SessionStore::restore(const std::string& id, const VoiceSnapshot& snapshot) {
  bool found = edit(id, [&](Session& s) {
    for (auto& l : s.lines)
      if (auto it = snapshot.voices.find(l.id); it != snapshot.voices.end()) l.voice = it->second;
    s.voiceNames = snapshot.names;
    s.voiceGuesses = snapshot.guesses;
  });
  if (found) saveNow(id);
}

namespace {
// Each key of `before` or `after` goes back to its `before` entry while `current` still has its `after` one.
template <class Map>
std::optional<Map> restoredEntries(const std::optional<Map>& current, const std::optional<Map>& before,
                                   const std::optional<Map>& after) {
  Map out = current.value_or(Map{});
  const Map none, &b = before ? *before : none, &a = after ? *after : none;
  std::set<std::string> keys;
  for (const auto& [k, v] : b) keys.insert(k);
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& k : keys) {
    auto now = out.find(k);
    auto was = a.find(k);
    const bool unchanged = now == out.end() ? was == a.end() : was != a.end() && was->second == now->second;
    if (!unchanged) continue;
    if (auto old = b.find(k); old != b.end()) out[k] = old->second;
    else out.erase(k);
  }
  if (out.empty()) return before && before->empty() ? before : std::nullopt;
  return out;
}
}  // namespace

void SessionStore::restore(const std::string& id, const VoiceSnapshot& before, const VoiceSnapshot& after) {
  bool found = edit(id, [&](Session& s) {
    for (auto& l : s.lines) {
      auto old = before.voices.find(l.id);
      auto then = after.voices.find(l.id);
      if (old == before.voices.end() || then == after.voices.end() || l.voice != then->second) continue;
      l.voice = old->second;
    }
    s.voiceNames = restoredEntries(s.voiceNames, before.names, after.names);
    s.voiceGuesses = restoredEntries(s.voiceGuesses, before.guesses, after.guesses);
  });
  if (found) saveNow(id);
}

void SessionStore::setVoiceGuesses(const std::string& id, const std::map<int64_t, VoiceGuess>& guesses,
                                   const std::map<int64_t, std::string>& refuted) {
  auto s = session(id);
  if (!s || (guesses.empty() && refuted.empty())) return;
  VoiceGuesses map = s->voiceGuesses.value_or(VoiceGuesses{});
  for (const auto& [voice, name] : refuted) {
    if (guesses.count(voice)) continue;
    auto it = map.find(voiceKey(voice));
    if (it != map.end() && it->second.name == name) map.erase(it);
  }
  for (const auto& [voice, guess] : guesses) map[voiceKey(voice)] = guess;
  if (s->voiceGuesses && map == *s->voiceGuesses) return;
  edit(id, [&](Session& r) { r.voiceGuesses = nonEmpty(std::move(map)); });
  saveNow(id);
}

// ---- notes, titles, removal --------------------------------------------------------------------------

void SessionStore::setNotes(const std::string& id, const MeetingNotes& notes) {
  if (!edit(id, [&](Session& s) { s.notes = notes; })) return;
  if (liveID.peek() == id) scheduleSave(id);
  else saveNow(id);
}

void SessionStore::rename(const std::string& id, const std::string& title) {
  auto s = session(id);
  if (!s) return;
  std::string trimmed = platform::text::trimWhitespaceAndNewlines(title);
  if (trimmed == s->displayTitle()) return;
  edit(id, [&](Session& r) {
    if (!trimmed.empty()) {
      r.title = trimmed;
      r.renamed = true;
    } else {
      r.title = Session::defaultTitle(r.startedAt);
      r.renamed = false;
    }
  });
  if (liveID.peek() == id) scheduleSave(id);
  else saveNow(id);
}

void SessionStore::remove(const std::string& id) {
  if (liveID.peek() == id) return;
  auto i = index(id);
  if (!i) return;
  cancelSave(id);
  waitForSaves();  // a write still under way would make the folder again
  // To the desktop's trash, so a wrong click can be undone from the file manager; erased where there is
  // no trash to take it.
  if (isSafeID(id))
    if (auto error = storage::moveToTrash(folder(id))) {
      debugLog("records: " + id + " erased, the trash did not take it: " + *error);
      (void)storage::removeItem(folder(id));
    }
  loadedFrom_.erase(id);
  revisions_.erase(id);
  forgetDigest(*i);
  sessions.modify([&](std::vector<Session>& list) { list.erase(list.begin() + long(*i)); });
}

// ---- imports ------------------------------------------------------------------------------------------

Session SessionStore::beginImport(const fs::path& file, Date recordedAt, double duration) {
  std::string base = "import-" + stamp(now()) + "-";
  std::string id = base + randomHex4();
  // Draw again while the id is listed or its folder exists.
  while (idTaken(id)) id = base + randomHex4();
  double length = duration >= 1 ? std::min(duration, 1e11) : 1;  // NaN, negative and short: one second
  Session s;
  s.id = id;
  s.title = Session::defaultTitle(recordedAt);
  s.startedAt = recordedAt;
  s.endedAt = recordedAt + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(length));
  s.sourceFile = file.filename().string();
  s.sourcePath = file.string();
  s.importing = true;
  sessions.modify([&](std::vector<Session>& list) {
    list.push_back(s);
    sortNewestFirst(list);
  });
  saveNow(id);
  return s;
}

void SessionStore::append(const TranscriptLine& line, const std::string& to) {
  if (!edit(to, [&](Session& s) { s.lines.push_back(line); })) return;
  scheduleSave(to);
}

void SessionStore::finishImport(const std::string& id) {
  if (!edit(id, [](Session& s) { s.importing.reset(); })) return;
  cancelSave(id);
  saveNow(id);
}

void SessionStore::restartImport(const std::string& id) {
  bool found = edit(id, [](Session& s) {
    s.lines.clear();
    s.notes.reset();
    s.importing = true;
  });
  if (found) saveNow(id);
}

bool SessionStore::adopt(const Session& record) {
  if (index(record.id) || !isSafeID(record.id)) return false;
  // A folder of that name may hold a record that could not be read; it is never overwritten.
  if (storage::fileExists(folder(record.id) / kRecordFile)) {
    debugLog("records: not adopting " + record.id + ": its folder already holds a record file");
    return false;
  }
  sessions.modify([&](std::vector<Session>& list) {
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Session& s) { return s.startedAt < record.startedAt; });
    list.insert(at, record);
  });
  (void)storage::createFolder(folder(record.id));
  saveNow(record.id);
  return true;
}

}  // namespace ondrel
