/*
 * Serves gzip-compressed pages held in memory as seekable read-only files, with one root directory
 * that lists them. Building the FS turns each page into a shared, immutable record keyed by its
 * cleaned path; Open cleans the requested name the same way, finds the record and wraps it in a
 * new handle. Each file handle owns a forward-only decompressor, so Seek merely notes a position
 * and the next Read restarts or skips ahead to reach it. Handles share records but no positions,
 * and Open has already started the decompressor when it returns a file.
 */
#include "registry/assets/assets.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

namespace assets {
namespace {

Error EndOfFile() { return {ErrorKind::kEndOfFile, "EOF"}; }

// A gzip decompressor over one stored member. It only moves forward; Start
// begins again from the first byte. Errors are sticky until the next Start.
class GzipReader {
 public:
  explicit GzipReader(std::span<const unsigned char> source) : source_(source) {}
  // Not copyable: zlib keeps the address of header_ once Start registers it, and two copies would
  // both end the same stream.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() { Close(); }

  // (Re)starts decompression and checks that the bytes begin a gzip member.
  MaybeError Start() {
    Close();
    stream_ = z_stream{};
    header_ = gz_header{};
    consumed_ = 0;
    finished_ = false;
    error_.reset();
    // 16 + MAX_WBITS: accept a gzip wrapper only.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      return Error{ErrorKind::kCorruptContent, "cannot start gzip decompressor"};
    }
    initialized_ = true;
    inflateGetHeader(&stream_, &header_);
    // With no room for output, inflate parses the header and stops at the
    // first byte it would produce.
    unsigned char unused;
    while (header_.done == 0 && !error_) {
      if (!Refill()) {
        // The text may be "EOF", yet the kind stays kCorruptContent, so the final test does not
        // mistake missing input for an empty page.
        error_ = Error{ErrorKind::kCorruptContent, source_.empty() ? "EOF" : "unexpected EOF"};
        break;
      }
      // inflate rejects a null output pointer even when there is no room, so it gets the address
      // of a dummy byte.
      stream_.next_out = &unused;
      stream_.avail_out = 0;
      uInt available = stream_.avail_in;
      Step(inflate(&stream_, Z_NO_FLUSH));
      if (!error_ && header_.done == 0 && stream_.avail_in == available) {
        error_ = Error{ErrorKind::kCorruptContent, "gzip header not readable"};
      }
    }
    // An empty page ends right after its header; that is no failure.
    return IsEndOfFile(error_) ? std::nullopt : error_;
  }

  ReadResult Read(char* out, std::size_t size) {
    if (!initialized_) return {0, Error{ErrorKind::kClosed, "gzip decompressor is closed"}};
    if (error_) return {0, error_};
    std::size_t produced = 0;
    while (produced < size && !error_) {
      if (!Refill()) {
        error_ = Error{ErrorKind::kCorruptContent, "unexpected EOF"};
        break;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(out + produced);
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size - produced, UINT_MAX));
      uInt room = stream_.avail_out;
      Step(inflate(&stream_, Z_NO_FLUSH));
      // Output is counted even when the same call ended or failed, so with 10 bytes left a request
      // for 100 returns 10 together with end-of-file.
      produced += room - stream_.avail_out;
    }
    return {produced, error_};
  }

  MaybeError Close() {
    if (initialized_) inflateEnd(&stream_);
    initialized_ = false;
    return std::nullopt;
  }

 private:
  // Makes input available; false when the member was cut short.
  bool Refill() {
    if (stream_.avail_in > 0 || finished_) return true;
    if (consumed_ == source_.size()) return false;
    std::size_t piece = std::min<std::size_t>(source_.size() - consumed_, 1 << 20);
    stream_.next_in = const_cast<Bytef*>(source_.data() + consumed_);
    stream_.avail_in = static_cast<uInt>(piece);
    consumed_ += piece;
    return true;
  }

  // Turns inflate's status into the sticky error. Z_BUF_ERROR only means that no progress was
  // possible with the current buffers, which Start's zero output room can cause, so the stream
  // stays usable.
  void Step(int status) {
    if (status == Z_STREAM_END) {
      finished_ = true;
      error_ = EndOfFile();
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      error_ =
          Error{ErrorKind::kCorruptContent,
                stream_.msg != nullptr ? stream_.msg : "gzip: status " + std::to_string(status)};
    }
  }

  std::span<const unsigned char> source_;
  z_stream stream_{};
  gz_header header_{};
  std::size_t consumed_ = 0;
  bool initialized_ = false;
  bool finished_ = false;
  MaybeError error_;
};

class CompressedFile final : public File {
 public:
  explicit CompressedFile(std::shared_ptr<const CompressedFileInfo> info)
      : info_(std::move(info)), gr_(info_->GzipBytes()) {}

  MaybeError Start() { return gr_.Start(); }

  ReadResult Read(std::span<char> buffer) override {
    // Checked first because the restart below would otherwise bring a closed decompressor back to
    // life.
    if (closed_)
      return {0, Error{ErrorKind::kClosed, "read " + info_->Name() + ": file already closed"}};
    // gr_ cannot go back: after 100 bytes read, a seek to 10 restarts it and discards 10. If Start
    // fails, gr_pos_ keeps its value and the next Read tries again.
    if (seek_pos_ < gr_pos_) {
      if (auto error = gr_.Start()) return {0, error};
      gr_pos_ = 0;
    }
    std::array<char, 4096> discard;
    while (gr_pos_ < seek_pos_) {
      auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(seek_pos_ - gr_pos_, discard.size()));
      ReadResult skipped = gr_.Read(discard.data(), want);
      // Count what was really consumed, so a later backward seek restarts.
      gr_pos_ += static_cast<std::int64_t>(skipped.count);
      // End-of-file exactly at the target is let through, since the Read below reports it again.
      // Short of the target, the position lies past the end: with 3007 bytes and seek_pos_ 3017,
      // the skip stops at 3007 and returns end-of-file.
      if (skipped.error && (!IsEndOfFile(skipped.error) || gr_pos_ < seek_pos_)) {
        return {0, skipped.error};
      }
    }
    ReadResult result = gr_.Read(buffer.data(), buffer.size());
    gr_pos_ += static_cast<std::int64_t>(result.count);
    seek_pos_ = gr_pos_;
    return result;
  }

  // Only arithmetic, no decompression; positions past the end are accepted. Relative seeks build
  // on seek_pos_, so 20 followed by +5 gives 25 with no read between. A refused seek returns the
  // old position unchanged.
  SeekResult Seek(std::int64_t offset, int whence) override {
    std::int64_t base;
    switch (whence) {
      case kSeekStart:
        base = 0;
        break;
      case kSeekCurrent:
        base = seek_pos_;
        break;
      case kSeekEnd:
        base = info_->Size();
        break;
      default:
        return {seek_pos_, Error{ErrorKind::kInvalidOperation,
                                 "invalid whence value: " + std::to_string(whence)}};
    }
    std::int64_t position;
    if (__builtin_add_overflow(base, offset, &position) || position < 0) {
      return {seek_pos_,
              Error{ErrorKind::kInvalidOperation, "seek " + info_->Name() + ": invalid position"}};
    }
    seek_pos_ = position;
    return {seek_pos_, std::nullopt};
  }

  MaybeError Close() override {
    closed_ = true;
    return gr_.Close();
  }

  ReaddirResult Readdir(int) override {
    return {{}, Error{ErrorKind::kInvalidOperation, "cannot Readdir from file " + info_->Name()}};
  }

  FileInfoPtr Stat() const override { return info_; }

 private:
  // Must stay declared before gr_, whose initializer reads the bytes through it.
  std::shared_ptr<const CompressedFileInfo> info_;
  GzipReader gr_;
  std::int64_t gr_pos_ = 0;    // bytes gr_ has produced
  std::int64_t seek_pos_ = 0;  // where the next Read starts
  bool closed_ = false;
};

class Dir final : public File {
 public:
  explicit Dir(std::shared_ptr<const DirInfo> info) : info_(std::move(info)) {}

  ReadResult Read(std::span<char>) override {
    return {0, Error{ErrorKind::kInvalidOperation, "cannot Read from directory " + info_->Name()}};
  }

  SeekResult Seek(std::int64_t offset, int whence) override {
    if (offset == 0 && whence == kSeekStart) {
      pos_ = 0;
      return {0, std::nullopt};
    }
    return {0,
            Error{ErrorKind::kInvalidOperation, "unsupported Seek in directory " + info_->Name()}};
  }

  MaybeError Close() override { return std::nullopt; }

  ReaddirResult Readdir(int count) override {
    const auto& entries = info_->Entries();
    std::size_t remaining = entries.size() - std::min(pos_, entries.size());
    if (remaining == 0 && count > 0) return {{}, EndOfFile()};
    std::size_t n = remaining;
    // The sign is tested first, as a negative count cast to size_t would be huge. With two
    // entries, counts 1 and 5 return one entry each, and a further positive count gets
    // end-of-file.
    if (count > 0 && static_cast<std::size_t>(count) < n) n = static_cast<std::size_t>(count);
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(pos_);
    ReaddirResult result{{first, first + static_cast<std::ptrdiff_t>(n)}, std::nullopt};
    pos_ += n;
    return result;
  }

  FileInfoPtr Stat() const override { return info_; }

 private:
  std::shared_ptr<const DirInfo> info_;
  std::size_t pos_ = 0;  // next entry Readdir returns
};

TimePoint ToTimePoint(std::int64_t seconds, std::int32_t nanos) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

bool IsEndOfFile(const MaybeError& error) { return error && error->kind == ErrorKind::kEndOfFile; }

// Keeps a view of the bytes, which must outlive the record. The size is stored as given, and Size
// and kSeekEnd rest on it.
CompressedFileInfo::CompressedFileInfo(std::string name, TimePoint mod_time,
                                       std::span<const unsigned char> compressed_content,
                                       std::int64_t uncompressed_size)
    : name_(std::move(name)),
      mod_time_(mod_time),
      compressed_content_(compressed_content),
      uncompressed_size_(uncompressed_size) {}

DirInfo::DirInfo(std::string name, TimePoint mod_time, std::vector<FileInfoPtr> entries)
    : name_(std::move(name)), mod_time_(mod_time), entries_(std::move(entries)) {}

std::string CleanPath(std::string_view name) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // An empty name still makes one pass, and start never exceeds the size when substr runs. For
  // "a//b/./c/..", a, b and c are pushed, then c is popped, giving "/a/b".
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view element = name.substr(start, end - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string path;
  for (auto element : elements) {
    path += '/';
    path += element;
  }
  return path.empty() ? "/" : path;
}

FS::FS(std::span<const EmbeddedPage> pages) {
  std::vector<FileInfoPtr> root_entries;
  TimePoint latest{};
  for (const EmbeddedPage& page : pages) {
    TimePoint mod_time = ToTimePoint(page.mod_time_seconds, page.mod_time_nanos);
    latest = std::max(latest, mod_time);
    auto info = std::make_shared<const CompressedFileInfo>(
        page.name, mod_time, std::span<const unsigned char>(page.gzip, page.gzip_size), page.size);
    // Two names that clean to the same path leave the later page in the map, though the root lists
    // both.
    entries_[CleanPath(page.name)] = info;
    root_entries.push_back(std::move(info));
  }
  entries_["/"] = std::make_shared<const DirInfo>("/", latest, std::move(root_entries));
}

OpenResult FS::Open(std::string_view name) const {
  std::string path = CleanPath(name);
  auto found = entries_.find(path);
  if (found == entries_.end()) {
    return {nullptr, Error{ErrorKind::kNotFound, "open " + path + ": file does not exist"}};
  }
  // IsDir tells the two record classes apart, which is what makes the unchecked casts valid.
  if (found->second->IsDir()) {
    return {std::make_unique<Dir>(std::static_pointer_cast<const DirInfo>(found->second)),
            std::nullopt};
  }
  auto file = std::make_unique<CompressedFile>(
      std::static_pointer_cast<const CompressedFileInfo>(found->second));
  // Start stops before the first page byte, so damage past that point is reported by Read, not
  // here.
  if (auto error = file->Start()) {
    return {nullptr, Error{ErrorKind::kCorruptContent,
                           "unexpected error reading own gzip compressed bytes: " + error->text}};
  }
  return {std::move(file), std::nullopt};
}

const FS& Assets() {
  // Initialization of a function-local static runs once, even when several threads make the first
  // call together.
  static const FS assets(std::span<const EmbeddedPage>(kEmbeddedPages, kEmbeddedPageCount));
  return assets;
}

}  // namespace assets
