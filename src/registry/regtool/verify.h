// "check --verify" and "check --fill-digests": every stored file read whole
// against its digest record, and records made for files that have none (a
// store written before digests were kept).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace regtool {

struct VerifyOptions {
  // Shows bytes done of the total, the rate and the time left on one line
  // that is rewritten (for a terminal).
  bool progress = false;
  // Files hashed at once (at least 1, at most one per file).
  unsigned threads = 2;
};

struct VerifyReport {
  std::vector<std::string> mismatches;  // download paths
  std::vector<std::string> no_digest;
  std::vector<std::string> unreadable;  // "path: error"
  std::vector<std::string> filled;      // records written (fill-in)
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  double seconds = 0;
};

// Verifies every stored file. Prints "digest mismatch: <path>" and
// "no digest: <path>" lines, unreadable files, then a summary.
VerifyReport VerifyStore(std::ostream& out, const VerifyOptions& options);
// Hashes every stored file without a record and writes its record under the
// exclusive store lock, only when the name still holds the file that was
// read and still has no record. Prints "digest recorded: <path>" lines, then
// each file it leaves without a record: "no digest: <path>" for one replaced
// while it was hashed, "unreadable: <path>: <error>" for one it could not
// hash, whose record it could not read again or write; then a summary. A file
// removed meanwhile, or recorded by a push meanwhile, needs nothing.
VerifyReport FillDigests(std::ostream& out, const VerifyOptions& options);

}  // namespace regtool
