// Helpers shared by the asset tests: source pages, reading a handle to its
// end, and gzip members built independently of the library.
#pragma once

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "registry/assets/assets.h"

namespace assets::testing {

inline std::string SourcePagePath(const std::string& name) {
  return std::string(KIVO_ASSET_PAGES_DIR) + "/" + name;
}

inline std::string ReadSourcePage(const std::string& name) {
  std::ifstream in(SourcePagePath(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open source page " + name);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::string Gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the member.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the worst-case size to the bytes produced; total_out is read before
  // deflateEnd releases the stream. The status is checked only after that release, so a throw
  // leaks nothing.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string Gunzip(std::span<const unsigned char> member) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = const_cast<Bytef*>(member.data());
  stream.avail_in = static_cast<uInt>(member.size());
  std::string out;
  int status = Z_OK;
  // Runs until inflate returns something other than Z_OK. On a truncated member it can make no
  // further progress and returns Z_BUF_ERROR, which ends the loop and leads to the throw below.
  while (status == Z_OK) {
    char buffer[512];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the unused room: with 112 left of 512, 400 bytes are appended.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("not one complete gzip member");
  return out;
}

// What ReadAll collected, with the error that ended the reading, so a test can tell end-of-file
// from a damaged page.
struct ReadToEnd {
  std::string data;
  MaybeError last_error;
};

// Reads with `chunk`-sized buffers until an error (end-of-file included).
inline ReadToEnd ReadAll(File& file, std::size_t chunk) {
  ReadToEnd result;
  std::string buffer(chunk, '\0');
  // Bounds the loop, so a File that never reports an error fails the test instead of hanging it.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    ReadResult read = file.Read(std::span<char>(buffer.data(), buffer.size()));
    // Appended before the error check, so bytes delivered together with the final error are kept.
    result.data.append(buffer.data(), read.count);
    if (read.error) {
      result.last_error = read.error;
      return result;
    }
  }
  throw std::runtime_error("read never ended");
}

}  // namespace assets::testing
