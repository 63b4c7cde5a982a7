/*
 * Runs the maintenance tool inside the test process and judges it by its exit status, its printed
 * text and the files it leaves on disk. A test lays out a small temporary store, passes a command
 * line and scripted answers through RunTool and RunAt to Run, then looks at the result and at the
 * store. RegtoolTest starts its tests from one common set of templates, while the no-store, layout
 * and digest tests build their own. Many tests issue several commands against one store, so a
 * later expectation depends on what the earlier commands removed or recorded.
 */
#include "registry/regtool/regtool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/digest/sha256.h"
#include "registry/regtool/store_presence.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/digests.h"
#include "registry/storage_driver/store_lock.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace regtool {
namespace {

using storage_driver::testing::TempStore;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Places the base path before the command's own arguments, so a case only spells out what it is
// about. The input string stands for everything typed at prompts; an empty one means end of input
// at the first read.
Outcome RunAt(const std::string& base, std::vector<std::string> args, const std::string& input) {
  std::vector<std::string> argv = {"/usr/local/bin/regtool", "--base-path", base};
  argv.insert(argv.end(), args.begin(), args.end());
  // The raw pointers refer to the strings held in argv, so argv must be complete before this loop
  // and must outlive the call to Run.
  std::vector<const char*> raw;
  for (const auto& a : argv) raw.push_back(a.c_str());
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  int status = Run(static_cast<int>(raw.size()), raw.data(), in, out, err);
  return {status, out.str(), err.str()};
}

Outcome RunTool(const TempStore& store, std::vector<std::string> args, const std::string& input) {
  return RunAt(store.root(), std::move(args), input);
}

// Every path under `root`, in order.
std::vector<std::string> Tree(const std::string& root) {
  // Gathers paths only, so two equal trees have the same entries, whatever the files contain. An
  // error ends the walk with what was found so far instead of throwing.
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(it->path().string());
  }
  // Directory iteration has no guaranteed order; sorting makes two snapshots comparable with a
  // plain equality.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Two templates carry the same name and share one image, which lets the tests tell a deletion by
// id from one by name, and an image still in use from one that is not.
class RegtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size cache is a single instance for the process, while each test builds a new store with
    // the same ids. Dropping these entries keeps sizes from an earlier test's store out of this
    // one.
    for (const char* id : {"id1", "id2", "id3", "hidden"}) {
      size_cacher::SizeCacher::GetInstance().DeleteFromCache(id, "");
    }
    store.Image("shared", 5);
    store.Image("own", 5);
    // id1 alone lists "own", and both id1 and id2 list "shared". Deleting id1 must therefore take
    // "own" and leave "shared" until id2 goes as well.
    store.Version("id1", "0", "build-image", {"shared", "own"});
    store.Version("id2", "0", "build-image", {"shared"});
    store.Version("id3", "0", "other");
    store.Version("hidden", "0", "");  // not shown by the read model
  }
  TempStore store;
};

// Covers the trimming and the case folding, and shows that end of input and a bare newline both
// count as a refusal.
TEST_F(RegtoolTest, ConfirmationAnswers) {
  // "\ty\r\n" confirms because the tab and the carriage return are trimmed away, while "yes" is
  // refused because the whole trimmed line has to equal "y". A last line without a newline still
  // counts.
  struct Case {
    std::string input;
    bool confirms;
  } cases[] = {{"y\n", true}, {"Y\n", true}, {" y \n", true},  {"y", true},      {"n\n", false},
               {"\n", false}, {"", false},   {"yes\n", false}, {"\ty\r\n", true}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(ReadConfirmation(in), c.confirms) << "[" << c.input << "]";
  }
}

TEST_F(RegtoolTest, ListShowsVisibleNamesOnly) {
  auto got = RunTool(store, {"list"}, "");
  EXPECT_EQ(got.status, 0);
  // The list prints one line per template, not per distinct name, so build-image appears twice,
  // for id1 and id2. The template with the empty name leaves no line, not even a blank one.
  EXPECT_EQ(got.out, "List of VMs:\nbuild-image\nbuild-image\nother\n");
  TempStore empty;
  empty.MakeDir("vm_dir");
  EXPECT_EQ(RunTool(empty, {"list"}, "").out, "List of VMs:\n") << "a store without templates";
}

// A path that holds no store is reported as such by every command that works
// on a store, which then changes nothing there; "version" needs no store.
TEST(RegtoolNoStoreTest, EveryStoreCommandSaysSoAndCreatesNothing) {
  TempStore scratch;
  const std::string missing = scratch.Path("missing");
  const std::string empty = scratch.Path("empty");
  const std::string file = scratch.Path("file");
  scratch.MakeDir("empty");
  scratch.Write("empty/notes.txt", "not a store");
  scratch.Write("file", "x");
  const struct {
    const char* what;
    std::string base;
    const char* reason;
  } places[] = {
      {"a missing directory", missing, "the directory does not exist"},
      {"a directory without a store", empty, "none of vm_dir, images_dir, state_file_dir"},
      {"a file", file, "not a directory"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"check"}, {"gc"}, {"gc", "--force"}, {"delete", "t"}, {"d", "t"}, {"delete-all"}};
  // Taken once, after the scratch files are written, so each command in the loops below is held to
  // the same starting state.
  const auto before = Tree(scratch.root());
  for (const auto& place : places) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(place.what) + ": " + command[0]);
      // The answer would confirm any prompt, so an unchanged tree shows that the command stopped
      // before asking and not that it was declined.
      auto got = RunAt(place.base, command, "y\n");
      EXPECT_EQ(got.status, kNoStoreStatus);
      EXPECT_EQ(got.out, "") << "no prompt, no listing";
      // rfind with start position 0 can only match at the beginning, which makes this a prefix
      // test on the message.
      EXPECT_EQ(got.err.rfind("regtool: no store at " + place.base + ": ", 0), 0u) << got.err;
      EXPECT_NE(got.err.find(place.reason), std::string::npos) << got.err;
      EXPECT_EQ(Tree(scratch.root()), before);
    }
    EXPECT_EQ(RunAt(place.base, {"version"}, "").status, 0) << place.what;
  }

  // Any part of a store makes it one: a server's first push creates them.
  for (const char* part : {"vm_dir", "images_dir", "state_file_dir", ".registry_lock"}) {
    SCOPED_TRACE(part);
    TempStore store;
    // The lock is itself a file, so it is written under its own name. The other parts are
    // directories and come into being through a file inside: "vm_dir" becomes "vm_dir/.keep".
    store.Write(std::string(part) + (part[0] == '.' ? "" : "/.keep"), "");
    auto got = RunTool(store, {"list"}, "");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "List of VMs:\n");
  }
}

// Commands that only read leave a store as they found it, also a version of
// an older store that has no tag file.
TEST_F(RegtoolTest, ReadingCommandsCreateNothing) {
  std::filesystem::remove(store.Path("vm_dir/id3/0/tag"));
  const auto before = Tree(store.root());
  // The check with --verify also exits with 0 here although the fixture records no digests, since
  // files without a digest are listed but do not count as findings.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"check"}, {"check", "--verify"}, {"version"}}) {
    EXPECT_EQ(RunTool(store, command, "").status, 0) << command[0];
    EXPECT_EQ(Tree(store.root()), before) << command[0];
  }
}

// Each refusal must print the prompt and nothing more. The store is reused between answers, which
// works because a declined delete leaves id3 in place.
TEST_F(RegtoolTest, DeleteDeclinedChangesNothing) {
  const std::string prompt =
      "Delete will delete all the vm and all the associate data with the vm\n"
      "Are you sure you want to continue [y/N]\n";
  for (const std::string answer : {"n\n", "\n", "", "yes\n"}) {
    auto got = RunTool(store, {"delete", "id3"}, answer);
    EXPECT_EQ(got.out, prompt) << "[" << answer << "]";
    EXPECT_TRUE(store.Exists("vm_dir/id3"));
  }
  // Without a name the command reports the missing argument and never prompts, so the waiting "y"
  // goes unused.
  auto no_arg = RunTool(store, {"delete"}, "y\n");
  EXPECT_EQ(no_arg.out, "delete requires vm_name argument\n");
}

TEST_F(RegtoolTest, DeleteByIdThenByNameFirstIdWins) {
  for (const std::string answer : {"y\n", "Y\n", " y \n"}) {
    // The previous round deleted id3, so it is put back before the next spelling of the
    // confirmation is tried.
    store.Version("id3", "0", "other");
    auto got = RunTool(store, {"delete", "id3"}, answer);
    EXPECT_EQ(got.out,
              "Delete will delete all the vm and all the associate data with the vm\n"
              "Are you sure you want to continue [y/N]\nDeleting vm id3\nVM successfuly deleted\n");
    EXPECT_FALSE(store.Exists("vm_dir/id3"));
  }
  // "d" is the short form of delete. No id is called build-image, so the argument is matched as a
  // name; id1 and id2 both carry it, and only id1 is removed.
  auto by_name = RunTool(store, {"d", "build-image"}, "y\n");
  EXPECT_NE(by_name.out.find("VM successfuly deleted"), std::string::npos);
  EXPECT_FALSE(store.Exists("vm_dir/id1"));
  EXPECT_TRUE(store.Exists("vm_dir/id2"));
  // The image survives because id2 still lists it, whereas "own" lost its only user with id1.
  EXPECT_TRUE(store.Exists("images_dir/shared"));
  EXPECT_FALSE(store.Exists("images_dir/own"));
  // A template with an empty name cannot be deleted even by its exact id; the tool answers as if
  // it were not there.
  auto hidden = RunTool(store, {"delete", "hidden"}, "y\n");
  EXPECT_NE(hidden.out.find("VM could not be found"), std::string::npos);
  EXPECT_TRUE(store.Exists("vm_dir/hidden"));
  // The argument has to match a known template and is not taken as a path, so ".." is simply not
  // found and nothing above vm_dir is touched.
  auto escape = RunTool(store, {"delete", ".."}, "y\n");
  EXPECT_NE(escape.out.find("VM could not be found"), std::string::npos);
  EXPECT_TRUE(store.Exists("vm_dir/id2"));
}

// Deletes only what the list command would show. The template with the empty name stays on disk,
// although the closing message speaks of all VMs.
TEST_F(RegtoolTest, DeleteAllKeepsInvisibleTemplates) {
  const std::string prompt =
      "Delete all will delete all the vms and all the associate with the vms\n"
      "Are you sure you want to continue\n[y/n] ";
  EXPECT_EQ(RunTool(store, {"delete-all"}, "n\n").out, prompt);
  EXPECT_TRUE(store.Exists("vm_dir/id1"));
  auto got = RunTool(store, {"delete-all"}, "y\n");
  EXPECT_EQ(got.out, prompt + "Deleting all the vms\nAll VMs successfuly deleted\n");
  EXPECT_FALSE(store.Exists("vm_dir/id1"));
  EXPECT_FALSE(store.Exists("vm_dir/id2"));
  EXPECT_FALSE(store.Exists("images_dir/shared"));  // went with the last template listing it
  EXPECT_TRUE(store.Exists("vm_dir/hidden"));
}

TEST_F(RegtoolTest, VersionHelpAndUnknownCommand) {
  auto version = RunTool(store, {"version"}, "");
  EXPECT_EQ(version.out, std::string(KIVO_VERSION_FOR_TEST) + "\n");
  EXPECT_EQ(RunTool(store, {"v"}, "").out, version.out);
  auto help = RunTool(store, {"--help"}, "");
  EXPECT_NE(help.out.find("Usage: regtool command [arguments...]"), std::string::npos);
  EXPECT_NE(help.out.find("VMs base path directory"), std::string::npos);
  EXPECT_NE(help.out.find("delete-all"), std::string::npos);
  // An unknown command must fail, so that a script calling the tool notices a mistyped name.
  EXPECT_NE(RunTool(store, {"bogus"}, "").status, 0);
}

// Starts from a store that passes, adds one specimen of each finding next to things that look
// similar but must stay, then compares what check names with what gc takes.
TEST_F(RegtoolTest, CheckReportsEveryKindOfFindingAndGcRemovesOnlyGarbage) {
  EXPECT_EQ(RunTool(store, {"check"}, "").status, 0);
  // No version lists this image, so its 7 bytes are reclaimable. With the 11 bytes of only-stale
  // below they make the expected total of 18.
  store.Image("orphan", 7);
  store.Image("half.img.upload", 3);
  // The version lists an image that was never stored. Check reports it as missing; gc has nothing
  // to remove for it.
  store.Version("id3", "1", "other", {"gone"});
  // An upload whose progress file is 60 seconds old counts as stale. Its listing then no longer
  // protects only-stale, which becomes reclaimable together with the directory.
  store.Version("id2", "1.upload", "", {"only-stale"});
  store.Image("only-stale", 11);
  store.Write("vm_dir/id2/1.upload/.progress", "");
  store.Age("vm_dir/id2/1.upload/.progress", std::chrono::seconds(60));
  // The counterpart with a fresh progress file: this upload is live, so its directory stays and
  // its 13-byte image is neither reported nor added to the total.
  store.Version("id1", "1.upload", "", {"live-upload"});
  store.Write("vm_dir/id1/1.upload/.progress", "");
  store.Image("live-upload", 13);
  // A size that cannot match the computed one, so check must report the difference for id1.
  store.Write("vm_dir/id1/size", "999");
  // Removals cut short: a template and a version out of view, half removed.
  store.Write("vm_dir/.gone.removing-a1b2c/0/images_list", "shared\n");
  store.Write("vm_dir/id3/.0.removing-x9y8z/tag", "t");
  auto check = RunTool(store, {"check"}, "");
  EXPECT_EQ(check.status, 1);
  for (const char* expected :
       {"missing shared file: vm_dir/id3/1: image gone", "reclaimable: images_dir/orphan (7 bytes)",
        "reclaimable: images_dir/only-stale (11 bytes)", "reclaimable in total: 18 bytes",
        "leftover temporary file: images_dir/half.img.upload", "stale upload: vm_dir/id2/1.upload",
        "size mismatch: vm_dir/id1: size file 999",
        "unfinished removal: vm_dir/.gone.removing-a1b2c",
        "unfinished removal: vm_dir/id3/.0.removing-x9y8z"}) {
    EXPECT_NE(check.out.find(expected), std::string::npos) << expected << "\n" << check.out;
  }
  // The name must be absent from the whole report, which covers the image as well as any total or
  // warning that would mention it.
  EXPECT_EQ(check.out.find("live-upload"), std::string::npos);

  // "no" is not a confirmation, so the orphan must still be there before the second run, which is
  // the one that cleans up.
  auto declined = RunTool(store, {"gc"}, "no\n");
  EXPECT_TRUE(store.Exists("images_dir/orphan"));
  auto gc = RunTool(store, {"gc"}, "y\n");
  EXPECT_FALSE(store.Exists("images_dir/orphan"));
  EXPECT_FALSE(store.Exists("images_dir/only-stale"));
  EXPECT_FALSE(store.Exists("images_dir/half.img.upload"));
  EXPECT_FALSE(store.Exists("vm_dir/id2/1.upload"));
  EXPECT_FALSE(store.Exists("vm_dir/.gone.removing-a1b2c"));
  EXPECT_FALSE(store.Exists("vm_dir/id3/.0.removing-x9y8z"));
  // Only the hidden remainder inside id3 goes; the complete version 0 beside it is kept.
  EXPECT_TRUE(store.Exists("vm_dir/id3/0"));
  EXPECT_TRUE(store.Exists("images_dir/live-upload"));
  EXPECT_TRUE(store.Exists("vm_dir/id1/1.upload"));
  EXPECT_TRUE(store.Exists("images_dir/shared"));
  EXPECT_TRUE(store.Exists("images_dir/own"));
}

// A store served with another layout: regtool reads it through the same
// options as the server, from its command line or the server's ini file; a
// gc that would see no template while shared files exist removes nothing
// unless forced.
TEST(RegtoolLayoutTest, ServerLayoutOptionsAndGcRefusal) {
  TempStore store;
  // One template lists "img", while "loose" is listed nowhere. With the right layout exactly one
  // file is garbage; with the wrong one both look like garbage.
  store.Write("meta/t/0/tag", "");
  store.Write("meta/t/0/images", "img\n");
  store.Write("meta/t/0/state_files", "");
  store.Write("meta/t/0/t.yaml", "name: t\n");
  store.Write("blobs/img", "12345");
  store.Write("blobs/loose", "1");
  // The file also holds listen_addr, which the tool has no use for, so it can read the server's
  // own ini file as it is.
  store.Write("server.ini", "base-path = " + store.root() +
                                "\nvm-dir-path = meta\nimage-dir-path = blobs\nlisten_addr = :1\n");
  const std::vector<std::string> layout = {"--vm-dir-path", "meta", "--image-dir-path", "blobs"};
  // Puts the options before the command and takes the first list by value, so the caller's options
  // stay unchanged for the next run.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Defaults: no template directory, so every shared file looks unlisted.
  auto refused = RunTool(store, {"--image-dir-path", "blobs", "gc"}, "y\n");
  EXPECT_NE(refused.out.find("Gc removes nothing"), std::string::npos) << refused.out;
  EXPECT_TRUE(store.Exists("blobs/img"));

  for (const auto& args :
       {layout, std::vector<std::string>{"--config", store.Path("server.ini")}}) {
    auto listed = RunTool(store, with(args, {"list"}), "");
    EXPECT_NE(listed.out.find("\nt\n"), std::string::npos) << listed.out;
    auto gc = RunTool(store, with(args, {"gc"}), "y\n");
    // The single entry is blobs/loose; img is kept because the template directory was found and
    // its list read.
    EXPECT_NE(gc.out.find("Removed 1 entries"), std::string::npos) << gc.out;
    EXPECT_TRUE(store.Exists("blobs/img"));
    EXPECT_FALSE(store.Exists("blobs/loose"));
    // Restores the file gc has just removed, so the second way of giving the layout starts from
    // the same store and the forced run at the end finds two files.
    store.Write("blobs/loose", "1");
  }
  // The command line wins over the file.
  auto overridden =
      RunTool(store, {"--config", store.Path("server.ini"), "--vm-dir-path", "none", "gc"}, "y\n");
  EXPECT_NE(overridden.out.find("Gc removes nothing"), std::string::npos) << overridden.out;

  auto unreadable = RunTool(store, {"--config", store.Path("missing.ini"), "check"}, "");
  // An ini file that cannot be read is an error; falling back to the default layout could point gc
  // at the wrong directories.
  EXPECT_EQ(unreadable.status, 1);

  auto forced = RunTool(store, {"--image-dir-path", "blobs", "gc", "--force"}, "y\n");
  // The template directory is again the default, which does not exist. With --force this no longer
  // holds gc back, so both img and loose are removed, even though a template under meta lists img.
  EXPECT_NE(forced.out.find("Removed 2 entries"), std::string::npos) << forced.out;
  EXPECT_FALSE(store.Exists("blobs/img"));
}

}  // namespace
}  // namespace regtool

namespace regtool {
namespace {

using platform::digest::Sha256Of;

// A store written before digests were kept: verify names every file without
// one (and passes), the fill-in records them, after which a byte flipped on
// disk is found by the next verify and named, with exit status 1.
TEST(RegtoolDigestTest, FillInThenAFlippedByteIsFound) {
  TempStore store;
  store.Write("images_dir/disk.img", std::string(300000, 'd'));
  store.Write("state_file_dir/mem.vmss", "memory");
  store.Version("abc", "0", "abc", {"disk.img"}, {"mem.vmss"});
  store.Write("images_dir/disk.img.upload", "partial");  // a receipt cut short: no stored file

  Outcome unrecorded = RunTool(store, {"check", "--verify"}, "");
  EXPECT_EQ(unrecorded.status, 1) << unrecorded.out;  // the leftover, not the digests
  for (const char* path :
       {"images_dir/disk.img", "state_file_dir/mem.vmss", "vm_dir/abc/0/abc.yaml"}) {
    // The newline is part of the search text, so "disk.img" cannot be satisfied by a line about
    // "disk.img.upload".
    EXPECT_NE(unrecorded.out.find(std::string("no digest: ") + path + "\n"), std::string::npos)
        << unrecorded.out;
  }
  EXPECT_EQ(unrecorded.out.find("no digest: images_dir/disk.img.upload"), std::string::npos);
  // The leftover alone made the first check exit with 1. It has to go before the runs below can
  // expect 0.
  std::filesystem::remove(store.Path("images_dir/disk.img.upload"));
  EXPECT_EQ(unrecorded.out.find("vm_dir/abc/0/tag"), std::string::npos);

  Outcome filled = RunTool(store, {"check", "--fill-digests"}, "");
  EXPECT_EQ(filled.status, 0) << filled.out;
  EXPECT_NE(filled.out.find("digest recorded: images_dir/disk.img\n"), std::string::npos);
  // Compared with a digest computed here from the known content, so the record is tested for its
  // value and not only for being present.
  EXPECT_EQ(storage_driver::ReadDownloadDigest("images_dir/disk.img").value,
            Sha256Of(std::string(300000, 'd')));
  EXPECT_EQ(storage_driver::ReadDownloadDigest("vm_dir/abc/0/abc.yaml").value,
            Sha256Of(store.Read("vm_dir/abc/0/abc.yaml")));
  // The second run finds a record for each file and must not write any of them again.
  Outcome again = RunTool(store, {"check", "--fill-digests"}, "");
  EXPECT_EQ(again.out.find("digest recorded:"), std::string::npos) << again.out;

  Outcome clean = RunTool(store, {"check", "--verify"}, "");
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out.find("no digest"), std::string::npos) << clean.out;
  // The three files are the image, the state file and the version's yaml; the tag file is not
  // among those digests are kept for.
  EXPECT_NE(clean.out.find("verified 3 files"), std::string::npos) << clean.out;

  std::string damaged(300000, 'd');
  // One byte changes and the length stays at 300000, so a comparison of sizes cannot reveal the
  // damage; only hashing the content does.
  damaged[123456] = 'e';
  store.Write("images_dir/disk.img", damaged);
  Outcome found = RunTool(store, {"check", "--verify"}, "");
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.out.find("digest mismatch: images_dir/disk.img\n"), std::string::npos)
      << found.out;
  EXPECT_EQ(found.out.find("digest mismatch: state_file_dir"), std::string::npos) << found.out;
  // The plain check reads no file's content.
  EXPECT_EQ(RunTool(store, {"check"}, "").status, 0);
}

// Digest records whose file is gone and record temporaries a crash left are
// listed and reclaimed; a record a receipt of its name is writing (its
// "<name>.upload" locked) and a temporary its writer holds stay.
TEST(RegtoolDigestTest, GcReclaimsOrphanRecordsButNotThoseBeingReceived) {
  TempStore store;
  store.Write("images_dir/kept.img", "kept");
  store.Version("abc", "0", "abc", {"kept.img"});
  // A well-formed record whose digest belongs to none of the files. That is enough here, because
  // neither the plain check nor gc compares digests with content.
  const std::string record = std::string(storage_driver::DigestRecord(Sha256Of("x")));
  // Each case states whether check must list the path and whether the first gc must remove it.
  // Three of the six are garbage, which gives the count expected below.
  struct Case {
    std::string path;  // under the store
    bool listed;
    bool removed;
  } cases[] = {
      {".registry_digests/images_dir/kept.img", false, false},
      {".registry_digests/images_dir/gone.img", true, true},
      {".registry_digests/state_file_dir/gone.vmss", true, true},
      {".registry_digests/images_dir/receiving.img", false, false},
      {".registry_digests/.incoming/crashed12345", true, true},
      {".registry_digests/.incoming/writing12345", false, false},
  };
  for (const auto& c : cases) store.Write(c.path, record);
  storage_driver::NamedFileLock receipt, writer;
  // Acquire yields a false value on success. Taking the lock also creates the .upload file, and
  // the tool has to see the lock as held although it runs in the same process.
  ASSERT_FALSE(receipt.Acquire(store.Path("images_dir/receiving.img.upload")));
  ASSERT_FALSE(writer.Acquire(store.Path(".registry_digests/.incoming/writing12345")));

  Outcome check = RunTool(store, {"check"}, "");
  // Builds the exact line check prints for a path: anything below .incoming is a temporary, the
  // rest are records without their file.
  auto line = [](const std::string& path) {
    return (path.find("/.incoming/") != std::string::npos ? "leftover digest temporary: "
                                                          : "digest record without its file: ") +
           path + "\n";
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check.out.find(line(c.path)) != std::string::npos, c.listed) << c.path << check.out;
  }
  Outcome gc = RunTool(store, {"gc"}, "y\n");
  EXPECT_NE(gc.out.find("Removed 3 entries"), std::string::npos) << gc.out;
  for (const auto& c : cases) EXPECT_EQ(store.Exists(c.path), !c.removed) << c.path;
  // The receipt lock gc tried for each removed record is not left behind.
  EXPECT_FALSE(store.Exists("images_dir/gone.img.upload"));
  EXPECT_FALSE(store.Exists("state_file_dir/gone.vmss.upload"));
  // The file belongs to the lock still held here, so gc must leave it alone along with the record
  // of that name.
  EXPECT_TRUE(store.Exists("images_dir/receiving.img.upload"));
  receipt.Release();
  writer.Release();
  // Once let go, they are garbage too (with the receipt's empty body).
  Outcome later = RunTool(store, {"gc"}, "y\n");
  // Now the count is made up of the receiving.img record, the writing12345 temporary and the empty
  // receiving.img.upload, which nobody holds any more.
  EXPECT_NE(later.out.find("Removed 3 entries"), std::string::npos) << later.out;
  EXPECT_FALSE(store.Exists(".registry_digests/images_dir/receiving.img"));
  EXPECT_FALSE(store.Exists(".registry_digests/.incoming/writing12345"));
  EXPECT_TRUE(store.Exists(".registry_digests/images_dir/kept.img"));
}

}  // namespace
}  // namespace regtool
