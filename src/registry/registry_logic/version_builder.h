// One upload of a new version (a push): the temporary version directory
// N.upload with its heartbeat, the parts streamed into the store, and the
// commit (rename to N) or discard at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/digest/sha256.h"
#include "registry/registry_logic/body_copy.h"
#include "registry/registry_logic/errors.h"
#include "registry/registry_logic/records.h"
#include "registry/registry_logic/upload_dir.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

struct FileHeader {
  std::string Filename;
  std::int64_t Size = 0;                                    // declared size; 0 = none declared
  std::vector<std::pair<std::string, std::string>> Header;  // the part's own headers
};

// What the part's Repr-Digest fields (any case, several joined) state of the
// SHA-256 of the whole file of that name.
platform::digest::ReprDigestField StatedDigest(const FileHeader& header);

struct UploadedFile {
  FileHeader Header;
  BodyStream* File = nullptr;
};

// The push check: fails with kVersionAlreadyExist or kVersionUploadInProgress
// for a visible template; answers for every named file whether it is held.
// A file whose header states a digest (Repr-Digest) is compared with the
// digest the store records for a held file of that name: another one fails
// the check with kStoredWithOtherContent, a malformed one with
// kBadDigestField. A held file without a recorded digest counts as held.
Result<VersionCreationResponse> CheckVersionCreationRequest(
    const std::string& vm_id, const std::string& version_tag,
    const std::vector<FileHeader>& state_files, const std::vector<FileHeader>& image_files,
    std::chrono::nanoseconds upload_heartbeat);

class VersionBuilder {
 public:
  explicit VersionBuilder(std::chrono::nanoseconds upload_heartbeat = kUploadHeartBeat);
  VersionBuilder(const VersionBuilder&) = delete;
  VersionBuilder& operator=(const VersionBuilder&) = delete;
  ~VersionBuilder();

  // Creates vm_dir/<id>/<N>.upload with progress file, tag and empty lists.
  // Fails with kVersionUploadError (bad id, lists not created),
  // kVersionUploadInProgress, kVersionAlreadyExist, or kStorage (progress
  // file unreadable; the store lock not free in time, code timed_out).
  MaybeError InitVersion(const std::string& vm_id, const std::string& version_tag);
  // Each returns true when the part is in place (or was already held), false
  // once the upload has failed; the caller then stops reading parts. The
  // body's SHA-256 is computed as it is received and recorded (digests.h)
  // before the file takes its final name. A part may state its file's
  // digest (StatedDigest): a body that does not match fails the upload with
  // kDigestMismatch, a held file recorded with another digest with
  // kStoredWithOtherContent (its body is not read), a malformed statement
  // with kBadDigestField.
  bool WriteVmFile(UploadedFile& file);
  bool WriteImageFile(UploadedFile& file);
  bool WriteStateFile(UploadedFile& file);
  void MarkFailed();
  // The heartbeat: touches the progress file through the temporary
  // directory's descriptor (so the file system's clock stamps it). Fails once
  // the directory was taken over. Safe to call from another thread while
  // parts are written (uses only what InitVersion fixed).
  storage_driver::MaybeError UpdateInProgress();
  // Commits (nothing returned) or discards (the digest error that failed a
  // part, kVersionUpload otherwise). Call once. The
  // commit happens only when, under the store lock, the temporary directory
  // is still this upload's, the template holds exactly versions 0..N-1, and
  // every shared file the lists name is confirmed on the file server.
  MaybeError Finish();

  const std::string& vmId() const { return vmId_; }
  const std::string& versionString() const { return versionString_; }
  const std::string& tmpVersionString() const { return tmpVersionString_; }
  bool succeeded() const { return succeeded_; }

 private:
  enum class ListKind { kImages, kStates };
  MaybeError initVersionLocked(const std::string& vm_id, const std::string& version_tag);
  bool writeSharedFile(UploadedFile& file, ListKind kind);
  bool recordAndCheck(const std::string& name, ListKind kind, bool& exists);
  bool receiveSharedFile(UploadedFile& file, const std::string& dir_setting,
                         const platform::digest::ReprDigestField& stated);
  bool receiveVmFile(UploadedFile& file, const platform::digest::ReprDigestField& stated);
  // Whether a held shared file may stand for the part: true without a stated
  // digest or without a recorded one; otherwise the two must be equal.
  bool heldMatches(const std::string& dir_setting, const std::string& name,
                   const platform::digest::ReprDigestField& stated);
  // Records the first refusal that fails the upload (Finish reports it).
  void refuse(Error error);
  // True when no digest is stated or `received` is it; refuses otherwise.
  bool matchesStatement(const std::string& name, const platform::digest::Sha256Digest& received,
                        const platform::digest::ReprDigestField& stated);
  // Writes (replacing) the record of VM file `name` in the temporary directory, synced.
  storage_driver::MaybeError writeVmFileDigest(const std::string& name,
                                               const platform::digest::Sha256Digest& digest);
  // The steps of Finish, in order.
  enum class CommitOutcome { kCommitted, kFailed, kDiscard };
  // After an InitVersion refused before it created anything: rewrites the
  // template's size file.
  MaybeError finishRejected();
  // Removes what the upload created (CleanUpError) and reports the failure.
  MaybeError discard();
  // fsyncs both dependency lists; false (logged) when either fails.
  bool syncLists();
  // Under the shared store lock: the identity and numbering checks, the
  // rename with its size file, its persistence (or roll-back), and the
  // template's size and change record. kDiscard: the caller discards under
  // the exclusive lock; kFailed: the upload directory is closed and
  // nothing of ours is left to discard.
  CommitOutcome commitUnderLock();
  // Why the version cannot be committed now; nothing when it can.
  std::optional<std::string> commitRefusal() const;
  // Closes the lists, removes the progress file, writes the version's size
  // file, syncs the directory and renames N.upload to N.
  storage_driver::MaybeError renameIntoPlace();
  // Writes the version's size file into the temporary directory.
  storage_driver::MaybeError writeVersionSize() const;
  // fsyncs the template directory (and the vm directory when the template
  // is new) so the rename persists.
  storage_driver::MaybeError persistRename() const;
  // Takes a rename that could not be made durable back (to N.upload) and
  // removes the version.
  void rollBackRename();
  // Rewrites the template's size file and records the store change.
  void recordCommit() const;
  void CleanUp();
  // lock_held: the caller already holds the exclusive store lock.
  void CleanUpError(bool lock_held = false);

  std::chrono::nanoseconds UploadHeartBeat;
  std::string vmId_;
  std::string versionString_;
  std::string tmpVersionString_;
  bool succeeded_ = false;
  bool dir_existed_ = false;
  bool id_refused_ = false;
  bool finished_ = false;
  std::optional<Error> refusal_;
  storage_driver::File ImagesFile;
  storage_driver::File StatesFile;
  // The temporary version directory this builder created, held open: a
  // commit never renames, and a write never lands in, a directory that
  // another upload took over.
  UploadDir upload_;
  // Set by the heartbeat when the progress file is gone (the directory was
  // taken over): the next write fails instead of receiving more parts.
  std::atomic<bool> lost_{false};
};

}  // namespace registry_logic
