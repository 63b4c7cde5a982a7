// The page table that the build generates from the page sources (see
// gen/embed_assets.cc). Kept apart from assets.h so that only the library and
// tests that build their own tables see this layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace assets {

// One page as the generator emits it: a gzip member of the page and the
// figures of its source.
struct EmbeddedPage {
  const char* name;               // base name, such as "index.html"
  std::int64_t mod_time_seconds;  // source's modification time, Unix seconds
  std::int32_t mod_time_nanos;
  const unsigned char* gzip;  // one complete gzip member
  std::size_t gzip_size;
  std::int64_t size;  // length of the page itself
};

// Defined in the generated source, sorted by name.
extern const EmbeddedPage kEmbeddedPages[];
extern const std::size_t kEmbeddedPageCount;

}  // namespace assets
