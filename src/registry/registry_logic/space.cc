/*
 * Splits the bytes of shared files between the templates that list them. A first pass collects
 * each template's files and counts the templates listing each one; only then can a second pass
 * call a file's bytes own or shared.
 */
#include "registry/registry_logic/space.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "registry/registry_logic/templates.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

namespace sd = storage_driver;

namespace {

// A shared file: its directory setting and name.
using FileKey = std::pair<std::string, std::string>;

// A set, so a file listed by several versions of one template counts once; unreadable versions or
// lists add nothing.
std::set<FileKey> FilesOf(const std::string& id) {
  std::set<FileKey> files;
  auto versions = sd::ReadVmVersions(id);
  if (!versions.ok()) return files;
  const std::pair<const char*, std::string> lists[] = {
      {sd::kImagesList, sd::imagesDirPath.Get()},
      {sd::kStateFilesList, sd::stateFileDirPath.Get()},
  };
  for (const auto& version : versions.value) {
    for (const auto& [list, dir] : lists) {
      auto names = sd::GetVmDepFileNames(id, version, list);
      if (!names.ok()) continue;
      for (auto& name : names.value) files.emplace(dir, std::move(name));
    }
  }
  return files;
}

}  // namespace

StoreSpace SpaceByTemplate() {
  std::vector<std::pair<std::string, std::set<FileKey>>> templates;
  std::map<FileKey, int> listed_by;
  for (const VMListItem& item : GetListVms()) {
    std::set<FileKey> files = FilesOf(item.Id);
    for (const FileKey& file : files) ++listed_by[file];
    templates.emplace_back(item.Id, std::move(files));
  }
  std::map<FileKey, std::int64_t> lengths;
  StoreSpace space;
  for (const auto& [file, count] : listed_by) {
    auto length = sd::SharedFileLength(file.first, file.second);
    std::int64_t bytes = length.ok() ? length.value : 0;
    lengths[file] = bytes;
    // The store's total takes a shared file once, while each template listing it takes the full
    // length: 10 bytes listed by two templates give 10 here and 10 in each, so the templates' sums
    // can exceed it. A file whose length cannot be read still counts, with 0 bytes.
    if (count > 1) {
      space.SharedBytes += bytes;
      ++space.SharedFiles;
    }
  }
  for (const auto& [id, files] : templates) {
    TemplateSpace one;
    one.Id = id;
    for (const FileKey& file : files) {
      (listed_by[file] > 1 ? one.SharedBytes : one.OwnBytes) += lengths[file];
    }
    space.Templates.push_back(std::move(one));
  }
  std::sort(space.Templates.begin(), space.Templates.end(),
            [](const TemplateSpace& a, const TemplateSpace& b) {
              // Largest total first; equal totals go by Id, which keeps the order repeatable.
              std::int64_t as = a.OwnBytes + a.SharedBytes, bs = b.OwnBytes + b.SharedBytes;
              return as != bs ? as > bs : a.Id < b.Id;
            });
  return space;
}

}  // namespace registry_logic
