// The SHA-256 digests of stored files: where each is kept and how it is
// written and read. A digest record is a small text file of 64 lowercase hex
// digits and a line feed, under a name no listing of the store shows.
//
// - Images and state files: basePath/.registry_digests/<dir setting>/<name>.
//   Written before the file takes its final name (a temporary in
//   .registry_digests/.incoming, fsynced, renamed into place, its directory
//   fsynced), so a crash never leaves a final-named file with a missing or
//   wrong record. The temporary is flocked by its writer while it lives.
//   A record may outlive its file (a removal cut short, a
//   receipt that failed after it): the next receipt of that name replaces it
//   before its own rename, and a record whose file is missing means nothing.
// - Files of a version: ".digest.<name>" in the version directory itself,
//   written into N.upload before it is renamed to N, so each record comes
//   and goes with its version.
//
// Directories of the store are shared by several hosts: nothing here relies
// on extended attributes, local notifications or clocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest/sha256.h"
#include "registry/storage_driver/store_error.h"

namespace storage_driver {

using platform::digest::Sha256Digest;

inline constexpr char kDigestsDir[] = ".registry_digests";
inline constexpr char kDigestsIncoming[] = ".incoming";
inline constexpr char kVersionDigestPrefix[] = ".digest.";

// The record's text, and its parse (nothing for anything else).
std::string DigestRecord(const Sha256Digest& digest);
std::optional<Sha256Digest> ParseDigestRecord(std::string_view text);

// The name of the record of version file `name` in its version directory.
std::string VersionDigestName(const std::string& name);

// Reads return nothing (and no error) when no record exists; a record that
// is not a digest is an error. Writes are durable when they return.

MaybeError WriteSharedDigest(const std::string& dir_setting, const std::string& name,
                             const Sha256Digest& digest);
Result<std::optional<Sha256Digest>> ReadSharedDigest(const std::string& dir_setting,
                                                     const std::string& name);
// Removes the record of dir_setting/name, except while "<name>.upload" is
// locked by a receipt of that name (which writes its own record). A missing
// record is no error.
MaybeError RemoveSharedDigest(const std::string& dir_setting, const std::string& name);

// Garbage of the records, for gc: the names of records under dir_setting,
// and of the temporaries in the incoming directory (each held locked by its
// writer until it is renamed into place), in byte order; a missing directory
// holds none.
Result<std::vector<std::string>> ListSharedDigests(const std::string& dir_setting);
Result<std::vector<std::string>> ListIncomingDigests();
// Removes the record of dir_setting/name when that file is missing, holding
// the receipt lock of "<name>.upload" (tried once, without waiting) so no
// receipt writes the record or renames its body meanwhile. False when the
// file exists or a receipt holds the lock.
Result<bool> RemoveOrphanSharedDigest(const std::string& dir_setting, const std::string& name);
// Removes an incoming temporary its writer no longer holds (a crash between
// its creation and its rename). False when it is held or gone.
Result<bool> RemoveAbandonedIncoming(const std::string& name);

Result<std::optional<Sha256Digest>> ReadVersionFileDigest(const std::string& id,
                                                          const std::string& version,
                                                          const std::string& name);
// For a version directory that exists already (filling in an older store):
// written through a temporary and renamed into the directory.
MaybeError WriteVersionFileDigest(const std::string& id, const std::string& version,
                                  const std::string& name, const Sha256Digest& digest);

// The record of a download path (the forms OpenFile accepts: an image, a
// state file, vmDirPath/<id>/<N>/<name>); nothing for any other path.
Result<std::optional<Sha256Digest>> ReadDownloadDigest(const std::string& download_path);

}  // namespace storage_driver
