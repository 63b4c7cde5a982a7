#include "registry/storage_driver/store_changes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "registry/storage_driver/system_calls.h"

namespace storage_driver {

namespace {

// Written as "<token> <counter>\n", then one "<counter> <id>\n" per change,
// the id percent-escaped (so it holds no blank or line end), "*" for
// anything (a real id "*" is escaped as "%2A").
constexpr char kAnything[] = "*";

std::string ChangesPath() { return basePath.Get() + "/" + kChangesFile; }

// The id "c d\n%" becomes "c%20d%0A%25". A star is escaped just when it is the whole id, so "a*"
// stays as it is. The loop variable must be unsigned: as negative values, bytes from 0x80 up would
// pass the first comparison and index kHex out of range.
std::string Escape(const std::string& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (c <= 0x20 || c == 0x7f || c == '%' || (c == '*' && id.size() == 1)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Two digits must follow the percent sign: for "%4", i + 3 is 3 and the size is 2, so the text
    // is refused.
    if (i + 3 > text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that is no digit, so "%4g" is caught by
    // comparing the end.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::optional<std::uint64_t> ParseCounter(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits: "12x" fails on the end pointer, and a number above 64 bits on
  // the error code.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits "a b" at its one blank.
bool SplitPair(std::string_view line, std::string_view& first, std::string_view& second) {
  std::size_t blank = line.find(' ');
  // A second blank refuses the line instead of becoming part of the id, since escaped ids hold
  // none.
  if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) {
    return false;
  }
  first = line.substr(0, blank);
  second = line.substr(blank + 1);
  return !first.empty() && !second.empty();
}

// RecordStoreChange recognizes damage by this error code and then starts afresh, so the code must
// not change on one side alone.
Error BadStamp(const std::string& path) {
  return Error{std::make_error_code(std::errc::invalid_argument), "parse " + path + ": damaged"};
}

// The file's content; nothing when it does not exist.
Result<std::optional<std::string>> ReadChangesFile(const std::string& path) {
  SystemCalls& calls = Calls();
  int fd = calls.Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {std::nullopt, std::nullopt};
    return {std::nullopt, SystemError(errno, "open", path)};
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = calls.Read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which may overwrite errno.
      Error error = SystemError(errno, "read", path);
      ::close(fd);
      return {std::nullopt, error};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each read, so a huge file costs at most one buffer more than the limit.
    if (text.size() > kChangesFileLimit) {
      ::close(fd);
      return {std::nullopt, BadStamp(path)};
    }
  }
  ::close(fd);
  return {std::move(text), std::nullopt};
}

MaybeError WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = Calls().Write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno, "write", path);
    // A write may take just part of the text, so the next round continues after the bytes already
    // written.
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Replaces the file by `text`: written, synced, renamed into place and its
// directory synced.
MaybeError ReplaceChangesFile(const std::string& text) {
  SystemCalls& calls = Calls();
  const std::string path = ChangesPath();
  // Only the holder of the changes lock writes this name.
  const std::string temporary = path + ".tmp";
  int fd = calls.Open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return SystemError(errno, "open", temporary);
  MaybeError error = WriteAll(fd, text, temporary);
  if (!error && calls.Fsync(fd) != 0) error = SystemError(errno, "fsync", temporary);
  ::close(fd);
  if (!error && calls.Rename(temporary.c_str(), path.c_str()) != 0) {
    error = SystemError(errno, "rename", path);
  }
  if (error) {
    calls.Unlink(temporary.c_str());
    return error;
  }
  // The rename persists only with its directory: lost in a crash, it would
  // roll the counter back, and a reader that saw the newer counter would
  // miss the change that reuses it.
  return SyncDir(basePath.Get());
}

}  // namespace

// Token "tok", counter 7 and the changes 6 (anything) and 7 ("a b") give "tok 7\n6 *\n7 a%20b\n".
std::string FormatStoreStamp(const StoreStamp& stamp) {
  std::string text = stamp.token + " " + std::to_string(stamp.counter) + "\n";
  for (const auto& change : stamp.recent) {
    text +=
        std::to_string(change.counter) + " " + (change.id ? Escape(*change.id) : kAnything) + "\n";
  }
  return text;
}

std::optional<StoreStamp> ParseStoreStamp(std::string_view text) {
  StoreStamp stamp;
  bool header = true;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line is ended
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string_view first, second;
    if (!SplitPair(line, first, second)) return std::nullopt;
    if (header) {
      auto counter = ParseCounter(second);
      if (!counter) return std::nullopt;
      stamp.token = std::string(first);
      stamp.counter = *counter;
      header = false;
      continue;
    }
    auto counter = ParseCounter(first);
    // Counters must rise and stay within the header's: after "tok 7", a change 8 is refused, and
    // so is 5 after 6. Gaps pass here and are left to Follow to notice.
    if (!counter || *counter > stamp.counter ||
        (!stamp.recent.empty() && *counter <= stamp.recent.back().counter)) {
      return std::nullopt;
    }
    StoreStamp::Change change{*counter, std::nullopt};
    // Compared before unescaping, so that an id "*", stored as "%2A", is not taken for anything.
    if (second != kAnything) {
      change.id = Unescape(second);
      if (!change.id) return std::nullopt;
    }
    stamp.recent.push_back(std::move(change));
  }
  if (header) return std::nullopt;
  return stamp;
}

Result<StoreStamp> ReadStoreStamp() {
  const std::string path = ChangesPath();
  auto text = ReadChangesFile(path);
  if (!text.ok()) return {StoreStamp{}, text.error};
  if (!text.value) return {StoreStamp{}, std::nullopt};
  auto stamp = ParseStoreStamp(*text.value);
  if (!stamp) return {StoreStamp{}, BadStamp(path)};
  return {std::move(*stamp), std::nullopt};
}

MaybeError RecordStoreChange(const std::optional<std::string>& id) {
  SystemCalls& calls = Calls();
  // The lock needs a file of its own: the rename puts a new file under the changes name, and a
  // lock held on the old one would not stop the next writer.
  const std::string lock_path = basePath.Get() + "/" + kChangesLockFile;
  int lock_fd = calls.Open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
  if (lock_fd < 0) return SystemError(errno, "open", lock_path);
  int locked;
  while ((locked = calls.Flock(lock_fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    Error error = SystemError(errno, "flock", lock_path);
    ::close(lock_fd);
    return error;
  }
  // Read while the lock is held, so no other recorder can take the same counter.
  auto current = ReadStoreStamp();
  if (!current.ok() && current.error->code != std::errc::invalid_argument) {
    // Unreadable now, perhaps readable again later: a new lineage written
    // over it would be as good, but an I/O error here is worth reporting.
    ::close(lock_fd);
    return current.error;
  }
  StoreStamp next;
  if (current.ok() && !current.value.token.empty()) {
    next = std::move(current.value);
  } else {
    // No file yet, or a damaged one: a new lineage, which every reader
    // takes as a change of everything.
    next.token = MakeRandomStringWithLength(12);
  }
  next.counter += 1;
  next.recent.push_back({next.counter, id});
  // With 128 changes kept, the 129th makes the size 129 and one entry, the oldest, is erased.
  if (next.recent.size() > kChangesKept) {
    next.recent.erase(next.recent.begin(),
                      next.recent.begin() + static_cast<long>(next.recent.size() - kChangesKept));
  }
  MaybeError error = ReplaceChangesFile(FormatStoreStamp(next));
  ::close(lock_fd);  // releases the flock
  return error;
}

StoreChangeSet ChangeFollower::Follow(const Result<StoreStamp>& reading) {
  StoreChangeSet changes;
  if (!reading.ok()) {
    // Forgetting the state makes the next good reading report everything too, even if its token is
    // the old one.
    seen_ = false;
    changes.everything = true;
    return changes;
  }
  const StoreStamp& stamp = reading.value;
  const bool same_lineage = seen_ && stamp.token == token_;
  // Returning before the state is stored keeps counter_ from going back, which would report the
  // same changes twice.
  if (same_lineage && stamp.counter <= counter_) return changes;
  if (!same_lineage) {
    changes.everything = true;
  } else {
    // Every counter after the last one seen must still be listed.
    std::uint64_t expected = counter_ + 1;
    // With 5 seen and a stamp at 7, entry 5 is skipped, 6 and 7 are collected, and expected ends
    // at 8. If the list now starts at 8, the 8 meets an expected 6 and everything is reported.
    for (const auto& change : stamp.recent) {
      if (change.counter < expected) continue;
      if (change.counter != expected || !change.id) {
        changes.everything = true;
        break;
      }
      changes.ids.insert(*change.id);
      ++expected;
    }
    // Catches a list that ends before the header's counter, which the loop alone would not notice.
    if (expected != stamp.counter + 1) changes.everything = true;
    if (changes.everything) changes.ids.clear();
  }
  seen_ = true;
  token_ = stamp.token;
  counter_ = stamp.counter;
  return changes;
}

}  // namespace storage_driver
