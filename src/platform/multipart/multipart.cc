/*
 * Splits a multipart body into parts by moving a window over one buffer, and parses the header
 * values that describe each part. NextPart sets the order: skip to a delimiter, consume its line,
 * parse the header block, then leave the window at the part's content for Read. Scan marks how far
 * the buffered bytes are certainly content, the other steps consume up to that mark, and Refill
 * compacts the buffer and adds more. They share begin_, content_end_, end_ and at_delimiter_, so a
 * step that moves begin_ past a delimiter must reset the mark and the flag as well. The first
 * failure is stored and ends all further reading.
 */
#include "platform/multipart/multipart.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace platform::multipart {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "multipart"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kNotMultipart:
        return "request Content-Type isn't multipart/form-data";
      case Errc::kBadBoundary:
        return "no valid multipart boundary in Content-Type";
      case Errc::kBoundaryNotFound:
        return "multipart body has no boundary";
      case Errc::kTruncated:
        return "multipart body ended before its closing boundary";
      case Errc::kMalformedPartHeader:
        return "malformed multipart part header";
      case Errc::kPartHeaderTooLarge:
        return "multipart part header too large";
      case Errc::kMessageTooLarge:
        return "multipart: message too large";
    }
    // Reached when an error_code in this category carries a number that is no Errc value.
    return "multipart error";
  }
};

// Blanks, separators and bytes from 0x7f up end a token, so a parameter value containing one has
// to be quoted or percent-encoded.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsTSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 2046 bcharsnospace; a blank is allowed too, except as the last one.
bool IsBoundaryChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("'()+_,-./:=? ", c) != nullptr;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // plain char may give for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Cuts the token off the front of `text`. When the first character cannot start a token the result
// is empty and `text` is unchanged, which the callers take as a syntax error or a mismatch.
std::string_view ConsumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(static_cast<unsigned char>(text[n]))) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only
// tspecials, so unescaped Windows paths ("C:\dir\f") some clients send
// keep their backslashes.
std::optional<std::string> ConsumeValue(std::string_view& text) {
  if (text.empty() || text.front() != '"') {
    std::string_view token = ConsumeToken(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < text.size() && IsTSpecial(static_cast<unsigned char>(text[i + 1]))) {
      // The index moves past the escaped character, so the quote in \" is added to the value and
      // does not end it.
      value += text[++i];
      continue;
    }
    // Bytes from 0x80 up are not controls, so raw UTF-8 inside quotes passes through unchanged.
    if (IsControl(c) && c != '\t') return std::nullopt;
    value += static_cast<char>(c);
  }
  return std::nullopt;  // no closing quote
}

struct MediaParams {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // names in lower case
};

// type[/subtype] *(";" name=value), as in Content-Type and
// Content-Disposition. Duplicate parameter names are refused.
std::optional<MediaParams> ParseMediaParams(std::string_view text) {
  MediaParams result;
  text = TrimBlanks(text);
  std::string_view type = ConsumeToken(text);
  if (type.empty()) return std::nullopt;
  result.type = Lower(type);
  if (!text.empty() && text.front() == '/') {
    text.remove_prefix(1);
    std::string_view subtype = ConsumeToken(text);
    if (subtype.empty()) return std::nullopt;
    result.type += '/' + Lower(subtype);
  }
  for (;;) {
    text = TrimBlanks(text);
    if (text.empty()) return result;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    text = TrimBlanks(text);
    if (text.empty()) return result;  // a trailing ";"
    // An empty parameter, as in "a;;b=c", is skipped; the second semicolon is left for the next
    // round to consume.
    if (text.front() == ';') continue;
    std::string name = Lower(ConsumeToken(text));
    text = TrimBlanks(text);
    if (name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    text = TrimBlanks(text);
    std::optional<std::string> value = ConsumeValue(text);
    if (!value) return std::nullopt;
    // emplace reports false when the name is already there. Names are lowered first, so "Name" and
    // "NAME" count as duplicates too.
    if (!result.params.emplace(std::move(name), std::move(*value)).second) return std::nullopt;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into 4 * 16 + 1 = 65, the letter A, and copies other characters. The result is raw
// bytes in the sender's charset, so it must go through ToUtf8 before use.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must be present: for "%4" the index is 0 and the size 2, so the value is
    // refused before anything past the end is read.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence would lie at i + extra, so a sequence cut off by the end of
    // the text is invalid.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // The smallest code that needs each length, indexed by the number of continuation bytes. It
    // refuses overlong forms: c0 af decodes to 0x2f, which is below 0x80 and belongs in one byte.
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Latin-1 byte values equal their code points, so each byte from 0x80 up becomes two: e9 gives c0
// | 3 = c3 and 80 | 29 = a9.
std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Charset conversion of RFC 2231/5987 bytes; nothing for charsets other
// than UTF-8, ISO-8859-1 and US-ASCII or for bytes invalid in the charset.
std::optional<std::string> ToUtf8(std::string_view charset, std::string bytes) {
  std::string name = Lower(charset);
  if (name == "utf-8") {
    if (!IsValidUtf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (name == "iso-8859-1") return Latin1ToUtf8(bytes);
  if (name == "us-ascii") {
    if (std::any_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return std::nullopt;
    }
    return bytes;
  }
  return std::nullopt;
}

// Splits "charset'language'rest" of an extended value.
std::optional<std::pair<std::string_view, std::string_view>> SplitCharset(std::string_view value) {
  std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The language is dropped, and further quotes stay in the rest. Both views point into the
  // caller's string, which must outlive them.
  return std::make_pair(value.substr(0, first), value.substr(second + 1));
}

// The value of parameter `base` from its RFC 2231 forms: "base*" (one
// encoded value) or continuations "base*0", "base*0*", "base*1*", ...
// Nothing when neither form is present or the encoded form is unusable.
std::optional<std::string> ExtendedParam(const std::map<std::string, std::string>& params,
                                         const std::string& base) {
  // A "base*" parameter decides the result alone: if it cannot be decoded, the continuations are
  // not tried and the caller falls back to the plain parameter.
  if (auto it = params.find(base + "*"); it != params.end()) {
    auto split = SplitCharset(it->second);
    if (!split) return std::nullopt;
    std::optional<std::string> bytes = PercentDecode(split->second);
    if (!bytes) return std::nullopt;
    return ToUtf8(split->first, std::move(*bytes));
  }
  std::string bytes;
  // Applies when piece 0 is a plain one, since a charset can be given only in an encoded piece 0.
  std::string charset = "us-ascii";
  bool found = false;
  for (int index = 0;; ++index) {
    std::string plain_key = base + "*" + std::to_string(index);
    if (auto it = params.find(plain_key + "*"); it != params.end()) {
      std::string_view encoded = it->second;
      if (index == 0) {
        auto split = SplitCharset(encoded);
        if (!split) return std::nullopt;
        charset = std::string(split->first);
        encoded = split->second;
      }
      std::optional<std::string> piece = PercentDecode(encoded);
      if (!piece) return std::nullopt;
      // Pieces are joined as bytes and converted once at the end, because a character may be split
      // between them: "%e2%82" followed by "%ac" is valid UTF-8 only when joined.
      bytes += *piece;
    } else if (auto it = params.find(plain_key); it != params.end()) {
      bytes += it->second;
    } else {
      // Counting stops at the first missing number, so with pieces 0 and 2 only piece 0 is used.
      break;
    }
    found = true;
  }
  if (!found) return std::nullopt;
  return ToUtf8(charset, std::move(bytes));
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// The parameter `base`, preferring its extended form. False when a value
// is unusable as a name (control characters).
bool DispositionParam(const std::map<std::string, std::string>& params, const std::string& base,
                      std::string& value, bool& present) {
  std::optional<std::string> extended = ExtendedParam(params, base);
  auto plain = params.find(base);
  // The parameter counts as present even if its extended form was unusable and there is no plain
  // one; the value is then empty but the caller can still tell it was sent.
  present = extended.has_value() || plain != params.end() || params.count(base + "*") != 0 ||
            params.count(base + "*0") != 0 || params.count(base + "*0*") != 0;
  if (extended) {
    value = std::move(*extended);
  } else if (plain != params.end()) {
    value = plain->second;
  } else {
    value.clear();
  }
  // Checked after decoding, so a line feed written as "%0A" is caught as well. A tab, which
  // ConsumeValue lets through in quotes, is refused here.
  return !HasControl(value);
}

bool ParseDisposition(std::string_view text, Part& part) {
  std::optional<MediaParams> parsed = ParseMediaParams(text);
  // ParseMediaParams also accepts "type/subtype", which is no disposition type, so a slash makes
  // the header malformed.
  if (!parsed || parsed->type.find('/') != std::string::npos) return false;
  part.disposition = parsed->type;
  bool name_present = false;
  std::string name;
  if (!DispositionParam(parsed->params, "name", name, name_present)) return false;
  if (part.disposition == "form-data") part.form_name = std::move(name);
  return DispositionParam(parsed->params, "filename", part.filename, part.has_filename);
}

}  // namespace

const std::error_category& ErrorCategory() {
  // error_code compares categories by address, so there must be a single object for the whole
  // program.
  static const Category category;
  return category;
}

// Found by argument-dependent lookup; together with the is_error_code_enum specialization it lets
// an Errc be assigned to or compared with an error_code directly.
std::error_code make_error_code(Errc errc) { return {static_cast<int>(errc), ErrorCategory()}; }

std::string BoundaryFromContentType(std::string_view content_type, std::error_code& error) {
  error.clear();
  std::string_view rest = TrimBlanks(content_type);
  // The media type is read on its own before the parameters, so another type with broken
  // parameters still reports kNotMultipart and not kBadBoundary.
  std::string_view type = ConsumeToken(rest);
  std::string_view subtype;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    subtype = ConsumeToken(rest);
  }
  if (Lower(type) != "multipart" || Lower(subtype) != "form-data") {
    error = Errc::kNotMultipart;
    return {};
  }
  std::optional<MediaParams> parsed = ParseMediaParams(content_type);
  if (!parsed) {
    error = Errc::kBadBoundary;
    return {};
  }
  auto it = parsed->params.find("boundary");
  if (it == parsed->params.end()) {
    error = Errc::kBadBoundary;
    return {};
  }
  const std::string& boundary = it->second;
  bool valid = !boundary.empty() && boundary.size() <= 70 && boundary.back() != ' ' &&
               std::all_of(boundary.begin(), boundary.end(),
                           [](char c) { return IsBoundaryChar(static_cast<unsigned char>(c)); });
  if (!valid) {
    error = Errc::kBadBoundary;
    return {};
  }
  return boundary;
}

Reader::Reader(http::BodyReader& body, std::string_view boundary, ReaderOptions options)
    : body_(body), options_(options), dash_boundary_("--" + std::string(boundary)) {
  // Before the first boundary line, a boundary counts only at the start of a
  // line; a line feed put in front of the body makes the body's first line
  // look like any other.
  delimiter_ = "\n" + dash_boundary_;
  // The extra 16 bytes leave room for the CR that delimiter_ may gain later and for the two bytes
  // Scan looks at after a delimiter. Without that room an undecided delimiter could fill the
  // buffer and never be settled.
  buffer_.resize(std::max(options_.buffer_bytes, delimiter_.size() + 16));
  buffer_[0] = '\n';
  end_ = 1;
}

bool Reader::Fail(std::error_code error) {
  // The first error is kept, so later calls report the original cause.
  if (!error_) error_ = error;
  state_ = State::kFailed;
  return false;
}

// Callers consume what they can first, so that there is free space: a read of zero bytes would
// look like the end of the body. Moving the data changes offsets, so a pointer or index into the
// buffer taken earlier is no longer valid.
bool Reader::Refill() {
  if (eof_ || error_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    // The mark moves with the data. While headers are read it may lie behind begin_, and it is
    // then set to 0 to avoid unsigned wraparound.
    content_end_ = content_end_ > begin_ ? content_end_ - begin_ : 0;
    begin_ = 0;
  }
  std::error_code error;
  std::size_t n = body_.Read(buffer_.data() + end_, buffer_.size() - end_, error);
  if (error) return Fail(error);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += n;
  return true;
}

void Reader::Scan() {
  const char* data = buffer_.data();
  const std::size_t length = delimiter_.size();
  // Bytes before the mark were already found to be content, so the search resumes there and does
  // not go over them again.
  std::size_t position = std::max(content_end_, begin_);
  while (position < end_) {
    const void* hit = std::memchr(data + position, delimiter_[0], end_ - position);
    if (hit == nullptr) break;
    const std::size_t candidate = static_cast<const char*>(hit) - data;
    const std::size_t available = end_ - candidate;
    // Compares only what has arrived, so a delimiter cut off by the end of the buffer still
    // matches. With "\r\n--b" and buffered "abc\r\n-", the candidate is at 3 and has 3 bytes, so
    // just "abc" is released until more comes.
    if (std::memcmp(data + candidate, delimiter_.data(), std::min(available, length)) != 0) {
      position = candidate + 1;
      continue;
    }
    // What follows the boundary tells a delimiter ("--", blanks or a line
    // end) from content that merely starts like one. Once the body has
    // ended every candidate counts, so a truncated body shows as such.
    if (eof_) {
      if (available >= length) {
        content_end_ = candidate;
        at_delimiter_ = true;
        return;
      }
      // An incomplete delimiter at the end of the body can never be finished, so its bytes become
      // content.
      break;
    }
    if (available < length + 2) {
      content_end_ = candidate;  // undecided until more arrives
      return;
    }
    const char next = data[candidate + length];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n' ||
        (next == '-' && data[candidate + length + 1] == '-')) {
      content_end_ = candidate;
      at_delimiter_ = true;
      return;
    }
    position = candidate + 1;
  }
  content_end_ = end_;
}

bool Reader::SkipToDelimiter() {
  for (;;) {
    Scan();
    begin_ = content_end_;
    if (at_delimiter_) return true;
    if (eof_) {
      // Running out before any boundary line was accepted means there is no boundary at all; after
      // that, the closing one is absent.
      return Fail(state_ == State::kPreamble ? Errc::kBoundaryNotFound : Errc::kTruncated);
    }
    // Refill is also false at a plain end of body. The loop then scans once more with eof_ set,
    // which settles a candidate that was waiting for more bytes.
    if (!Refill() && error_) return false;
  }
}

bool Reader::ReadHeaderLine(std::string& line, std::size_t& header_bytes, bool* crlf) {
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1
                : available;
    // Counted before the bytes are appended, line end included, so a line without an end cannot
    // grow past the bound.
    header_bytes += take;
    if (header_bytes > options_.max_header_bytes) return Fail(Errc::kPartHeaderTooLarge);
    line.append(start, newline ? take - 1 : take);
    begin_ += take;
    if (newline) {
      bool has_cr = !line.empty() && line.back() == '\r';
      if (has_cr) line.pop_back();
      if (crlf) *crlf = has_cr;
      return true;
    }
    if (eof_) return Fail(Errc::kTruncated);
    if (!Refill() && error_) return false;
  }
}

bool Reader::ConsumeBoundaryLine(BoundaryLine& kind) {
  // Waits for the two bytes after the delimiter, which are needed to recognize the closing "--".
  while (end_ - begin_ < delimiter_.size() + 2 && Refill()) {
  }
  if (error_) return false;
  if (end_ - begin_ < delimiter_.size() + 2) return Fail(Errc::kTruncated);
  begin_ += delimiter_.size();
  at_delimiter_ = false;
  content_end_ = begin_;
  // Whatever follows the closing delimiter is left unread, since NextPart then moves to kDone.
  if (buffer_[begin_] == '-' && buffer_[begin_ + 1] == '-') {
    begin_ += 2;
    kind = BoundaryLine::kClosing;
    return true;
  }
  // Transport padding (blanks), then the line end.
  std::size_t padding = 0;
  bool crlf = false;
  for (;;) {
    // Two bytes are needed to see CR LF together. At the end of the body a single byte is still
    // examined, so a final bare line feed is accepted.
    if (end_ - begin_ < 2) {
      if (!eof_) {
        if (!Refill() && error_) return false;
        continue;
      }
      if (begin_ == end_) return Fail(Errc::kTruncated);
    }
    const char c = buffer_[begin_];
    if (c == ' ' || c == '\t') {
      ++begin_;
      if (++padding > options_.max_header_bytes) return Fail(Errc::kPartHeaderTooLarge);
      continue;
    }
    if (c == '\n') {
      ++begin_;
      break;
    }
    if (c == '\r' && end_ - begin_ >= 2 && buffer_[begin_ + 1] == '\n') {
      begin_ += 2;
      crlf = true;
      break;
    }
    if (c == '\r' && end_ - begin_ < 2) return Fail(Errc::kTruncated);
    // Any other text after the boundary: in the preamble the line is just
    // preamble, inside the body it is a broken delimiter line.
    if (state_ != State::kPreamble) return Fail(Errc::kMalformedPartHeader);
    // The mark is set to here so that the next SkipToDelimiter continues on the same line, after
    // the text that was rejected.
    content_end_ = begin_;
    kind = BoundaryLine::kNotBoundary;
    return true;
  }
  // Later boundary lines do not change the delimiter. After a first line ending in CR LF, a bare
  // line feed followed by the boundary text is therefore plain content.
  if (state_ == State::kPreamble) {
    // The first boundary line sets the line end of the whole body: bare
    // line feeds throughout are tolerated as common readers do.
    delimiter_ = (crlf ? "\r\n" : "\n") + dash_boundary_;
  }
  kind = BoundaryLine::kBoundary;
  return true;
}

bool Reader::ReadHeaders(Part& part) {
  std::size_t header_bytes = 0;
  // Fields are gathered here and added to the part at the end, because a folded line may still
  // extend the last one.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;
  for (;;) {
    line.clear();
    if (!ReadHeaderLine(line, header_bytes, nullptr)) return false;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous field.
      if (fields.empty()) return Fail(Errc::kMalformedPartHeader);
      fields.back().second += ' ';
      fields.back().second += TrimBlanks(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return Fail(Errc::kMalformedPartHeader);
    std::string_view name(line.data(), colon);
    // A blank is no token character, so "Name : value" is refused too.
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
      return Fail(Errc::kMalformedPartHeader);
    }
    fields.emplace_back(std::string(name),
                        std::string(TrimBlanks(std::string_view(line).substr(colon + 1))));
  }
  for (auto& [name, value] : fields) part.headers.Add(name, value);
  if (part.headers.Has("Content-Disposition") &&
      !ParseDisposition(part.headers.Get("Content-Disposition"), part)) {
    return Fail(Errc::kMalformedPartHeader);
  }
  part.content_type = part.headers.Get("Content-Type");
  return true;
}

bool Reader::NextPart(Part& part, std::error_code& error) {
  if (state_ == State::kFailed) {
    error = error_;
    return false;
  }
  if (state_ == State::kDone) return false;
  for (;;) {
    BoundaryLine kind;
    // Unread content of the current part is passed over here, so a caller may ask for the next
    // part without reading this one to its end.
    if (!SkipToDelimiter() || !ConsumeBoundaryLine(kind)) {
      error = error_;
      return false;
    }
    if (kind == BoundaryLine::kClosing) {
      state_ = State::kDone;
      return false;
    }
    if (kind == BoundaryLine::kBoundary) break;
  }
  // Clears data of the previous part, since callers may reuse one object and absent headers would
  // otherwise leave old values.
  part = Part{};
  if (!ReadHeaders(part)) {
    error = error_;
    return false;
  }
  state_ = State::kBody;
  // Header reading moved begin_ without updating the mark, so both start again at the first
  // content byte before the scan.
  content_end_ = begin_;
  at_delimiter_ = false;
  Scan();
  return true;
}

std::size_t Reader::Read(char* buffer, std::size_t size, std::error_code& error) {
  if (state_ == State::kFailed) {
    error = error_;
    return 0;
  }
  // A zero size gives the same result as the end of a part, so a caller must pass a non-empty
  // buffer to tell them apart.
  if (state_ != State::kBody || size == 0) return 0;
  for (;;) {
    // Hands out what is already buffered without waiting to fill the caller's buffer, so a short
    // count does not mean the part has ended.
    if (begin_ < content_end_) {
      std::size_t n = std::min(size, content_end_ - begin_);
      std::memcpy(buffer, buffer_.data() + begin_, n);
      begin_ += n;
      return n;
    }
    if (at_delimiter_) return 0;
    // Reached only once the bytes left after the end of the body were scanned and handed out, so
    // the caller gets them before the truncation error.
    if (eof_) {
      Fail(Errc::kTruncated);
      error = error_;
      return 0;
    }
    if (!Refill() && error_) {
      error = error_;
      return 0;
    }
    // Needed even when Refill met the end of the body: with eof_ set the scan releases or settles
    // bytes it had held back.
    Scan();
  }
}

}  // namespace platform::multipart
