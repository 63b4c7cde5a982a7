/*
 * Reads a multipart stream into a Form, keeping plain values in memory and moving a file's
 * contents to a temporary file once they no longer fit. Values and files draw on one memory
 * budget, in the order the parts arrive. ReadForm writes and closes a SpillFile, and
 * FormFile::Open later reads the contents back from wherever they ended up. On any error ReadForm
 * returns an empty Form and sets the error code.
 */
#include "platform/multipart/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::multipart {

namespace {

// Only views the data, so the FormFile it came from must outlive it and keep its content
// unchanged. Returns 0 once everything is read.
class MemoryReader : public http::BodyReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    std::size_t n = std::min(size, data_.size());
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Owns the descriptor and closes it when destroyed. A return of 0 means the end only if error is
// unset.
class FileReader : public http::BodyReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category());
      return 0;
    }
  }

 private:
  int fd_;
};

std::size_t HeaderBytes(const Part& part) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : part.headers.All()) bytes += name.size() + value.size() + 4;
  return bytes;
}

}  // namespace

std::unique_ptr<SpillFile> SpillFile::Create(const std::filesystem::path& dir,
                                             std::error_code& error) {
  std::string pattern =
      (dir.empty() ? std::filesystem::temp_directory_path() : dir) / "multipart-XXXXXX";
  // Replaces the X's in pattern in place, so afterwards pattern holds the real path that SpillFile
  // keeps and later unlinks.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return std::unique_ptr<SpillFile>(new SpillFile(std::move(pattern), fd));
}

// The file lasts as long as this object. Readers already open can go on reading after the unlink,
// but new ones cannot be opened.
SpillFile::~SpillFile() {
  CloseForWriting();
  ::unlink(path_.c_str());
}

bool SpillFile::Write(const char* data, std::size_t size, std::error_code& error) {
  // write may take fewer bytes than asked, so the loop goes on with the rest.
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category());
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SpillFile::CloseForWriting() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: the destructor calls this again after ReadForm has.
  fd_ = -1;
}

std::unique_ptr<http::BodyReader> FormFile::Open(std::error_code& error) const {
  if (!spilled) return std::make_unique<MemoryReader>(content);
  // Each call opens a descriptor with its own offset, so every reader starts at the beginning.
  int fd = ::open(spilled->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  return std::make_unique<FileReader>(fd);
}

Form ReadForm(Reader& reader, std::size_t max_memory_bytes, const std::filesystem::path& spill_dir,
              std::error_code& error, const FormOptions& options) {
  // Later steps test error itself, so a value left by the caller would look like a failure.
  error.clear();
  Form form;
  std::size_t memory = 0;  // part contents held in memory
  std::size_t header_bytes = 0;
  std::size_t parts = 0;
  std::vector<char> chunk(32 * 1024);
  Part part;
  while (reader.NextPart(part, error)) {
    // Counted before nameless parts are skipped, so those use up the limits too.
    header_bytes += HeaderBytes(part);
    if (++parts > options.max_parts || header_bytes > options.max_header_bytes) {
      error = Errc::kMessageTooLarge;
      return {};
    }
    if (part.form_name.empty()) continue;

    if (part.filename.empty()) {
      std::string value;
      for (;;) {
        // Never read more than one byte past what may still be kept.
        std::size_t room = max_memory_bytes - memory - value.size();
        // With a limit of 10, 4 held and 3 read so far, room is 3 and want 4; getting 4 proves the
        // value too large. At room 0 the one extra byte still tells the end from more data. Room
        // cannot wrap, as no more than the limit is ever kept.
        std::size_t want = room < chunk.size() ? room + 1 : chunk.size();
        std::size_t n = reader.Read(chunk.data(), want, error);
        if (error) return {};
        if (n == 0) break;
        if (n > room) {
          error = Errc::kMessageTooLarge;
          return {};
        }
        value.append(chunk.data(), n);
      }
      memory += value.size();
      form.values.push_back({std::move(part.form_name), std::move(value)});
      continue;
    }

    FormFile file;
    file.form_name = std::move(part.form_name);
    file.filename = std::move(part.filename);
    file.headers = std::move(part.headers);
    for (;;) {
      std::size_t n = reader.Read(chunk.data(), chunk.size(), error);
      if (error) return {};
      if (n == 0) break;
      file.size += static_cast<std::int64_t>(n);
      if (!file.spilled) {
        // memory covers earlier parts only. With a limit of 100, 60 held and 30 of this file, 10
        // more bytes fit and 11 spill.
        if (max_memory_bytes - memory >= file.content.size() + n) {
          file.content.append(chunk.data(), n);
          continue;
        }
        file.spilled = SpillFile::Create(spill_dir, error);
        // What was buffered goes first, then the current chunk below, keeping the bytes in order.
        if (!file.spilled ||
            !file.spilled->Write(file.content.data(), file.content.size(), error)) {
          return {};
        }
        // Swapping frees the buffer, which clear() need not do.
        std::string().swap(file.content);
      }
      if (!file.spilled->Write(chunk.data(), n, error)) return {};
    }
    if (file.spilled) {
      file.spilled->CloseForWriting();
    } else {
      // Spilled files are not charged, leaving the budget to later parts.
      memory += file.content.size();
    }
    form.files.push_back(std::move(file));
  }
  // NextPart returns false both at the end and on failure; only error tells them apart.
  if (error) return {};
  return form;
}

}  // namespace platform::multipart
