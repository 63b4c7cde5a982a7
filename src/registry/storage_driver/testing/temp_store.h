// A throw-away store under a temporary directory for tests: points the store
// settings at it and offers small writers for fixtures.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry/storage_driver/storage_driver.h"

namespace storage_driver::testing {

// The settings it changes are shared by the whole process, so the store created last is the one in
// effect; tests use one at a time.
class TempStore {
 public:
  TempStore() {
    // mkdtemp replaces the X characters in place, so it needs a writable string; the result points
    // into `pattern` and is copied into root_.
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-store-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    root_ = made;
    basePath.Store(root_);
    vmDirPath.Store(kDefaultVmDirPath);
    imagesDirPath.Store(kDefaultImagesDirPath);
    stateFileDirPath.Store(kDefaultStateFileDirPath);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
  ~TempStore() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates missing parent directories and replaces existing content. The stream is a temporary,
  // so the file is closed when the statement ends and the next call sees the full content.
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << content;
  }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(Path(rel), ec);
  }
  // A missing file reads as an empty string, just like an empty one; use Exists to tell them
  // apart.
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Image("a", 3) writes "iii" to images_dir/a. The directory is spelled out here and must agree
  // with the default the constructor puts into imagesDirPath.
  void Image(const std::string& name, std::size_t bytes) const {
    Write("images_dir/" + name, std::string(bytes, 'i'));
  }
  void State(const std::string& name, std::size_t bytes) const {
    Write("state_file_dir/" + name, std::string(bytes, 's'));
  }
  // Ends every name with a newline: {"a", "b"} becomes "a\nb\n", and no names give an empty file.
  static std::string Lines(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + "\n";
    return text;
  }
  // A version directory (complete "N" or "N.upload") with tag, lists and a
  // configuration naming the template `name` (none when empty).
  void Version(const std::string& id, const std::string& dir, const std::string& name,
               const std::vector<std::string>& images = {},
               const std::vector<std::string>& states = {}, const std::string& tag = "") const {
    // Version("abc", "0", "abc", {"a", "b"}, {"s"}) fills vm_dir/abc/0/ with an empty tag, both
    // lists and abc.yaml. The listed files themselves are not created; Image and State do that.
    std::string base = "vm_dir/" + id + "/" + dir + "/";
    MakeDir(base);
    Write(base + "tag", tag);
    Write(base + "images", Lines(images));
    Write(base + "state_files", Lines(states));
    if (!name.empty())
      Write(base + id + ".yaml", "name: " + name + "\ndescription: d" + dir + "\n");
  }
  // Sets the modification time of a store path to `age` ago.
  void Age(const std::string& rel, std::chrono::seconds age) const {
    // Cut to whole seconds, and applied to both the access and the modification time, since utimes
    // sets the two together.
    auto when = std::chrono::system_clock::now() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ::utimes(Path(rel).c_str(), times);
  }

 private:
  std::string root_;
};

}  // namespace storage_driver::testing
