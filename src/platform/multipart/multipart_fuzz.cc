// Arbitrary bytes as a multipart body. The first line of the input is also
// tried as a Content-Type. Every body is read twice, in tiny pieces through
// the smallest buffer and in large reads through the default one; both
// readings must agree part for part and error for error. Bytes 0xf0 to 0xf5
// also stand for whole header pieces, so the fuzzer reaches the header and
// parameter parsers without having to guess their words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/multipart/multipart.h"
#include "platform/multipart/testing_readers.h"

namespace {

using platform::multipart::Part;
using platform::multipart::Reader;
using platform::multipart::ReaderOptions;
using platform::multipart::testing::PieceReader;

struct Reading {
  std::vector<std::string> parts;  // name, filename and body of each part
  std::error_code error;
  bool operator==(const Reading&) const = default;
};

Reading ReadAll(std::string_view body, std::string_view boundary, std::size_t max_piece,
                std::size_t read_size, ReaderOptions options, std::uint32_t seed) {
  PieceReader input(std::string(body), max_piece, seed);
  Reader reader(input, boundary, options);
  Reading reading;
  Part part;
  std::vector<char> buffer(read_size);
  while (reader.NextPart(part, reading.error)) {
    std::string record = part.form_name + '\0' + part.filename + '\0' + part.content_type + '\0';
    std::size_t n;
    while ((n = reader.Read(buffer.data(), buffer.size(), reading.error)) > 0) {
      record.append(buffer.data(), n);
      if (record.size() > body.size() + 1024) std::abort();  // content out of nowhere
    }
    if (reading.error) break;
    reading.parts.push_back(std::move(record));
  }
  // The end, or the failure, is final.
  std::error_code again;
  if (reader.NextPart(part, again) || again != reading.error) std::abort();
  return reading;
}

void Check(std::string_view body, std::string_view boundary, std::uint32_t seed) {
  Reading small = ReadAll(body, boundary, 1 + seed % 7, 1 + seed % 3,
                          ReaderOptions{.buffer_bytes = 0, .max_header_bytes = 512}, seed);
  Reading large =
      ReadAll(body, boundary, 1 << 20, 64 * 1024, ReaderOptions{.max_header_bytes = 512}, seed);
  if (!(small == large)) std::abort();
}

std::string Expand(std::string_view input) {
  static constexpr std::string_view kPieces[] = {
      "\r\n--fuzz\r\n",    "Content-Disposition: form-data; ",     "name=\"", "filename=\"",
      "filename*=UTF-8''", "\r\nContent-Type: text/plain\r\n\r\n",
  };
  std::string out;
  for (char c : input) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0xf0 && byte < 0xf0 + std::size(kPieces)) {
      out += kPieces[byte - 0xf0];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint32_t seed = size == 0 ? 0 : data[0];

  Check(input, "fuzz", seed);
  std::string expanded = Expand(input);
  if (expanded.size() != input.size()) Check(expanded, "fuzz", seed);

  std::size_t newline = input.find('\n');
  if (newline != std::string_view::npos) {
    std::error_code error;
    std::string boundary =
        platform::multipart::BoundaryFromContentType(input.substr(0, newline), error);
    if (!error) {
      if (boundary.empty() || boundary.size() > 70) std::abort();
      Check(input.substr(newline + 1), boundary, seed);
    }
  }
  return 0;
}
