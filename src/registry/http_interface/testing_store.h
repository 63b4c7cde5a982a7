// A template store in a fresh temporary directory for the tests of this
// module, with helpers that lay out versions the way uploads leave them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/utils/flag/flag.h"
#include "registry/storage_driver/storage_driver.h"
#include "registry/storage_driver/storage_options.h"

namespace http_interface::testing {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempStore {
 public:
  TempStore() {
    static bool registered = [] {
      storage_driver::RegisterOptions(flag::CommandLine());
      return true;
    }();
    (void)registered;
    std::string pattern = (fs::temp_directory_path() / "kivo_http_interface_XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    base_ = root_ / "store";
    fs::create_directories(base_);
    flag::CommandLine().Set("base-path", base_.string());
  }
  ~TempStore() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const fs::path& base() const { return base_; }
  // The directory that holds the store: outside the base path.
  const fs::path& root() const { return root_; }
  fs::path vm(const std::string& id) const { return base_ / "vm_dir" / id; }
  fs::path image(const std::string& name) const { return base_ / "images_dir" / name; }
  fs::path state(const std::string& name) const { return base_ / "state_file_dir" / name; }

  // A complete version with its configuration <id>.yaml naming the template,
  // its dependency lists and the shared files it lists (created when absent).
  void AddVersion(const std::string& id, int number, const std::string& tag,
                  const std::vector<std::string>& images = {},
                  const std::vector<std::string>& states = {}, std::string yaml = {}) const {
    fs::path dir = vm(id) / std::to_string(number);
    if (yaml.empty()) yaml = "name: " + id + "\ndescription: v" + std::to_string(number) + "\n";
    WriteFile(dir / (id + ".yaml"), yaml);
    WriteFile(dir / "tag", tag);
    std::string list;
    for (const auto& name : images) {
      list += name + "\n";
      if (!fs::exists(image(name))) WriteFile(image(name), "image " + name);
    }
    WriteFile(dir / "images", list);
    list.clear();
    for (const auto& name : states) {
      list += name + "\n";
      if (!fs::exists(state(name))) WriteFile(state(name), "state " + name);
    }
    WriteFile(dir / "state_files", list);
  }

  // A live upload of the template: N.upload with a fresh progress file.
  void AddUploadInProgress(const std::string& id, int number) const {
    fs::path dir = vm(id) / (std::to_string(number) + ".upload");
    WriteFile(dir / ".progress", "");
    WriteFile(dir / "tag", "");
    WriteFile(dir / "images", "");
    WriteFile(dir / "state_files", "");
  }

  std::vector<std::string> Versions(const std::string& id) const {
    return storage_driver::ListVmVersions(id);
  }

 private:
  fs::path root_;
  fs::path base_;
};

// A multipart/form-data body with the boundary kBoundary.
inline constexpr char kBoundary[] = "kivo-test-boundary";
struct BodyPart {
  std::string name;
  std::string filename;  // empty: a plain form field
  std::string content;
};
inline std::string MultipartBody(const std::vector<BodyPart>& parts, bool closed = true) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
  }
  if (closed) body += std::string("--") + kBoundary + "--\r\n";
  return body;
}
inline std::string MultipartContentType() {
  return std::string("multipart/form-data; boundary=") + kBoundary;
}

}  // namespace http_interface::testing
