// Part bodies for builder tests.
#pragma once

#include <string>
#include <system_error>

#include "registry/registry_logic/version_builder.h"

namespace registry_logic::testing {

// Serves `data`, then fails with `error` if one is set (a broken transfer).
class StringBody : public BodyStream {
 public:
  explicit StringBody(std::string data, std::error_code error = {})
      : data_(std::move(data)), error_(error) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
    // The error comes only once all data is out: "abc" read through a 2-byte buffer gives 2, then
    // 1, then the error. Without an error the last call returns 0.
    if (position_ == data_.size() && error_) {
      error = error_;
      return 0;
    }
    std::size_t n = std::min(size, data_.size() - position_);
    data_.copy(buffer, n, position_);
    position_ += n;
    // Counts the final empty read too, but not a failing one.
    ++reads_;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t position_ = 0;
  std::error_code error_;
  int reads_ = 0;
};

// Keeps a pointer to `body`, which must outlive the returned part. `size` is not taken from the
// data.
inline UploadedFile Part(const std::string& name, StringBody& body, std::int64_t size = 0) {
  UploadedFile file;
  file.Header.Filename = name;
  file.Header.Size = size;
  file.File = &body;
  return file;
}

}  // namespace registry_logic::testing
