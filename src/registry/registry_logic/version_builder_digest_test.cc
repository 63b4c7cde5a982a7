// The digests a push records and the digests its parts state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/digest/sha256.h"
#include "registry/registry_logic/test_util.h"
#include "registry/registry_logic/version_builder.h"
#include "registry/size_cacher/size_cacher.h"
#include "registry/storage_driver/system_calls.h"
#include "registry/storage_driver/testing/temp_store.h"

namespace registry_logic {
namespace {

namespace sd = storage_driver;
using platform::digest::Sha256Of;
using sd::testing::TempStore;
using testing::Part;
using testing::StringBody;
using testing::WriteTypicalParts;

// Renders the digest of the content as the field value a part's header carries. A case states a
// true digest by passing the body's own text and a false one by passing any other text.
std::string Stated(const std::string& content) { return Sha256Of(content).ReprDigest(); }

// An empty field leaves the header list as Part made it, so the part states nothing. The odd
// capitals in the header name make these tests depend on a lookup that ignores case.
UploadedFile StatingPart(const std::string& name, StringBody& body, const std::string& field) {
  UploadedFile file = Part(name, body);
  if (!field.empty()) file.Header.Header = {{"repr-DIGEST", field}};
  return file;
}

class VersionBuilderDigestTest : public ::testing::Test {
 protected:
  // The size cache is one object for the whole process while each test has a new store, so a size
  // cached for abc by an earlier test could be answered here.
  void SetUp() override { size_cacher::SizeCacher::GetInstance().DeleteFromCache("abc", ""); }
  // Records a held image as an earlier push would have left it.
  static void HeldImage(const TempStore& in, const std::string& name, const std::string& content) {
    // Writes the file straight into the store, past any builder, so the record has to be added by
    // hand; without it the file would count as held whatever a part states.
    in.Write("images_dir/" + name, content);
    ASSERT_FALSE(sd::WriteSharedDigest("images_dir", name, Sha256Of(content)));
  }
  TempStore store;
};

// Every received file's digest is in its place when the file takes its final
// name: the image's record before a.img.upload becomes a.img, the VM file's
// inside N.upload before it becomes N. Neither shows in any listing, and a
// held image that a later push skips keeps its record.
TEST_F(VersionBuilderDigestTest, RecordsAreInPlaceBeforeTheFinalNames) {
  // Stands in for the process's system calls as long as it lives and looks at the store just
  // before passing a rename on. The destructor has to take it out again, or later calls would go
  // through a dead object.
  struct RenameWatch : sd::PosixSystemCalls {
    explicit RenameWatch(const TempStore& store) : store(store) { sd::SetSystemCalls(this); }
    ~RenameWatch() override { sd::SetSystemCalls(nullptr); }
    int Rename(const char* from, const char* to) override {
      if (std::string(to) == store.Path("images_dir/a.img")) {
        // The real rename has not run yet, so a record found here was written first. Reading it
        // after the push could not show the order.
        auto recorded = sd::ReadSharedDigest("images_dir", "a.img");
        image_recorded = recorded.ok() && recorded.value == Sha256Of("IMAGE");
      }
      return PosixSystemCalls::Rename(from, to);
    }
    int Renameat(int from_dir, const char* from, int to_dir, const char* to) override {
      // Here the target is a bare name relative to a directory descriptor, not a full path as in
      // Rename, so the version's final name is just "0".
      if (std::string(to) == "0") {
        vm_file_recorded = store.Read("vm_dir/abc/0.upload/.digest.abc.yaml") ==
                           Sha256Of("name: abc\n").Hex() + "\n";
      }
      return PosixSystemCalls::Renameat(from_dir, from, to_dir, to);
    }
    const TempStore& store;
    bool image_recorded = false;
    bool vm_file_recorded = false;
  } watch(store);

  VersionBuilder builder;
  ASSERT_FALSE(builder.InitVersion("abc", ""));
  WriteTypicalParts(builder);
  ASSERT_FALSE(builder.Finish());
  EXPECT_TRUE(watch.image_recorded);
  EXPECT_TRUE(watch.vm_file_recorded);

  // Looked up by path within the store, for shared files and files of a version alike.
  EXPECT_EQ(sd::ReadDownloadDigest("images_dir/a.img").value, Sha256Of("IMAGE"));
  EXPECT_EQ(sd::ReadDownloadDigest("state_file_dir/s.vmss").value, Sha256Of("ST"));
  EXPECT_EQ(sd::ReadDownloadDigest("vm_dir/abc/0/abc.yaml").value, Sha256Of("name: abc\n"));
  // The comparison is exact, so neither the digest record nor the size file, which both lie in the
  // version's directory, may show.
  EXPECT_EQ(sd::ListVersionVmFiles("abc", "0"),
            (std::vector<std::string>{"abc.yaml", "images", "state_files", "tag"}));
  EXPECT_EQ(sd::listDir("", false),
            (std::vector<std::string>{"images_dir", "state_file_dir", "vm_dir"}));
  EXPECT_EQ(sd::listDir("images_dir", false), (std::vector<std::string>{"a.img"}));

  VersionBuilder again;
  ASSERT_FALSE(again.InitVersion("abc", ""));
  // The body is empty but the part states the digest of "IMAGE". It can only pass if the statement
  // is compared with the held file's record and not with the bytes sent.
  StringBody config2("name: abc\n"), empty("");
  auto vm_part2 = Part("abc.yaml", config2);
  auto held = StatingPart("a.img", empty, Stated("IMAGE"));
  EXPECT_TRUE(again.WriteVmFile(vm_part2));
  EXPECT_TRUE(again.WriteImageFile(held));
  ASSERT_FALSE(again.Finish());
  EXPECT_EQ(sd::ReadDownloadDigest("images_dir/a.img").value, Sha256Of("IMAGE"));
}

// What a part states of its file decides, before anything is committed.
TEST_F(VersionBuilderDigestTest, StatedDigestsDecideThePush) {
  // One push with one part under test. An empty refused means that the push must commit; body_read
  // tells whether the decision may come only after the body was received.
  struct Case {
    const char* what;
    const char* form;  // vm_files, image_files
    const char* name;
    std::string body;
    std::string field;  // the part's Repr-Digest, empty for none
    bool held;          // the store holds the name (with its record) first
    std::optional<ErrorKind> refused;
    bool body_read;
  };
  // The same short value is malformed under sha-256 but ignored under sha-512, where the field
  // says nothing about SHA-256. In the last case the body does match its own statement, yet the
  // push is refused because the record of h.img is that of "HELD".
  const Case cases[] = {
      {"image as stated", "image_files", "a.img", "IMAGE", Stated("IMAGE"), false, {}, true},
      {"image other than stated", "image_files", "a.img", "IMAGE", Stated("OTHER"), false,
       ErrorKind::kDigestMismatch, true},
      {"VM file other than stated", "vm_files", "x.nvram", "NV", Stated("nv"), false,
       ErrorKind::kDigestMismatch, true},
      {"malformed statement", "image_files", "a.img", "IMAGE", "sha-256=:AAAA:", false,
       ErrorKind::kBadDigestField, false},
      {"other algorithms only", "image_files", "a.img", "IMAGE", "sha-512=:AAAA:", false, {}, true},
      {"held as stated", "image_files", "h.img", "", Stated("HELD"), true, {}, false},
      {"held with other content", "image_files", "h.img", "NEW", Stated("NEW"), true,
       ErrorKind::kStoredWithOtherContent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a store of its own. If a.img stayed from the first case, the second would
    // find it held and be refused with kStoredWithOtherContent instead of kDigestMismatch.
    TempStore fresh;
    size_cacher::SizeCacher::GetInstance().DeleteFromCache("abc", "");
    if (c.held) HeldImage(fresh, c.name, "HELD");
    VersionBuilder builder;
    ASSERT_FALSE(builder.InitVersion("abc", ""));
    StringBody config("name: abc\n"), body(c.body);
    auto vm_part = Part("abc.yaml", config);
    // A good VM file goes in first, so only the part under test can fail the push.
    ASSERT_TRUE(builder.WriteVmFile(vm_part));
    auto part = StatingPart(c.name, body, c.field);
    bool written = std::strcmp(c.form, "vm_files") == 0 ? builder.WriteVmFile(part)
                                                        : builder.WriteImageFile(part);
    EXPECT_EQ(written, !c.refused);
    // A malformed field or a held file is settled from the header and the record alone; a mismatch
    // can only be known once the body has been read.
    EXPECT_EQ(body.reads() > 0, c.body_read);
    auto finished = builder.Finish();
    // Has to stop the test on a difference, since the error is dereferenced below.
    ASSERT_EQ(finished.has_value(), c.refused.has_value());
    if (!c.refused) {
      EXPECT_TRUE(fresh.Exists("vm_dir/abc/0"));
      continue;
    }
    EXPECT_EQ(finished->kind, *c.refused);
    EXPECT_NE(finished->Text().find(c.name), std::string::npos) << finished->Text();
    // The template was new, so the discard removes its whole directory and not just 0.upload.
    EXPECT_FALSE(fresh.Exists("vm_dir/abc"));
    // A body that was received and then refused may leave neither the final file nor a record, or
    // a later push would take the name as held.
    if (!c.held) {
      EXPECT_FALSE(fresh.Exists(std::string("images_dir/") + c.name));
      EXPECT_FALSE(sd::ReadSharedDigest("images_dir", c.name).value);
    } else {
      EXPECT_EQ(fresh.Read(std::string("images_dir/") + c.name), "HELD");
    }
  }
}

// A digest that cannot be recorded fails the push, and its file never gets
// its final name.
TEST_F(VersionBuilderDigestTest, ARecordThatCannotBeWrittenFailsThePush) {
  // Fails each open whose path or name contains the given text and passes all others on, so one
  // kind of record can be broken while the rest of the push works.
  struct FailingRecords : sd::PosixSystemCalls {
    explicit FailingRecords(std::string part) : part(std::move(part)) { sd::SetSystemCalls(this); }
    ~FailingRecords() override { sd::SetSystemCalls(nullptr); }
    bool Hit(const char* path) const { return std::string(path).find(part) != std::string::npos; }
    int Open(const char* path, int flags, mode_t mode) override {
      // The comma expression sets errno first and then returns -1, as a failing open does.
      if (Hit(path)) return errno = EIO, -1;
      return PosixSystemCalls::Open(path, flags, mode);
    }
    int Openat(int dir, const char* name, int flags, mode_t mode) override {
      if (Hit(name)) return errno = EIO, -1;
      return PosixSystemCalls::Openat(dir, name, flags, mode);
    }
    std::string part;
  };
  // The first text hits the record of the shared image, the second that of the VM file abc.yaml.
  for (const char* failing : {".incoming/", ".digest.abc.yaml"}) {
    SCOPED_TRACE(failing);
    TempStore fresh;
    size_cacher::SizeCacher::GetInstance().DeleteFromCache("abc", "");
    // Declared after the store and before the builder: the store is set up and removed with the
    // ordinary calls, and the builder is gone before they return.
    FailingRecords calls(failing);
    VersionBuilder builder;
    ASSERT_FALSE(builder.InitVersion("abc", ""));
    StringBody config("name: abc\n"), image("IMAGE");
    auto vm_part = Part("abc.yaml", config);
    auto image_part = Part("a.img", image);
    // The image goes first and && stops at a failure. In the first round the VM file is never
    // tried; in the second the image is already in place when the VM file fails.
    bool written = builder.WriteImageFile(image_part) && builder.WriteVmFile(vm_part);
    EXPECT_FALSE(written);
    auto finished = builder.Finish();
    ASSERT_TRUE(finished);
    // A storage failure is no digest refusal, so Finish reports the general kind.
    EXPECT_EQ(finished->kind, ErrorKind::kVersionUpload);
    EXPECT_FALSE(fresh.Exists("vm_dir/abc"));
    // An image that got its final name before the failure stays in the store; only the version is
    // discarded.
    EXPECT_EQ(fresh.Exists("images_dir/a.img"), std::string(failing) != ".incoming/");
  }
}

TEST_F(VersionBuilderDigestTest, PushCheckComparesHeldFilesWithTheirRecords) {
  HeldImage(store, "h.img", "HELD");
  store.Write("images_dir/old.img", "OLD");  // an older store: no record
  auto check = [](const std::string& name, const std::string& field) {
    FileHeader header;
    header.Filename = name;
    if (!field.empty()) header.Header = {{"Repr-Digest", field}};
    return CheckVersionCreationRequest("abc", "", {}, {header}, kUploadHeartBeat);
  };
  auto same = check("h.img", Stated("HELD"));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same.value.Images.at("h.img"));
  // The content is "OLD" and the part states "NEW", but without a record there is nothing to
  // compare, so the file counts as held.
  auto unrecorded = check("old.img", Stated("NEW"));
  ASSERT_TRUE(unrecorded.ok());
  EXPECT_TRUE(unrecorded.value.Images.at("old.img"));
  // A missing file is a normal answer of false, not an error, even when a digest is stated for it.
  auto missing = check("new.img", Stated("NEW"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value.Images.at("new.img"));
  auto other = check("h.img", Stated("NEW"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error->kind, ErrorKind::kStoredWithOtherContent);
  EXPECT_EQ(other.error->Text(), "h.img is stored with other content");
  // The field is refused for its form, before the held content can matter.
  auto malformed = check("h.img", "sha-256=:x:");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error->kind, ErrorKind::kBadDigestField);
}

}  // namespace
}  // namespace registry_logic
