/*
 * Computes SHA-256 through OpenSSL's EVP interface and converts digests to and from hex and the
 * Repr-Digest field. Bytes pass through Update into a context held by State, and Final takes the
 * digest out and restarts that context. Both parsers work on views of the caller's text and hand
 * out a digest only once all 32 bytes have been decoded.
 */
#include "platform/digest/sha256.h"

#include <openssl/evp.h>

#include <charconv>
#include <new>
#include <system_error>

#include "platform/base64/base64.h"

namespace platform::digest {

std::string Sha256Digest::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xba gives 'b', then 'a'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Sha256Digest::ReprDigest() const {
  return "sha-256=:" +
         base64::EncodeStd(
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) +
         ":";
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Sha256Digest> ParseHex(std::string_view text) {
  Sha256Digest digest;
  // Checking the length first keeps each two-character read below inside the text.
  if (text.size() != digest.bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
    const char* pair = text.data() + 2 * i;
    auto [end, error] = std::from_chars(pair, pair + 2, digest.bytes[i], 16);
    // from_chars stops without an error at the first non-digit, so "1g" would pass as 1 if the end
    // were not compared as well.
    if (error != std::errc() || end != pair + 2) return std::nullopt;
  }
  return digest;
}

ReprDigestField ParseReprDigest(std::string_view value) {
  using State = ReprDigestField::State;
  ReprDigestField field;
  // A dictionary: members "key=:base64:" separated by commas. Other
  // algorithms' members are passed over; parameters (";...") are ignored.
  while (!(value = Trim(value)).empty()) {
    std::size_t comma = value.find(',');
    std::string_view member = Trim(value.substr(0, comma));
    // After the last member the rest becomes empty, which ends the loop; a single trailing comma
    // is therefore accepted, while an empty member between commas has no key and is malformed.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    std::size_t eq = member.find('=');
    std::string_view key = Trim(member.substr(0, eq));
    if (key.empty()) return {State::kMalformed, {}};
    // The comparison is case-sensitive, and another algorithm's value is skipped without being
    // checked.
    if (key != "sha-256") continue;
    if (eq == std::string_view::npos) return {State::kMalformed, {}};
    std::string_view item = Trim(member.substr(eq + 1));
    if (std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      item = Trim(item.substr(0, semi));
    }
    // The size test stops a lone ":" from counting as both delimiters, which would make size() - 2
    // below wrap around.
    if (item.size() < 2 || item.front() != ':' || item.back() != ':') {
      return {State::kMalformed, {}};
    }
    auto bytes = base64::DecodeStd(item.substr(1, item.size() - 2));
    if (!bytes || bytes->size() != field.digest.bytes.size()) return {State::kMalformed, {}};
    // A second sha-256 member is refused even when it repeats the same digest.
    if (field.state == State::kDigest) return {State::kMalformed, {}};  // named twice
    std::copy(bytes->begin(), bytes->end(), field.digest.bytes.begin());
    field.state = State::kDigest;
  }
  return field;
}

// Owns the OpenSSL context, which keeps the EVP types out of the header.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw std::bad_alloc();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

// These members are defined here because unique_ptr needs the complete State to delete it. A
// moved-from hash has no state and may only be destroyed or assigned to.
Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.bytes.data(), &length);
  // Starts the next stream in the same context, so the object can be used again without a new
  // allocation.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return digest;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 hash;
  hash.Update(data.data(), data.size());
  return hash.Final();
}

}  // namespace platform::digest
