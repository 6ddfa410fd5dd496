// The heads a store keeps in the user's cache: whatever the file holds is refused or read whole, and what is
// read is written back as it came.
#include "app/records/head_index.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path root = "/home/u/.local/share/Ondrel/Sessions";
  const std::string_view bytes = ondrel::fuzz::text(data, size);
  const ondrel::HeadIndex index = ondrel::HeadIndex::decode(bytes, root);
  if (index.entries().empty()) return 0;
  if (ondrel::HeadIndex::encode(root, index.entries()) != bytes) __builtin_trap();
  for (const auto& e : index.entries())
    if (index.find(e.name, e.stamp) != &e) __builtin_trap();
  return 0;
}
