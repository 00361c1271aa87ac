#include "tools/cli/InUse.h"

#ifdef NURVA_CLI_HAVE_SIM
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/vusb/VirtualDevice.h"
#endif

namespace nurva::cli {

#ifdef NURVA_CLI_HAVE_SIM
// A host holds a device of the bus through an flock on "<device>.lock", which names the
// holder's process id. A lock this process cannot take is held by this process (its own
// links) or by another one: the id tells which.
std::optional<int> ProgrammersInUseElsewhere() {
  namespace fs = std::filesystem;
  std::error_code ec;
  int n = 0;
  for (const auto& e : fs::directory_iterator(vusb::BusDirectory(), ec)) {
    const fs::path p = e.path();
    if (p.extension() != ".lock") continue;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);  // nobody holds it: a file left behind
    } else if (errno == EWOULDBLOCK) {
      long pid = 0;
      std::ifstream(p) >> pid;
      if (pid != static_cast<long>(::getpid())) ++n;
    }
    ::close(fd);
  }
  return n;
}
#else
std::optional<int> ProgrammersInUseElsewhere() { return std::nullopt; }
#endif

}  // namespace nurva::cli
