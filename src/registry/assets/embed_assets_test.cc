// Runs the page generator as the build does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives each case a fresh directory and runs the generator there through the shell, so that the
// cases judge it by its exit status and the files it leaves.
class EmbedAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string holds the real path
    // afterwards.
    std::string pattern = ::testing::TempDir() + "/embed_assets_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WritePage(const std::string& relative, const std::string& content,
                        std::int64_t mtime_seconds) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    // The second entry is the modification time. Its 250 nanoseconds are there to be found again
    // in the generated table, which shows that the fraction of a second is kept.
    const struct timespec times[2] = {{mtime_seconds, 0}, {mtime_seconds, 250}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path.string();
  }

  // The generator's exit status.
  int Run(const std::string& output, const std::vector<std::string>& pages,
          const std::string& options = "") {
    // The paths are quoted but the options are not, so the shell splits "-table Console" into two
    // arguments and takes the quotes off '1x'.
    std::string command = std::string(KIVO_EMBED_ASSETS_TOOL) + " " + options + " '" + output + "'";
    for (const auto& page : pages) command += " '" + page + "'";
    command += " 2>/dev/null";
    int status = std::system(command.c_str());
    // A tool ended by a signal gives -1, which matches neither the 0 nor the 1 that the cases
    // expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  fs::path dir_;
};

TEST_F(EmbedAssetsTest, SameInputGivesTheSameSourceWhateverTheArgumentOrder) {
  // 13 bytes with the newline, the size expected in this page's row below.
  std::string a = WritePage("a.html", "<p>first</p>\n", 1700000000);
  std::string b = WritePage("b.html", std::string(2000, 'b'), 1700000123);
  std::string first = (dir_ / "first.cc").string();
  std::string second = (dir_ / "second.cc").string();
  ASSERT_EQ(Run(first, {a, b}), 0);
  ASSERT_EQ(Run(second, {b, a}), 0);
  std::string generated = Slurp(first);
  EXPECT_EQ(generated, Slurp(second));
  // A repeated run over an existing output must also give the same bytes.
  ASSERT_EQ(Run(first, {a, b}), 0);
  EXPECT_EQ(Slurp(first), generated);

  // Name, modification time and size of each page, sorted by name; no path
  // of the build machine leaks into the source.
  std::size_t at_a = generated.find("{\"a.html\", 1700000000, 250, kPage0, sizeof kPage0, 13},");
  // 2000 is the length of the page itself; the compressed length is left to sizeof.
  std::size_t at_b = generated.find("{\"b.html\", 1700000123, 250, kPage1, sizeof kPage1, 2000},");
  EXPECT_NE(at_a, std::string::npos) << generated;
  EXPECT_NE(at_b, std::string::npos);
  EXPECT_LT(at_a, at_b);
  EXPECT_EQ(generated.find(dir_.string()), std::string::npos);
  EXPECT_NE(generated.find("kEmbeddedPageCount = 2;"), std::string::npos);

  // A changed page changes the source.
  WritePage("a.html", "<p>changed</p>\n", 1700000000);
  // The modification time is the same as before, so the difference comes from the content alone.
  ASSERT_EQ(Run(first, {a, b}), 0);
  EXPECT_NE(Slurp(first), generated);
}

TEST_F(EmbedAssetsTest, NamedTableKeepsItsOwnSymbols) {
  std::string a = WritePage("a.js", "let a = 1;\n", 1700000000);
  std::string output = (dir_ / "console.cc").string();
  ASSERT_EQ(Run(output, {a}, "-table Console"), 0);
  std::string generated = Slurp(output);
  // Declared extern before the definition, so the table links from elsewhere.
  std::size_t declared = generated.find("extern const EmbeddedPage kConsolePages[];");
  // The " = {" keeps this search from matching inside the extern line, which ends in "[];".
  std::size_t defined = generated.find("const EmbeddedPage kConsolePages[] = {");
  EXPECT_NE(declared, std::string::npos) << generated;
  EXPECT_LT(declared, defined);
  EXPECT_NE(generated.find("const std::size_t kConsolePageCount = 1;"), std::string::npos);
  // The default symbol must be absent, or a program holding both tables would define it twice.
  EXPECT_EQ(generated.find("kEmbeddedPages"), std::string::npos);
  // A leading digit, a hyphen and an empty name; the last reaches the tool as an empty argument.
  for (const char* bad : {"-table '1x'", "-table 'a-b'", "-table ''"}) {
    SCOPED_TRACE(bad);
    // Clears what the previous run may have left, so a file found afterwards can only come from
    // this one.
    fs::remove(output);
    EXPECT_EQ(Run(output, {a}, bad), 1);
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(EmbedAssetsTest, RefusedInputLeavesNoOutput) {
  std::string a = WritePage("a.html", "a", 1);
  std::string other_a = WritePage("other/a.html", "b", 1);
  std::string output = (dir_ / "out.cc").string();
  struct Case {
    const char* title;
    std::vector<std::string> pages;
  };
  // Rows are keyed by base name, so a.html and other/a.html collide although their paths differ.
  // The last case writes its page while the array is being built.
  const Case cases[] = {
      {"no pages", {}},
      {"missing page", {a, (dir_ / "missing.html").string()}},
      {"a directory", {dir_.string() + "/other"}},
      {"two pages of one name", {a, other_a}},
      {"name unfit for the table", {WritePage("we\"ird.html", "x", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Run(output, c.pages), 1);
    EXPECT_FALSE(fs::exists(output));
    // No half-written temporary file may stay behind either.
    EXPECT_FALSE(fs::exists(output + ".tmp"));
  }
}

}  // namespace
