/*
 * Builds the error values of the template logic and turns them into messages. The factories that
 * concern a template start from one helper that sets the kind and the id, then add what their
 * kind's message needs. Text() picks the wording by kind and reads just the fields of that kind,
 * so a new kind needs both a factory that fills its fields and a case here.
 */
#include "registry/registry_logic/errors.h"

namespace registry_logic {

std::string Error::Text() const {
  switch (kind) {
    case ErrorKind::kVmNotFound:
      return "vm " + VmId + " not found";
    case ErrorKind::kNoVmVersions:
      return "there are no versions for vm " + VmId;
    case ErrorKind::kVersionUpload:
      return "version upload failed for vm " + VmId;
    case ErrorKind::kVersionAlreadyExist:
      return "version with tag " + VersionTag + " already exist for vm " + VmId;
    case ErrorKind::kVersionUploadInProgress:
      return "version upload in progress for vm " + VmId;
    case ErrorKind::kFileNotFound:
      return "no such file";
    case ErrorKind::kVMVersionDoesNotExist: {
      // With tag "v1", number 3 and id "a" this gives "Did not find any versions with tag v1 ,with
      // version number 3 for VM a"; with neither, "Did not find any versions for VM a".
      std::string text = "Did not find any versions ";
      // Presence is tested, not content: an empty tag or a number 0 that was set is still printed.
      if (Tag) text += "with tag " + *Tag + " ,";
      if (Number) text += "with version number " + std::to_string(*Number) + " ";
      return text + "for VM " + VmId;
    }
    case ErrorKind::kStorage:
      return cause.text;
    case ErrorKind::kDigestMismatch:
      return "content of " + FileName + " does not match its Repr-Digest";
    case ErrorKind::kBadDigestField:
      return "Repr-Digest of " + FileName + " is not a sha-256 digest";
    case ErrorKind::kStoredWithOtherContent:
      return FileName + " is stored with other content";
  }
  // Reached only when kind holds a value outside the enumerators.
  return cause.text;
}

namespace {
Error Make(ErrorKind kind, const std::string& vm_id) {
  Error error;
  error.kind = kind;
  error.VmId = vm_id;
  return error;
}
}  // namespace

Error VmNotFoundError(const std::string& vm_id) { return Make(ErrorKind::kVmNotFound, vm_id); }
Error NoVmVersionsError(const std::string& vm_id) { return Make(ErrorKind::kNoVmVersions, vm_id); }
Error VersionUploadError(const std::string& vm_id) {
  return Make(ErrorKind::kVersionUpload, vm_id);
}
Error VersionAlreadyExistError(const std::string& vm_id, const std::string& version_tag) {
  Error error = Make(ErrorKind::kVersionAlreadyExist, vm_id);
  error.VersionTag = version_tag;
  return error;
}
Error VersionUploadInProgressError(const std::string& vm_id) {
  return Make(ErrorKind::kVersionUploadInProgress, vm_id);
}
Error FileNotFoundError() { return Make(ErrorKind::kFileNotFound, ""); }
Error VMVersionDoesNotExist(const std::string& vm_id, std::optional<std::string> tag,
                            std::optional<std::int64_t> number) {
  Error error = Make(ErrorKind::kVMVersionDoesNotExist, vm_id);
  error.Tag = std::move(tag);
  error.Number = number;
  return error;
}
namespace {
// The id is stored for callers although these kinds' texts name only the file.
Error AboutFile(ErrorKind kind, const std::string& vm_id, const std::string& file_name) {
  Error error = Make(kind, vm_id);
  error.FileName = file_name;
  return error;
}
}  // namespace

Error DigestMismatchError(const std::string& vm_id, const std::string& file_name) {
  return AboutFile(ErrorKind::kDigestMismatch, vm_id, file_name);
}
Error BadDigestFieldError(const std::string& vm_id, const std::string& file_name) {
  return AboutFile(ErrorKind::kBadDigestField, vm_id, file_name);
}
Error StoredWithOtherContentError(const std::string& vm_id, const std::string& file_name) {
  return AboutFile(ErrorKind::kStoredWithOtherContent, vm_id, file_name);
}

// VmId stays empty. The cause is kept whole because IsStoreBusy reads its code and Text() returns
// its text.
Error StorageError(storage_driver::Error cause) {
  Error error;
  error.kind = ErrorKind::kStorage;
  error.cause = std::move(cause);
  return error;
}

}  // namespace registry_logic
