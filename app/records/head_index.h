#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"

namespace ondrel {

// The heads (id and start) of a store's record files as a reading last found them, each with the stamp of the
// file it came from. A reading begun ahead takes the head of a file that still bears its stamp instead of
// opening the file: the records are ordered after a stat each. Kept in the user's cache folder, a file per
// store folder; a file that is not wholly as written here is ignored, and the heads are read again.
class HeadIndex {
 public:
  // What changes with any change of a file: a new file (a save replaces the record's) has a new inode, and
  // a write, a rename or a change of its times changes its change time.
  struct Stamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
    static Stamp of(const struct stat& st);
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::string name;  // of the record's folder in the store folder
    Stamp stamp;
    std::string id;
    platform::runtime::Date startedAt;
    // The stamp of the record's folder, when a look through it found nothing to do there (no recording left
    // unfinished, no save under way or left by a kill) and it had not changed for a while before: while it
    // bears that stamp, no entry was added, removed or renamed in it since, and it is not looked through again.
    std::optional<Stamp> folder;
    bool operator==(const Entry&) const = default;
  };

  // Where the heads of the store folder `root` are kept.
  static std::filesystem::path fileFor(const std::filesystem::path& root);
  // The heads kept for `root`: none when the file is missing, is not wholly well formed, or was written for
  // another folder.
  static HeadIndex read(const std::filesystem::path& file, const std::filesystem::path& root);
  static HeadIndex decode(std::string_view bytes, const std::filesystem::path& root);
  // `entries`: sorted by name, each name once.
  static std::string encode(const std::filesystem::path& root, const std::vector<Entry>& entries);
  // Replaces the kept heads; a cache: a failure leaves the file as it was, and nothing is synced.
  static void write(const std::filesystem::path& file, const std::filesystem::path& root,
                    const std::vector<Entry>& entries);

  // The head kept for the folder `name` whose file bears `stamp`.
  const Entry* find(std::string_view name, const Stamp& stamp) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace ondrel
