/*
 * Turns client-supplied paths into element lists and opens or creates them without leaving a root
 * directory. SplitLocation and LastElement parse the text and refuse unsuitable elements;
 * OpenBeneath checks the elements again and leaves confinement to the kernel's openat2, or to an
 * element-by-element walk where that call does not exist. MakeDirsBeneath builds on OpenBeneath to
 * create a chain of directories. An empty list stands for the root itself.
 */
#include "registry/file_server/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "registry/file_server/unique_fd.h"

namespace file_server {

namespace {

// A NUL is refused because c_str() would end the path there, and a different name from the one
// checked would be opened.
bool IsRefusedElement(std::string_view element) {
  return element == "." || element == ".." || element.find('\0') != std::string_view::npos;
}

std::string Join(const std::vector<std::string>& elements) {
  std::string joined;
  for (const std::string& element : elements) {
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined;
}

}  // namespace

// Empty elements are dropped, so "/a//b/" gives {"a", "b"} and "/" gives an empty list, while
// "a/../b" gives nullopt.
std::optional<std::vector<std::string>> SplitLocation(std::string_view location) {
  std::vector<std::string> elements;
  while (!location.empty()) {
    std::size_t slash = location.find('/');
    std::string_view element = location.substr(0, slash);
    location = slash == std::string_view::npos ? std::string_view{} : location.substr(slash + 1);
    if (element.empty()) continue;
    if (IsRefusedElement(element)) return std::nullopt;
    elements.emplace_back(element);
  }
  return elements;
}

// "dir/x.txt" gives "x.txt"; "dir/" has nothing after the slash and gives nullopt.
std::optional<std::string> LastElement(std::string_view file_name) {
  std::size_t slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (last.empty() || IsRefusedElement(last)) return std::nullopt;
  return std::string(last);
}

// Stricter than openat2 as used below: O_NOFOLLOW at each step refuses even links that stay inside
// the root. `dir` owns only directories opened here; root_fd remains the caller's.
int OpenBeneathNoLinks(int root_fd, const std::vector<std::string>& elements, int flags,
                       mode_t mode) {
  if (elements.empty()) return ::openat(root_fd, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
  UniqueFd dir;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    int next = ::openat(at, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
    at = next;
  }
  return ::openat(at, elements.back().c_str(), flags | O_NOFOLLOW, mode);
}

int OpenBeneath(int root_fd, const std::vector<std::string>& elements, int flags, mode_t mode) {
  for (const std::string& element : elements) {
    if (element.empty() || IsRefusedElement(element) || element.find('/') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
  }
  std::string path = elements.empty() ? std::string(".") : Join(elements);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Links and their ".." parts may be followed as long as they stay below root_fd; a lookup that
  // would leave it fails.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (elements.empty()) how.flags &= ~static_cast<std::uint64_t>(O_CREAT | O_EXCL | O_TRUNC);
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    if (errno == ENOSYS) return OpenBeneathNoLinks(root_fd, elements, flags, mode);
    return -1;
  }
}

// Returns a descriptor of the deepest directory, which the caller must close, or -1. For {"a",
// "b"} it makes a in the root, then b in a, and returns a/b.
int MakeDirsBeneath(int root_fd, const std::vector<std::string>& elements, mode_t mode) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd parent(OpenBeneath(root_fd, {}, kDirFlags));
  if (parent.get() < 0) return -1;
  std::vector<std::string> prefix;
  for (const std::string& element : elements) {
    prefix.push_back(element);
    // mkdirat never follows a link in its last element; the parent was
    // resolved beneath the root.
    if (::mkdirat(parent.get(), element.c_str(), mode) == 0) {
      // Syncing the parent makes the new entry durable before anything is built below it.
      if (::fsync(parent.get()) != 0) return -1;
    } else if (errno != EEXIST) {
      return -1;
    }
    // After EEXIST the name may be something other than a directory; O_DIRECTORY makes this open
    // fail then.
    int next = OpenBeneath(root_fd, prefix, kDirFlags);
    if (next < 0) return -1;
    parent.reset(next);
  }
  return parent.release();
}

}  // namespace file_server
