/*
 * Caches the id and start time of records in one binary file per records folder, so that a lookup
 * by name and file stamp can answer from the index. `write` encodes the entries and `read` decodes
 * them. Decoding is all or nothing: a file that is damaged, in another format or meant for another
 * folder gives an empty index. Entries must be passed in strictly rising name order, because
 * `encode` does not sort and `decode` refuses anything else.
 */
#include "app/records/head_index.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/settings/dev_build.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"

namespace ondrel {

namespace fs = std::filesystem;
namespace storage = platform::storage;

namespace {

// `decode` checks only this text to recognise the format, so a change of layout needs a change
// here too, or old files would be read by the new rules.
constexpr std::string_view kMagic = "ondrel record heads 2\n";

// Numbers are written little-endian whatever the machine: a cache may outlive a move of the home folder.
void putNumber(std::string& out, uint64_t value, int bytes) {
  // The lowest byte goes first: 258 in four bytes is 02 01 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(char(uint8_t(value >> (8 * i))));
}
void putText(std::string& out, std::string_view text) {
  putNumber(out, text.size(), 4);
  out.append(text);
}

// Reads what `putNumber` and `putText` wrote, refusing to read past the end.
struct HeadBytes {
  std::string_view bytes;
  // Stays set once a read falls short, so a caller can read several fields and check once at the
  // end.
  bool failed = false;
  uint64_t number(int n) {
    if (bytes.size() < size_t(n)) {
      failed = true;
      return 0;
    }
    uint64_t value = 0;
    // The cast to `uint8_t` comes first because a negative `char` would otherwise spread its sign
    // over the higher bytes.
    for (int i = 0; i < n; ++i) value |= uint64_t(uint8_t(bytes[size_t(i)])) << (8 * i);
    bytes.remove_prefix(size_t(n));
    return value;
  }
  // The returned view points into the input and lives no longer than it.
  std::string_view text() {
    const uint64_t n = number(4);
    if (failed || bytes.size() < n) {
      failed = true;
      return {};
    }
    std::string_view t = bytes.substr(0, size_t(n));
    bytes.remove_prefix(size_t(n));
    return t;
  }
};

void putStamp(std::string& out, const HeadIndex::Stamp& stamp) {
  putNumber(out, stamp.device, 8);
  putNumber(out, stamp.inode, 8);
  putNumber(out, stamp.size, 8);
  putNumber(out, uint64_t(stamp.modified), 8);
  putNumber(out, uint64_t(stamp.changed), 8);
}
// Must read the fields in the order `putStamp` writes them, 40 bytes in all.
HeadIndex::Stamp stampOf(HeadBytes& in) {
  HeadIndex::Stamp stamp;
  stamp.device = in.number(8);
  stamp.inode = in.number(8);
  stamp.size = in.number(8);
  stamp.modified = int64_t(in.number(8));
  stamp.changed = int64_t(in.number(8));
  return stamp;
}

int64_t nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec); }

// FNV-1a: names a file, no more; the file says which folder it is for.
uint64_t hashed(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325;
  for (char c : text) h = (h ^ uint8_t(c)) * 0x100000001b3;
  return h;
}

}  // namespace

HeadIndex::Stamp HeadIndex::Stamp::of(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

// Two folders with the same hash would share a file; the root stored inside lets `decode` reject
// the wrong one.
fs::path HeadIndex::fileFor(const fs::path& root) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hashed(root.native())));
  return supportFolderIn(storage::cacheHome(), DevBuild::isDevelopment()) / "record heads" / name;
}

std::string HeadIndex::encode(const fs::path& root, const std::vector<Entry>& entries) {
  std::string out(kMagic);
  putText(out, root.native());
  putNumber(out, entries.size(), 4);
  for (const Entry& e : entries) {
    putText(out, e.name);
    putText(out, e.id);
    putStamp(out, e.stamp);
    putNumber(out, uint64_t(e.startedAt.time_since_epoch().count()), 8);
    putNumber(out, e.folder.has_value(), 1);
    if (e.folder) putStamp(out, *e.folder);
  }
  return out;
}

HeadIndex HeadIndex::decode(std::string_view bytes, const fs::path& root) {
  HeadIndex index;
  if (!bytes.starts_with(kMagic)) return index;
  HeadBytes in{bytes.substr(kMagic.size())};
  if (in.text() != root.native() || in.failed) return index;
  // The 57 below is two 4-byte lengths with empty texts, a 40-byte stamp, an 8-byte start and the
  // 1-byte folder flag. The check keeps a damaged count from reserving a huge amount of memory.
  const uint64_t count = in.number(4);
  // Each entry takes 57 bytes at least: a count beyond what the file holds is not believed.
  if (in.failed || count > in.bytes.size() / 57) return index;
  std::vector<Entry> entries;
  entries.reserve(size_t(count));
  for (uint64_t k = 0; k < count && !in.failed; ++k) {
    Entry e;
    e.name = in.text();
    e.id = in.text();
    e.stamp = stampOf(in);
    e.startedAt = platform::runtime::Date(std::chrono::microseconds(int64_t(in.number(8))));
    switch (in.number(1)) {
      case 0: break;
      case 1: e.folder = stampOf(in); break;
      default: return index;
    }
    if (!entries.empty() && !(entries.back().name < e.name)) return index;  // sorted, each once: looked up by halves
    entries.push_back(std::move(e));
  }
  // Leftover bytes also reject the file. The entries move into the index only after this, so each
  // earlier return hands back an empty one.
  if (in.failed || !in.bytes.empty()) return index;
  index.entries_ = std::move(entries);
  return index;
}

HeadIndex HeadIndex::read(const fs::path& file, const fs::path& root) {
  storage::FileReader reader;
  const auto bytes = reader.read(file);
  return bytes ? decode(*bytes, root) : HeadIndex{};
}

// Failures are dropped silently, as a missing cache reads as an empty index.
void HeadIndex::write(const fs::path& file, const fs::path& root, const std::vector<Entry>& entries) {
  if (storage::createPrivateFolder(file.parent_path())) return;
  (void)storage::writePrivateFile(file, encode(root, entries), storage::Durability::Unsynced);
}

// A name whose stamp differs counts as not found. The pointer refers into `entries_`, so it must
// not outlive the index.
const HeadIndex::Entry* HeadIndex::find(std::string_view name, const Stamp& stamp) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return at != entries_.end() && at->name == name && at->stamp == stamp ? &*at : nullptr;
}

}  // namespace ondrel
