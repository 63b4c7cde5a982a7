// The maintenance tool's commands over a store opened directly. Standard
// input and output are parameters so the prompts can be driven in tests.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace regtool {

// The values of the command line's options and arguments.
// The defaults: base path /var/kivo, the server's default layout.
struct Arguments {
  Arguments();
  std::string base_path;
  std::string vm_dir;
  std::string images_dir;
  std::string states_dir;
  std::string config;
  std::vector<std::string> delete_args;  // delete's vm_name
  bool verify = false;                   // check --verify
  bool fill_digests = false;             // check --fill-digests
  bool force = false;                    // gc --force
};

// The command line: the options and the commands ("list", "delete", ...),
// bound to `arguments`, which must outlive the app. `program` is the path
// the usage line names. Run parses with it; the manual page is written from
// it too.
std::unique_ptr<CLI::App> MakeCommandLine(const std::string& program, Arguments& arguments);

// Parses the command line and runs the command; returns the exit status.
// Every command but "version" (and help) first makes sure the options name
// a store (store_presence.h): if not, it says why on `err` and returns
// kNoStoreStatus, having created nothing.
int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

// One line, trimmed and lower-cased; only "y" confirms.
bool ReadConfirmation(std::istream& in);

void List(std::ostream& out);
void Delete(const std::vector<std::string>& args, std::istream& in, std::ostream& out);
void DeleteAll(std::istream& in, std::ostream& out);

// Findings of a store check.
struct SharedFile {
  std::string dir;  // the directory setting (images or state files)
  std::string name;
  std::int64_t size = 0;
};
struct CheckReport {
  std::vector<std::string> missing_files;  // "vm_dir/<id>/<N>: image <name>"
  std::vector<SharedFile> reclaimable;     // listed by no version and no live upload
  std::int64_t reclaimable_bytes = 0;
  std::vector<SharedFile> leftover_temporaries;  // "*.upload" in the shared directories
  std::vector<std::pair<std::string, std::string>> stale_uploads;  // (id, N.upload)
  // Hidden remainders of removals cut short (".<id>.removing-…", "<id>/.<N>.removing-…")
  std::vector<std::string> unfinished_removals;
  // Digest records whose file is missing, and record temporaries no writer
  // holds (".registry_digests/.incoming/…"): harmless, so they leave the
  // store consistent, but gc reclaims them.
  std::vector<SharedFile> orphan_digests;
  std::vector<std::string> leftover_digest_temporaries;
  std::vector<std::string> size_mismatches;  // "<dir>: size file X, computed Y"
  std::vector<std::string> read_errors;      // directories and lists not read whole
  bool no_templates = false;                 // the template directory is missing or empty
  std::size_t shared_files = 0;              // regular files in the shared directories
  bool Consistent() const;
};
// Reads the store only.
CheckReport CheckStore();
void PrintReport(const CheckReport& report, std::ostream& out);
// "check": prints the report; 0 when consistent, 1 otherwise.
int Check(std::ostream& out);
// "check" with its options: with `fill_digests` first records the digests
// of stored files that have none (verify.h); the check itself unless only
// filling was asked for; with `verify` then reads every stored file against
// its digest. 1 when the check finds something, a file does not match its
// digest or cannot be read; 0 otherwise (files without digest are listed
// but do not count).
int CheckCommand(std::ostream& out, bool verify, bool fill_digests);
// "gc": after confirmation removes stale temporary version directories
// (rewriting the sizes of their templates), remainders of removals cut
// short, unlocked leftover temporary
// files, reclaimable shared files, digest records whose file is missing
// (never one a receipt of that name holds) and unheld record temporaries. Removes no shared file
// when a directory or list cannot be read, nor, unless `force`, when the template directory is
// missing or empty while shared files exist (a store opened with the wrong layout options would
// otherwise lose every shared file).
void Gc(std::istream& in, std::ostream& out, bool force = false);

}  // namespace regtool
