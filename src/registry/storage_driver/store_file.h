// An open file of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "registry/storage_driver/store_error.h"

namespace storage_driver {

// Largest file ReadAll takes into memory.
inline constexpr std::size_t kSmallFileLimit = 16 * 1024 * 1024;

// An open file of the store (owns its descriptor).
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads up to `size` bytes at the current position; 0 at the end.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Writes all of `data`.
  MaybeError Write(std::string_view data);
  // Reads from the current position to the end.
  // The whole file, for the store's small text files (tags, sizes, VM
  // configurations). A file larger than `limit` is refused rather than read
  // into memory: a pushed configuration of gigabytes must not cost that much
  // memory on every list request.
  Result<std::string> ReadAll(std::size_t limit = kSmallFileLimit);
  Result<std::int64_t> Size() const;
  MaybeError Truncate(std::int64_t length);
  MaybeError Sync();
  MaybeError Close();

 private:
  int fd_ = -1;
};

}  // namespace storage_driver
