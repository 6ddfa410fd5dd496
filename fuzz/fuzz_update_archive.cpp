// A downloaded release archive unpacked into a fresh folder. Nothing may land outside that folder and no
// link in it may lead out: the folder sits a few levels down a private box, so that a short escape lands
// inside the box, where it is seen.
#include <filesystem>
#include <system_error>

#include "app/updates/unpack.h"
#include "app/updates/updater.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

// The folder itself or anything below it, read lexically.
bool within(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Whether everything in the box belongs to the unpacked tree (or is one of the folders above it).
bool contained(const fs::path& box, const fs::path& into) {
  std::error_code ec;
  const auto realInto = fs::canonical(into, ec);
  if (ec) return !fs::exists(into);  // refused before anything was written
  for (auto it = fs::recursive_directory_iterator(box, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto& path = it->path();
    if (!within(path, into)) {
      if (!within(into, path) || it->is_symlink()) return false;  // only the folders above it
      continue;
    }
    if (it->is_symlink() && !within(fs::weakly_canonical(path, ec), realInto)) return false;
  }
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& archive = ondrel::fuzz::writeScratch("release.zip", data, size);
  const auto box = archive.parent_path() / "box";
  const auto into = box / "a" / "b" / "c" / "unpacked";
  fs::remove_all(box);
  fs::create_directories(into.parent_path());
  try {
    ondrel::updates::unpackArchive(archive, into, 16u << 20);
    ondrel::updates::checkUnpackedIdentity(into, "app.ondrel.linux", "2.0.0");
  } catch (const ondrel::updates::UpdateFailure&) {
  }
  if (!contained(box, into)) __builtin_trap();
  fs::remove_all(box);
  return 0;
}
