// Reads a tar.gz held in memory back with libarchive (tests).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <optional>
#include <string>

namespace log_server::testing {

// Entry name -> content, or nothing when the bytes are not a complete,
// valid archive.
inline std::optional<std::map<std::string, std::string>> ReadTarGz(const std::string& bytes) {
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  std::optional<std::map<std::string, std::string>> entries;
  if (archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    entries.emplace();
    archive_entry* entry;
    int rc;
    while ((rc = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
      std::string content;
      char buffer[65536];
      la_ssize_t n;
      while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0) content.append(buffer, n);
      if (n < 0) {
        rc = ARCHIVE_FATAL;
        break;
      }
      (*entries)[archive_entry_pathname(entry)] = content;
    }
    if (rc != ARCHIVE_EOF) entries.reset();
  }
  archive_read_free(reader);
  return entries;
}

}  // namespace log_server::testing
