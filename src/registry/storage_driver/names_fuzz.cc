// Names from requests (template ids, file names, download paths) must never
// reach a file outside the three store directories. The input is split at
// NUL bytes into a template id, a file name and a download path; every file
// that opens is checked by where it really lies.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "registry/storage_driver/storage_driver.h"

namespace sd = storage_driver;

namespace {

std::string base;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The real location of an open descriptor must lie in a store directory.
void CheckInsideStore(const sd::File& file) {
  std::error_code ec;
  auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.fd()), ec);
  Check(!ec);
  std::string where = real.string();
  bool inside = false;
  for (const char* dir : {"/images_dir", "/state_file_dir", "/vm_dir"}) {
    std::string top = base + dir;
    if (where == top || where.rfind(top + "/", 0) == 0) inside = true;
  }
  Check(inside);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kivo-names-fuzz-XXXXXX";
  base = ::mkdtemp(pattern);
  for (const char* dir : {"images_dir", "state_file_dir", "vm_dir/abc/0", "files", "groups"}) {
    std::filesystem::create_directories(base + "/" + dir);
  }
  std::ofstream(base + "/images_dir/a.img") << "image";
  std::ofstream(base + "/vm_dir/abc/0/abc.yaml") << "name: abc\n";
  std::ofstream(base + "/files/secret") << "secret";
  std::ofstream(base + "/groups/admins.json") << "{}";
  std::ofstream(base + "/../kivo-names-fuzz-outside") << "outside";
  sd::basePath.Store(base);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(base + "/../kivo-names-fuzz-outside", ec);
    std::filesystem::remove_all(base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string pieces[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t nul = input.find('\0');
    pieces[i] = std::string(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  }
  const std::string& id = pieces[0];
  const std::string& name = pieces[1];
  const std::string& download_path = pieces[2];

  bool single = sd::IsSingleComponent(name);
  Check(!single || (!name.empty() && name != "." && name != ".." &&
                    name.find('/') == std::string::npos && name.find('\0') == std::string::npos));

  if (auto opened = sd::OpenFile(download_path); opened.ok()) CheckInsideStore(opened.value);
  // Lookups by id and name answer paths only for single components.
  std::string vm_path = sd::GetVmFilePath(id, name, 0);
  if (!vm_path.empty()) {
    if (auto opened = sd::OpenFile(vm_path); opened.ok()) CheckInsideStore(opened.value);
  }
  std::string image_path = sd::GetImageFilePath(name);
  Check(image_path.empty() || single);
  return 0;
}
