// The rows of the template lists, kept between requests and validated by
// directory modification times, so a list of thousands of templates does not
// re-read every template on each request.
//
// What a row shows changes only through entries of the template's directory
// (versions created, renamed or removed; the size file replaced by rename),
// and the set of templates only through entries of the template directory;
// each such change sets that directory's modification time, whichever
// process makes it. A row is reused while its template directory keeps the
// time it had when the row was read. A time that is too recent to be
// trusted (a second change in the same clock tick would leave it unchanged)
// is never cached. Temporary versions never reach a row (see summarizeVm).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "registry/registry_logic/records.h"

namespace registry_logic {

class ListCache {
 public:
  // The process-wide cache of the store the settings name.
  static ListCache& Instance();

  // Rows of the visible templates in byte order of ids. Thread-safe; store
  // reads run outside the lock.
  std::vector<VMListItem> List();
  // Forgets every row (tests; a store whose settings changed is noticed
  // without it).
  void Clear();

 private:
  struct Row {
    std::int64_t dir_mtime_ns = 0;
    std::optional<VMListItem> item;  // nothing: not visible
  };

  std::shared_mutex lock_;
  std::string store_;  // the template directory the rows belong to
  std::map<std::string, Row> rows_;
  std::int64_t ids_mtime_ns_ = -1;  // of the template directory, when ids_ was read
  std::vector<std::string> ids_;
};

}  // namespace registry_logic
