/*
 * Checks how multipart bodies are split into parts, and how the boundary is taken from a
 * Content-Type value. Most tests wrap a literal body in a reader that controls how the bytes
 * arrive, run it through ParseAll and compare the collected parts and the error with what is
 * expected. The main table is replayed over many combinations of buffer, piece and read size,
 * since none of these may change the result. Other tests drive Reader directly to skip bodies, to
 * meet a failing input and to stream a part too big to hold cheaply. The order of calls is the
 * same throughout: NextPart first, then Read until it returns 0, then NextPart again.
 */
#include "platform/multipart/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/testing/recorder.h"
#include "platform/multipart/testing_readers.h"

namespace platform::multipart {
namespace {

using namespace std::string_literals;
using http::testing::StringBodyReader;
using testing::CutReader;
using testing::PieceReader;

// A copy of one part's headers together with its whole body, so that parts can be compared after
// the reader has moved on. The flag has_filename tells an empty file name from a missing one:
// filename="" gives an empty string with true, while a plain field gives an empty string with
// false.
struct ParsedPart {
  std::string form_name;
  std::string filename;
  bool has_filename = false;
  std::string content_type;
  std::string body;
  bool operator==(const ParsedPart&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of parts fails.
// The body goes through PrintToString, so NUL bytes and line ends show up as escapes instead of
// garbling the message.
void PrintTo(const ParsedPart& part, std::ostream* out) {
  *out << "{name=" << part.form_name << " filename=" << part.filename
       << " has_filename=" << part.has_filename << " type=" << part.content_type
       << " body=" << ::testing::PrintToString(part.body) << "}";
}

// Both members count even on failure: a body that breaks in its second part gives one entry in
// parts as well as the error.
struct ParseResult {
  std::vector<ParsedPart> parts;  // parts read completely
  std::error_code error;
};

// Drains the body through a new Reader, asking for at most read_size bytes at a time. The outer
// loop ends when NextPart returns false, which means either the closing boundary, with no error,
// or a failure left in result.error.
ParseResult ParseAll(http::BodyReader& body, std::string_view boundary, std::size_t read_size,
                     ReaderOptions options = {}) {
  ParseResult result;
  Reader reader(body, boundary, options);
  Part part;
  std::vector<char> buffer(read_size);
  while (reader.NextPart(part, result.error)) {
    ParsedPart parsed{part.form_name, part.filename, part.has_filename, part.content_type, {}};
    for (;;) {
      std::size_t n = reader.Read(buffer.data(), buffer.size(), result.error);
      // The error is tested before the count, because a failing Read can also return 0 and would
      // otherwise pass for the end of the part. Returning here drops the part read so far, which
      // is why the case "missing closing boundary" expects no parts although its "A" arrived.
      if (result.error) return result;
      if (n == 0) break;
      parsed.body.append(buffer.data(), n);
    }
    result.parts.push_back(std::move(parsed));
  }
  return result;
}

// The table walks along the limits of a boundary: 70 characters pass and 71 fail, a blank inside
// passes and one at the end fails, and a repeated boundary parameter is refused rather than
// resolved to the first or last. A wrong media type gives kNotMultipart; a multipart/form-data
// value with a missing or unusable boundary gives kBadBoundary.
TEST(BoundaryFromContentType, AcceptsAndRefuses) {
  struct Case {
    std::string content_type;
    std::string boundary;  // expected when no error
    std::error_code error;
  };
  const std::string longest(70, 'b');
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", {}},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c", {}},
      {"multipart/form-data;charset=utf-8;boundary=----WebKitFormBoundary7MA4YWxk",
       "----WebKitFormBoundary7MA4YWxk",
       {}},
      {"multipart/form-data; boundary=" + longest, longest, {}},
      {"multipart/form-data; boundary=\"'()+_,-./:=?\"", "'()+_,-./:=?", {}},
      {"application/json", "", Errc::kNotMultipart},
      {"multipart/mixed; boundary=abc", "", Errc::kNotMultipart},
      {"", "", Errc::kNotMultipart},
      {"multipart/form-data", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=\"\"", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=" + longest + "b", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=\"abc \"", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=\"a*b\"", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=\"a\r\nb\"", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=a; boundary=b", "", Errc::kBadBoundary},
      {"multipart/form-data; boundary=\"abc", "", Errc::kBadBoundary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    std::error_code error;
    std::string boundary = BoundaryFromContentType(c.content_type, error);
    EXPECT_EQ(error, c.error);
    // The returned string is compared only where success is expected, so its content after an
    // error is left open.
    if (!c.error) EXPECT_EQ(boundary, c.boundary);
  }
}

struct ParseCase {
  // The defaults let a row that should succeed stop after its parts, and let a failing row add
  // just an error. Only the rows about header size pass options.
  ParseCase(std::string name, std::string body, std::vector<ParsedPart> parts,
            std::error_code error = {}, ReaderOptions options = {})
      : name(std::move(name)),
        body(std::move(body)),
        parts(std::move(parts)),
        error(error),
        options(options) {}
  std::string name;
  std::string body;
  std::vector<ParsedPart> parts;
  std::error_code error;
  ReaderOptions options{};
};

std::vector<ParseCase> ParseCases() {
  return {
      {"simple form",
       "--xyz\r\n"
       "Content-Disposition: form-data; name=\"tag\"\r\n\r\n"
       "v1\r\n"
       "--xyz\r\n"
       "Content-Disposition: form-data; name=\"image_files\"; filename=\"disk.img\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n"
       "\x00\x01\r\n\r\nbinary\r\n"
       "--xyz--\r\n"s,
       {{"tag", "", false, "", "v1"},
        {"image_files", "disk.img", true, "application/octet-stream",
         std::string("\x00\x01\r\n\r\nbinary", 12)}}},
      {"preamble and epilogue",
       "This is a preamble.\r\n--xyz not a boundary\r\nstill preamble --xyz\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\nA\r\n--xyz--\r\n"
       "epilogue\r\n--xyz\r\nContent-Disposition: form-data; name=b\r\n\r\nB\r\n--xyz--",
       {{"a", "", false, "", "A"}}},
      {"empty parts and a part without headers",
       "--xyz\r\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\r\n\r\n"
       "\r\n--xyz\r\n\r\n\r\n--xyz\r\n\r\nno headers\r\n--xyz--",
       {{"e", "", true, "", ""}, {"", "", false, "", ""}, {"", "", false, "", "no headers"}}},
      {"empty form", "--xyz--\r\n", {}},
      {"boundary-like text inside a body",
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n"
       "a\r\n--xyzz\r\n--xy\r\n--xyz-x\n--xyz\r\n-- xyz\r--xyz --xyz\r\n\r\n--xyz\r\n"
       "Content-Disposition: form-data; name=\"g\"\r\n\r\n--xyz--\r\n--xyz--",
       {{"f", "x", true, "", "a\r\n--xyzz\r\n--xy\r\n--xyz-x\n--xyz\r\n-- xyz\r--xyz --xyz\r\n"},
        {"g", "", false, "", "--xyz--"}}},
      {"transport padding after boundaries",
       "--xyz \t\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nP\r\n--xyz\t\r\n"
       "Content-Disposition: form-data; name=\"q\"\r\n\r\nQ\r\n--xyz--  trailing",
       {{"p", "", false, "", "P"}, {"q", "", false, "", "Q"}}},
      {"bare line feeds throughout",
       "--xyz\nContent-Disposition: form-data; name=\"a\"\n\nA\r\nA\n--xyz\n"
       "Content-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\n"
       "Content-Type: text/plain\n\nB\n--xyz--\n",
       {{"a", "", false, "", "A\r\nA"}, {"b", "b.txt", true, "text/plain", "B"}}},
      {"bare line feeds in the part headers of a CRLF body",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\nContent-Type: text/x\n\n"
       "A\r\n--xyz--",
       {{"a", "", false, "text/x", "A"}}},
      {"folded header and case-insensitive names",
       "--xyz\r\ncontent-disposition: Form-Data;\r\n name=\"a\";\r\n\tFILENAME=\"f\"\r\n"
       "CONTENT-TYPE: text/plain\r\n\r\nA\r\n--xyz--",
       {{"a", "f", true, "text/plain", "A"}}},
      {"escapes in quoted names",
       "--xyz\r\nContent-Disposition: form-data; name=\"fi\\\"eld\\\\\"; "
       "filename=\"C:\\dir\\f \\\"q\\\".txt\"\r\n\r\nx\r\n--xyz--",
       {{"fi\"eld\\", "C:\\dir\\f \"q\".txt", true, "", "x"}}},
      {"UTF-8 raw in a quoted file name",
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"; "
       "filename=\"\xc3\xa9t\xc3\xa9.img\"\r\n\r\nx\r\n--xyz--",
       {{"f", "\xc3\xa9t\xc3\xa9.img", true, "", "x"}}},
      {"extended file names",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"; filename=\"fallback\"; "
       "filename*=UTF-8''%e2%82%ac%20rates.txt\r\n\r\n\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"b\"; "
       "filename*=iso-8859-1'en'%A3%20rates\r\n\r\n\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"c\"; filename=\"plain\"; "
       "filename*=koi8-r''%C1\r\n\r\n\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"d\"; "
       "filename*0*=UTF-8''%c3%a9; filename*1=\"t\xc3\xa9 \"; filename*2*=%2eimg\r\n\r\n\r\n"
       "--xyz\r\nContent-Disposition: form-data; name=\"e\"; filename=\"plain\"; "
       "filename*=UTF-8''%ff\r\n\r\n\r\n--xyz--",
       {{"a", "\xe2\x82\xac rates.txt", true, "", ""},
        {"b", "\xc2\xa3 rates", true, "", ""},
        {"c", "plain", true, "", ""},
        {"d", "\xc3\xa9t\xc3\xa9 .img", true, "", ""},
        {"e", "plain", true, "", ""}}},
      {"names only for form-data dispositions",
       "--xyz\r\nContent-Disposition: attachment; name=\"a\"; filename=\"f\"\r\n\r\nA\r\n"
       "--xyz\r\nContent-Type: text/plain\r\n\r\nB\r\n--xyz--",
       {{"", "f", true, "", "A"}, {"", "", false, "text/plain", "B"}}},

      {"empty body", "", {}, Errc::kBoundaryNotFound},
      {"no boundary at all", "just some text\r\nand more\r\n", {}, Errc::kBoundaryNotFound},
      {"boundary not at a line start", "junk--xyz\r\nA --xyz\r\n", {}, Errc::kBoundaryNotFound},
      {"truncated in a body",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--xyz\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\nsome data",
       {{"a", "", false, "", "A"}},
       Errc::kTruncated},
      {"truncated in the part headers",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       {},
       Errc::kTruncated},
      {"truncated after a boundary",
       "--xyz\r\n\r\nA\r\n--xyz",
       {{"", "", false, "", "A"}},
       Errc::kTruncated},
      {"truncated right after the first boundary", "--xyz", {}, Errc::kTruncated},
      {"missing closing boundary",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n",
       {},
       Errc::kTruncated},
      {"garbage after a boundary",
       "--xyz\r\n\r\nA\r\n--xyz junk\r\n\r\nB\r\n--xyz--",
       {{"", "", false, "", "A"}},
       Errc::kMalformedPartHeader},
      {"header line without a colon",
       "--xyz\r\nContent-Disposition form-data\r\n\r\nA\r\n--xyz--",
       {},
       Errc::kMalformedPartHeader},
      {"header name with a blank",
       "--xyz\r\nContent Type: x\r\n\r\nA\r\n--xyz--",
       {},
       Errc::kMalformedPartHeader},
      {"fold before any header",
       "--xyz\r\n folded\r\n\r\nA\r\n--xyz--",
       {},
       Errc::kMalformedPartHeader},
      {"unterminated quoted name",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\r\n\r\nA\r\n--xyz--",
       {},
       Errc::kMalformedPartHeader},
      {"duplicate disposition parameter",
       "--xyz\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nA\r\n--xyz--",
       {},
       Errc::kMalformedPartHeader},
      {"control character in an extended file name",
       "--xyz\r\nContent-Disposition: form-data; name=a; filename*=UTF-8''a%00b\r\n\r\n"
       "A\r\n--xyz--",
       {},
       Errc::kMalformedPartHeader},
      {"header block too large",
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Big: " + std::string(200, 'x') +
           "\r\n\r\nA\r\n--xyz--",
       {},
       Errc::kPartHeaderTooLarge,
       ReaderOptions{.max_header_bytes = 200}},
      {"header block just within its bound",
       "--xyz\r\nX: " + std::string(200 - 7, 'x') + "\r\n\r\nA\r\n--xyz--",
       {{"", "", false, "", "A"}},
       {},
       ReaderOptions{.max_header_bytes = 200}},
  };
}

// Every case must give the same result however the body arrives and
// however it is read, with the default buffer and the smallest one.
TEST(Reader, ParsesTableOfBodies) {
  // Each case is parsed 36 times: 2 buffer sizes, 6 piece limits and 3 read sizes. A piece limit
  // of 1 delivers the body byte by byte, so each delimiter and header line is split at all its
  // positions.
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t buffer_bytes : {std::size_t{0}, std::size_t{64 * 1024}}) {
      for (std::size_t max_piece : {1, 2, 3, 7, 64, 1 << 20}) {
        for (std::size_t read_size : {1, 5, 4096}) {
          SCOPED_TRACE(::testing::Message() << "buffer " << buffer_bytes << " piece " << max_piece
                                            << " read " << read_size);
          // The seed depends only on max_piece, so a failing combination cuts the body in the same
          // places on the next run.
          PieceReader body(c.body, max_piece, static_cast<std::uint32_t>(max_piece * 31 + 7));
          // Works on a copy so that the row's own max_header_bytes is kept while the buffer size
          // varies.
          ReaderOptions options = c.options;
          options.buffer_bytes = buffer_bytes;
          ParseResult result = ParseAll(body, "xyz", read_size, options);
          EXPECT_EQ(result.error, c.error);
          EXPECT_EQ(result.parts, c.parts);
          // Stops at the first failing combination; otherwise one broken case could repeat its
          // message for dozens of others.
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST(Reader, BoundaryWithBlanksAndLongestBoundary) {
  for (std::string boundary : {std::string("a b"), std::string(70, '-')}) {
    std::string body = "--" + boundary + "\r\n\r\nA\r\n-" + boundary + "\r\n--" + boundary +
                       "\r\n\r\nB\r\n--" + boundary + "--";
    StringBodyReader reader(body);
    ParseResult result = ParseAll(reader, boundary, 3);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.parts, (std::vector<ParsedPart>{{"", "", false, "", "A\r\n-" + boundary},
                                                     {"", "", false, "", "B"}}));
  }
}

// A body cut into reads at every offset, with a short second piece, must
// parse the same as the whole body: boundaries, header lines and line ends
// split anywhere, even across three reads.
TEST(Reader, SplitsAtEveryOffset) {
  const std::string body =
      "pre\r\n--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
      "x\r\n--xy\r\n--xyz\r\nContent-Disposition: form-data; name=\"b\"; filename=\"f\"\r\n"
      "\r\n\r\n\r\n--xyz--\r\nepi";
  // Part b consists of a single line end. After its header line come three in a row: the first is
  // the blank line that closes the headers, the second is the content, and the third belongs to
  // the closing delimiter.
  const std::vector<ParsedPart> expected = {{"a", "", false, "", "x\r\n--xy"},
                                            {"b", "f", true, "", "\r\n"}};
  for (std::size_t first = 0; first <= body.size(); ++first) {
    // When second equals first there is only one cut, and a cut at 0 or at the end has no effect.
    // The distance of up to 24 bytes is longer than the 7-byte delimiter "\r\n--xyz", so the
    // middle piece can lie inside a delimiter or contain all of it.
    for (std::size_t second = first; second <= std::min(first + 24, body.size()); ++second) {
      CutReader reader(body, {first, second});
      // Reads of 2 bytes and a buffer_bytes of 0 leave the reader little room to join the pieces
      // before it has to decide what they are.
      ParseResult result = ParseAll(reader, "xyz", 2, ReaderOptions{.buffer_bytes = 0});
      ASSERT_FALSE(result.error) << first << "," << second;
      ASSERT_EQ(result.parts, expected) << first << "," << second;
    }
  }
}

// A caller may leave a part at any point, and NextPart must still find the following delimiter.
// Part a is left untouched, part b is left after 10 bytes, and part c is read through PartBody
// instead of Read.
TEST(Reader, NextPartPassesOverUnreadBodies) {
  std::string big(200 * 1024, 'z');
  std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + big +
                     "\r\n--xyz\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n" + big +
                     "\r\n--xyz\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nC\r\n--xyz--";
  // Pieces hold at most 5000 bytes, so passing over one body of 200 KiB takes more than 40 reads
  // of the input.
  PieceReader input(body, 5000, 1);
  Reader reader(input, "xyz");
  Part part;
  std::error_code error;
  char buffer[10];

  ASSERT_TRUE(reader.NextPart(part, error));
  EXPECT_EQ(part.form_name, "a");  // not read at all
  ASSERT_TRUE(reader.NextPart(part, error));
  EXPECT_EQ(part.form_name, "b");
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, error), sizeof buffer);  // read in part
  ASSERT_TRUE(reader.NextPart(part, error));
  EXPECT_EQ(part.form_name, "c");
  EXPECT_EQ(reader.PartBody().Read(buffer, sizeof buffer, error), 1u);
  EXPECT_EQ(buffer[0], 'C');
  EXPECT_FALSE(reader.NextPart(part, error));
  EXPECT_FALSE(error);
  // After the end everything stays at the end.
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, error), 0u);
  EXPECT_FALSE(reader.NextPart(part, error));
  EXPECT_FALSE(error);
}

// Hands out its data and then fails on each further call. Returning 0 with the error set is what
// tells a broken connection from the normal end of a body, where 0 comes without an error.
class FailingReader : public http::BodyReader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(char* buffer, std::size_t size, std::error_code& error) override {
    if (data_.empty()) {
      error = std::make_error_code(std::errc::connection_reset);
      return 0;
    }
    std::size_t n = std::min(size, data_.size());
    data_.copy(buffer, n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

// The input breaks off inside a part. The reader must pass on the input's own error, not
// kTruncated, and must repeat it from both NextPart and Read.
TEST(Reader, BodyErrorsAreReportedAndSticky) {
  FailingReader input("--xyz\r\n\r\nsome data");
  Reader reader(input, "xyz");
  Part part;
  std::error_code error;
  ASSERT_TRUE(reader.NextPart(part, error));
  char buffer[64];
  std::size_t total = 0;
  while (std::size_t n = reader.Read(buffer, sizeof buffer, error)) total += n;
  EXPECT_EQ(error, std::errc::connection_reset);
  // The content before the failure, "some data", is 9 bytes long. Fewer may arrive, since bytes
  // still waiting for a delimiter check need not be delivered.
  EXPECT_LE(total, 9u);
  // Clearing first proves that the next call sets the error itself and that the old value was not
  // just left standing.
  error.clear();
  EXPECT_FALSE(reader.NextPart(part, error));
  EXPECT_EQ(error, std::errc::connection_reset);
  error.clear();
  EXPECT_EQ(reader.Read(buffer, sizeof buffer, error), 0u);
  EXPECT_EQ(error, std::errc::connection_reset);
}

// Generates a body with one part of `size` pseudo-random bytes, sprinkled
// with near-boundaries, without ever holding it; hashes what it hands out.
class GeneratedBody : public http::BodyReader {
 public:
  explicit GeneratedBody(std::uint64_t size) : remaining_(size) {
    head_ =
        "--big-boundary\r\nContent-Disposition: form-data; name=\"image_files\"; "
        "filename=\"disk.img\"\r\n\r\n";
    tail_ = "\r\n--big-boundary--\r\n";
    digest_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
  }
  // The digest context is created in the constructor and owned by this object.
  ~GeneratedBody() override { EVP_MD_CTX_free(digest_); }

  // Gives the head, then the content, then the tail, never two of them in one read. Only content
  // bytes enter the hash, so the digest can be compared with one taken over what the reader
  // returns for the part.
  std::size_t Read(char* buffer, std::size_t size, std::error_code&) override {
    if (!head_.empty()) return Take(head_, buffer, size);
    if (remaining_ == 0) return Take(tail_, buffer, size);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
    for (std::size_t i = 0; i < n; i += 8) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      // The low bits of a generator with a power-of-two modulus repeat after short periods, so
      // they are shifted out.
      std::uint64_t word = state_ >> 11;
      // The last word is cut to the bytes that remain: for n = 13 the second copy takes 5.
      std::memcpy(buffer + i, &word, std::min<std::size_t>(8, n - i));
    }
    // Text that starts like the delimiter, now and then across a read end.
    static constexpr char kNearMiss[] = "\r\n--big-boundarx";
    // Overwrites the last 8 to 15 bytes of the read with the start of a delimiter. If state_ % 8
    // is 3, the 11 bytes "\r\n--big-bou" end exactly at the end of the read, so the parser cannot
    // settle the match until it sees the next bytes. The size test keeps the write inside the
    // buffer.
    if (n > sizeof kNearMiss) {
      std::memcpy(buffer + n - (state_ % 8) - 8, kNearMiss,
                  std::min<std::size_t>(sizeof kNearMiss - 1, (state_ % 8) + 8));
    }
    // Hashing comes after the overwrite, so the digest covers the bytes as they are handed out.
    EVP_DigestUpdate(digest_, buffer, n);
    remaining_ -= n;
    return n;
  }
  // Finishes the hash, so call it once, after the whole part has been read. Handing out the tail
  // later is harmless, as it does not touch the context.
  std::string Digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_, out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
  }

 private:
  static std::size_t Take(std::string& text, char* buffer, std::size_t size) {
    std::size_t n = std::min(size, text.size());
    text.copy(buffer, n);
    text.erase(0, n);
    return n;
  }
  std::string head_, tail_;
  std::uint64_t remaining_;
  std::uint64_t state_ = 42;
  EVP_MD_CTX* digest_;
};

// The peak over the life of the process, which never falls; Linux reports it in KiB. Only the
// growth between two calls says anything about the code in between.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Streams 64 MiB through a 100,000-byte buffer and compares two hashes, one taken by the generator
// and one over the bytes received. Matching content is thus shown without keeping either copy,
// which would spoil the memory measurement.
TEST(Reader, StreamsABigPartWithBoundedMemory) {
  constexpr std::uint64_t kSize = 64ull << 20;
  // Taken before the body and reader exist, so that their own buffers count towards the growth.
  const long peak_before = PeakRssKiB();
  GeneratedBody body(kSize);
  Reader reader(body, "big-boundary");
  Part part;
  std::error_code error;
  ASSERT_TRUE(reader.NextPart(part, error));
  EXPECT_EQ(part.filename, "disk.img");

  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  std::vector<char> buffer(100 * 1000);  // not a multiple of anything
  std::uint64_t total = 0;
  while (std::size_t n = reader.Read(buffer.data(), buffer.size(), error)) {
    EVP_DigestUpdate(digest, buffer.data(), n);
    total += n;
  }
  // A failed read also ends the loop above, so the error is ruled out before the totals are
  // compared.
  ASSERT_FALSE(error) << error.message();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest, out, &length);
  EVP_MD_CTX_free(digest);

  EXPECT_EQ(total, kSize);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), body.Digest());
  EXPECT_FALSE(reader.NextPart(part, error));
  EXPECT_FALSE(error);
  // Holding the part would have raised the peak by 64 MiB.
  EXPECT_LT(PeakRssKiB() - peak_before, 32 * 1024);
}

}  // namespace
}  // namespace platform::multipart
