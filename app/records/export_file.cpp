#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/records/transcript_export.h"

namespace ondrel {

std::optional<std::string> TranscriptExport::write(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::path temp = file;
  temp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "open " + temp.string() + ": " + std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string message = "write " + temp.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return message;
    }
    done += size_t(n);
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(temp.c_str(), file.c_str()) != 0) {
    std::string message = "rename " + file.string() + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return message;
  }
  return std::nullopt;
}

}  // namespace ondrel
