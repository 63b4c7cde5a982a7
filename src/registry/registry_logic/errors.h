// Errors of the template logic. Each is a value of one kind with the fields
// of that kind; callers branch on `kind`, never on the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/utils/result.h"
#include "registry/storage_driver/storage_driver.h"

namespace registry_logic {

enum class ErrorKind {
  kVmNotFound,               // "vm %s not found"
  kNoVmVersions,             // "there are no versions for vm %s"
  kVersionUpload,            // "version upload failed for vm %s"
  kVersionAlreadyExist,      // "version with tag %s already exist for vm %s"
  kVersionUploadInProgress,  // "version upload in progress for vm %s"
  kFileNotFound,             // "no such file"
  kVMVersionDoesNotExist,    // "Did not find any versions ..."
  kStorage,                  // a store error passed on unchanged (text of `cause`)
  kDigestMismatch,           // "content of %s does not match its Repr-Digest"
  kBadDigestField,           // "Repr-Digest of %s is not a sha-256 digest"
  kStoredWithOtherContent,   // "%s is stored with other content"
};

struct Error {
  ErrorKind kind = ErrorKind::kStorage;
  std::string VmId;
  std::string VersionTag;              // kVersionAlreadyExist
  std::optional<std::string> Tag;      // kVMVersionDoesNotExist
  std::optional<std::int64_t> Number;  // kVMVersionDoesNotExist
  storage_driver::Error cause;         // kStorage
  std::string FileName;                // the digest kinds

  std::string Text() const;
};
using MaybeError = std::optional<Error>;

// A value or an error.
template <class T>
using Result = utils::Result<T, Error>;

Error VmNotFoundError(const std::string& vm_id);
Error NoVmVersionsError(const std::string& vm_id);
Error VersionUploadError(const std::string& vm_id);
Error VersionAlreadyExistError(const std::string& vm_id, const std::string& version_tag);
Error VersionUploadInProgressError(const std::string& vm_id);
Error FileNotFoundError();
Error VMVersionDoesNotExist(const std::string& vm_id, std::optional<std::string> tag,
                            std::optional<std::int64_t> number);
Error StorageError(storage_driver::Error cause);
Error DigestMismatchError(const std::string& vm_id, const std::string& file_name);
Error BadDigestFieldError(const std::string& vm_id, const std::string& file_name);
Error StoredWithOtherContentError(const std::string& vm_id, const std::string& file_name);

inline bool IsKind(const MaybeError& error, ErrorKind kind) {
  return error.has_value() && error->kind == kind;
}

// The store lock was not free in time: the store is busy (or a lost host's
// lock is still held), and the same request may succeed later.
inline bool IsStoreBusy(const MaybeError& error) {
  return IsKind(error, ErrorKind::kStorage) && error->cause.code == std::errc::timed_out;
}

}  // namespace registry_logic
