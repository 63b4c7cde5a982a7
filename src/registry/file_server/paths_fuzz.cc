// Names from requests must never reach anything outside the files directory.
// The input is split at the first NUL into an upload or download location
// and an uploaded file's name; the tree holds links that lead out of it.
// Every descriptor that opens is checked by where it really lies, and the
// directory outside must stay as it was.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "registry/file_server/beneath.h"

namespace fs = std::filesystem;

namespace {

std::string top;
std::string root;
int root_fd = -1;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckInside(int fd) {
  std::error_code ec;
  std::string where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  Check(!ec);
  Check(where == root || where.rfind(root + "/", 0) == 0);
}

std::size_t OutsideEntries() {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(top + "/outside"); it != fs::end(it); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kivo-files-fuzz-XXXXXX";
  top = ::mkdtemp(pattern);
  root = top + "/files";
  fs::create_directories(root + "/a/b");
  fs::create_directories(top + "/outside/d");
  std::ofstream(root + "/a/f") << "inside";
  std::ofstream(top + "/outside/secret") << "secret";
  fs::create_symlink("../outside", root + "/up");
  fs::create_symlink(top + "/outside", root + "/abs");
  fs::create_symlink("../../outside/secret", root + "/a/s");
  fs::create_symlink("b", root + "/a/in");
  root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(top, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view location = input.substr(0, nul);
  std::string_view name =
      nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

  auto file = file_server::LastElement(name);
  if (file) {
    Check(!file->empty() && *file != "." && *file != ".." && file->find('/') == std::string::npos &&
          file->find('\0') == std::string::npos);
  }
  auto elements = file_server::SplitLocation(location);
  if (!elements) return 0;
  for (const std::string& element : *elements) {
    Check(!element.empty() && element != "." && element != ".." &&
          element.find('/') == std::string::npos && element.find('\0') == std::string::npos);
  }
  std::size_t outside_before = OutsideEntries();

  int fd = file_server::OpenBeneath(root_fd, *elements, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    CheckInside(fd);
    ::close(fd);
  }
  // Creating: keep the tree small, so only short locations make directories.
  if (elements->size() <= 3 && location.size() <= 24) {
    fd = file_server::MakeDirsBeneath(root_fd, *elements, 0777);
    if (fd >= 0) {
      CheckInside(fd);
      ::close(fd);
    }
    if (file && file->size() <= 8) {
      std::vector<std::string> path = *elements;
      path.push_back(*file);
      fd = file_server::OpenBeneath(root_fd, path,
                                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
      if (fd >= 0) {
        CheckInside(fd);
        ::close(fd);
      }
    }
  }
  Check(OutsideEntries() == outside_before);
  return 0;
}
