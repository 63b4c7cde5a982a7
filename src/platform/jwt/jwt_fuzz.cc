// Token and key-set parsers against arbitrary bytes; a parsed token is also
// verified against every parsed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/jwt/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is a key set, the rest a token.
  std::size_t newline = input.find('\n');
  std::string_view keys = input.substr(0, newline);
  std::string_view token_text =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  platform::jwt::KeySet set;
  platform::jwt::ParseKeySet(keys, set);
  platform::jwt::Token token;
  if (!platform::jwt::Parse(token_text, token)) {
    for (const auto& key : set.keys) platform::jwt::VerifySignature(token, key);
  }
  return 0;
}
