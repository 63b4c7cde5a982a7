// Body readers shared by the multipart tests, fuzz target and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace platform::multipart::testing {

// Hands out a string in pieces of pseudo-random size from 1 to `max_piece`,
// as a network connection does.
class PieceReader : public http::BodyReader {
 public:
  PieceReader(std::string data, std::size_t max_piece, std::uint32_t seed)
      : data_(std::move(data)), max_piece_(std::max<std::size_t>(max_piece, 1)), random_(seed) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    std::size_t piece = std::uniform_int_distribution<std::size_t>(1, max_piece_)(random_);
    std::size_t n = std::min({size, piece, data_.size() - position_});
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t position_ = 0;
  std::size_t max_piece_;
  std::mt19937 random_;
};

// Hands out the given cut points as separate pieces: "abcdef" cut at {2}
// reads as "ab", "cdef".
class CutReader : public http::BodyReader {
 public:
  CutReader(std::string data, std::vector<std::size_t> cuts)
      : data_(std::move(data)), cuts_(std::move(cuts)) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    std::size_t limit = data_.size();
    for (std::size_t cut : cuts_) {
      if (cut > position_) {
        limit = std::min(limit, cut);
        break;
      }
    }
    std::size_t n = std::min(size, limit - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;  // ascending
  std::size_t position_ = 0;
};

}  // namespace platform::multipart::testing
