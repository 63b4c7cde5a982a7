// The read model of templates and versions and the records of a push, with
// their JSON forms (keys in the declared order; maps in byte order).
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace registry_logic {

// The heartbeat period of a push; an upload is stale after twice this.
inline constexpr std::chrono::seconds kUploadHeartBeat{5};

struct VmVersion {
  std::int64_t Number = 0;
  std::string Tag;
  std::string ConfigFile;
  std::string NvRamFile;
  std::vector<std::string> Images;
  std::vector<std::string> StateFiles;
  std::string Description;
  std::string StateFile;
  std::int64_t Size = 0;

  // (image names, state-file names)
  std::pair<std::set<std::string>, std::set<std::string>> GetVersionFiles() const;
};

struct VM {
  std::string Id;
  std::string Name;
  std::vector<VmVersion> Versions;  // complete versions, ascending number
  std::int64_t Size = 0;

  // Nothing without versions; else the first version tagged `tag_name`
  // (when given and not empty), else the first numbered `version_num` (when
  // given), else the last.
  const VmVersion* chooseVersionOrLatest(const std::optional<std::string>& tag_name,
                                         const std::optional<std::int64_t>& version_num) const;
  bool hasVersionNum(std::int64_t version_num) const;
  bool hasTag(const std::string& tag) const;
  bool isTagExists(const std::string& tag_name) const;
  std::pair<std::set<std::string>, std::set<std::string>> getFiles() const;
  // Reads the store: whether an upload of this template is alive, judged by
  // the newest version directory's progress file (or, when it has none, by
  // the directory's own modification time) against twice `period`.
  bool HasVersionUploadInProgress(std::chrono::nanoseconds period) const;
};

struct VMListItem {
  std::string Id;
  std::string Name;
  std::int64_t Size = 0;
  // Kept with the row for the operator's console; the lists' JSON rows
  // leave them out. The number of complete versions, the latest one's tag,
  // and when it was committed: the modification time of its directory (the
  // size file is the last entry made in it before the rename that commits
  // it), on the store's clock, in Unix nanoseconds; 0 when unknown.
  std::int64_t Versions = 0;
  std::string LatestTag;
  std::int64_t LatestPushedNs = 0;
};

// The part of a version's YAML configuration the read model uses.
struct VersionConfigFile {
  std::string Name;
  std::string Description;
  std::string StateFile;
};

// The answer of the push check: file name -> the registry holds it.
struct VersionCreationResponse {
  std::map<std::string, bool> Images;
  std::map<std::string, bool> StateFiles;
};

// {"number","tag","config_file","nvram","images","state_files","description",
//  "state_file","size"}; empty lists are null.
boost::json::value ToJson(const VmVersion& version);
// {"id","name","versions","size"}
boost::json::value ToJson(const VM& vm);
// {"id","name","size"}
boost::json::value ToJson(const VMListItem& item);
// {"images":{...},"state_files":{...}}
boost::json::value ToJson(const VersionCreationResponse& response);
// [{"<id>":"<name>"}, ...]: the first list's rows.
boost::json::value IdsAndNamesJson(const std::vector<VMListItem>& list);
boost::json::value ToJson(const std::vector<VMListItem>& list);

}  // namespace registry_logic
