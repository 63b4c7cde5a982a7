// Whole-form reading on top of the streaming Reader: values and small files
// in memory up to a limit, larger files spilled to temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/http/http.h"
#include "platform/multipart/multipart.h"

namespace platform::multipart {

// A temporary file that is removed when its owner goes.
class SpillFile {
 public:
  // Creates an empty file (mode 0600) in `dir`.
  static std::unique_ptr<SpillFile> Create(const std::filesystem::path& dir,
                                           std::error_code& error);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  bool Write(const char* data, std::size_t size, std::error_code& error);
  // Ends writing; the file stays until the object goes.
  void CloseForWriting();
  const std::string& path() const { return path_; }

 private:
  SpillFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

struct FormValue {
  std::string name;
  std::string value;
};

struct FormFile {
  std::string form_name;
  std::string filename;
  http::Headers headers;  // the part's header fields
  std::int64_t size = 0;
  std::string content;                 // the bytes, when kept in memory
  std::unique_ptr<SpillFile> spilled;  // the bytes, when spilled to disk

  // The content as a stream; it reads from this record or its file, so the
  // record must outlive the stream and stay where it is meanwhile.
  std::unique_ptr<http::BodyReader> Open(std::error_code& error) const;
};

struct Form {
  std::vector<FormValue> values;  // parts with a form name and no file name, in body order
  std::vector<FormFile> files;    // parts with a form name and a file name, in body order
};

struct FormOptions {
  // Bounds on what the form's records cost beyond part contents, so a body
  // of many tiny parts cannot grow memory without bound either.
  std::size_t max_parts = 10000;
  std::size_t max_header_bytes = 10 * 1024 * 1024;  // all parts' header fields together
};

// Reads every part of `reader`. Values and files are kept in memory while
// their contents together stay within `max_memory_bytes`; a file that does
// not fit goes to a temporary file in `spill_dir` (removed when the Form
// goes), a value that does not fit fails with Errc::kMessageTooLarge, as do
// more parts or header bytes than `options` allow. Parts without a form
// name are passed over; a part is a file when it has a non-empty file name.
// On failure returns an empty form with `error` set.
Form ReadForm(Reader& reader, std::size_t max_memory_bytes, const std::filesystem::path& spill_dir,
              std::error_code& error, const FormOptions& options = {});

}  // namespace platform::multipart
