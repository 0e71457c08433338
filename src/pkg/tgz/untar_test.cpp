/*
 * Checks UntarFile by building small tar archives, unpacking them into scratch directories and
 * inspecting the resulting tree, the error text and whether the archive is still there. The cases
 * cover ordinary unpacking, names that climb out, links and special files met in the archive or
 * already on disk, sparse entries and damaged archives. Most share a pattern: tarOf writes the
 * members in the given order, UntarFile reads them, and a refusal must leave both the archive and
 * the files outside the destination as they were. Cases that run in a loop use a new scratch
 * directory each time, so that one outcome cannot hide another.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg/tgz/tgz.hpp"
#include "tests/support/tgz_fixtures.hpp"

namespace zelkctl::tgz {
namespace {

using testsupport::exists;
using testsupport::linkTarget;
using testsupport::makeDirectory;
using testsupport::makeSymlink;
using testsupport::makeTar;
using testsupport::permissionsOf;
using testsupport::readFile;
using testsupport::TarMember;
using testsupport::TempDir;
using testsupport::writeFile;

// What a local user may have left below the destination before an unpacking.
enum class Plant { linkToOutsideDir, linkToOutsideFile, file, emptyDir, namedPipe, fullDir };

// A scratch directory with the destination "opt" and, beside it, "outside", which holds one precious file
// that nothing unpacked into the destination may reach.
struct Scratch {
  // Makes "outside" and its precious file, but not the destination: each test creates as much of
  // that as its case needs. The file's name is a parameter so that it can equal the name of an
  // archive member, which makes a write through a planted link change its content.
  explicit Scratch(const std::string& preciousName) : precious(outside + "/" + preciousName) {
    makeDirectory(outside);
    writeFile(precious, "precious");
  }

  // Puts `kind` at `at` (its directory must exist): a link to "outside" or to the precious file, a file, a
  // named pipe, or a directory, empty or not.
  void plant(Plant kind, const std::string& at) const {
    // An ASSERT that fails in here ends only this function, not the test that called it.
    switch (kind) {
      case Plant::linkToOutsideDir:
        makeSymlink(outside, at);
        break;
      case Plant::linkToOutsideFile:
        makeSymlink(precious, at);
        break;
      case Plant::file:
        writeFile(at, "stale");
        break;
      case Plant::emptyDir:
        makeDirectory(at);
        break;
      case Plant::namedPipe:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
      case Plant::fullDir:
        makeDirectory(at);
        writeFile(at + "/zelk.log", "the new agent's log");
        break;
    }
  }

  // The order of these members matters: each path is built from one declared above it, and members
  // are initialised in declaration order, whatever the constructor's list says.
  const TempDir dir;
  const std::string dst = dir / "opt";
  const std::string outside = dir / "outside";
  const std::string precious;
};

// Gives each test its own directory and a fixed umask, so that the permission bits compared below
// do not depend on the environment the tests run in.
class Untar : public ::testing::Test {
 protected:
  // Writes `members` to a fresh tar file in the scratch directory and returns its path.
  std::string tarOf(const std::vector<TarMember>& members) {
    // The counter gives every archive of a test its own name (archive1.tar, archive2.tar), so a
    // second call does not overwrite an archive that is still being checked.
    std::string path = dir_ / ("archive" + std::to_string(++archives_) + ".tar");
    makeTar(path, members);
    return path;
  }

  // 022 removes write permission for group and others. The modes expected after unpacking, such as
  // 0750, 0640 and 0755, contain none of those bits and so come through unchanged.
  testsupport::ScopedUmask umask_{022};
  TempDir dir_;
  int archives_ = 0;
};

TEST_F(Untar, directories_then_a_file_unpack_into_a_missing_destination) {
  const std::string big = testsupport::randomBytes(300 * 1024);  // several buffers' worth
  // A member is a name, the tar type flag, the mode, the content and the link target. The flags
  // used in these tests are '0' for a regular file, '1' a hard link, '2' a symbolic link, '3' a
  // character device, '4' a block device, '5' a directory and '6' a named pipe.
  const std::string src = tarOf({{"zelk/", '5', 0750},
                                 {"zelk/conf/", '5', 0700},
                                 {"zelk/conf/conf.json", '0', 0640, R"({"zelk":{}})"},
                                 {"zelk/zelk", '0', 0755, big}});
  // Neither "missing" nor "opt" exists, so two levels have to be made before the first entry can
  // land.
  const std::string dst = dir_ / "missing/opt";

  ASSERT_TRUE(UntarFile(src, dst, Source::remove)) << "unpack";
  EXPECT_EQ(readFile(dst + "/zelk/conf/conf.json"), R"({"zelk":{}})");
  EXPECT_EQ(readFile(dst + "/zelk/zelk"), big);
  EXPECT_EQ(permissionsOf(dst + "/zelk"), 0750U);
  EXPECT_EQ(permissionsOf(dst + "/zelk/conf"), 0700U);
  EXPECT_EQ(permissionsOf(dst + "/zelk/conf/conf.json"), 0640U);
  EXPECT_EQ(permissionsOf(dst + "/zelk/zelk"), 0755U);
  EXPECT_FALSE(exists(src)) << "the archive is removed after a complete unpack";
}

TEST_F(Untar, a_file_listed_before_its_directory_fails_at_that_file) {
  // The directory entry for zelk/conf comes after the file inside it. A missing destination is
  // created, but the missing parent of an entry is not, so the order within the archive matters.
  const std::string src = tarOf({{"zelk/", '5', 0755}, {"zelk/conf/conf.json", '0', 0644, "{}"}, {"zelk/conf/", '5'}});
  const std::string dst = dir_ / "opt";

  const Status status = UntarFile(src, dst, Source::remove);
  ASSERT_FALSE(status);
  // The whole text is compared: the operation, the full path and the system's reason in lower
  // case.
  EXPECT_EQ(status.error().text(), "open " + dst + "/zelk/conf/conf.json: no such file or directory");
  EXPECT_TRUE(exists(dst + "/zelk")) << "entries before the failure stay";
  EXPECT_FALSE(exists(dst + "/zelk/conf"));
  EXPECT_TRUE(exists(src)) << "the archive stays after a failure";
}

TEST_F(Untar, existing_directories_keep_their_bits_and_existing_files_are_truncated_keeping_theirs) {
  const std::string dst = dir_ / "opt";
  makeDirectory(dst);
  // The modes on disk (0700 and 0600) differ from those in the archive (0755 and 0644), so the
  // checks show which side won.
  makeDirectory(dst + "/zelk", 0700);
  // 5000 bytes are far more than the three that replace them. If the file were overwritten without
  // being truncated, the rest of the old content would show up in the comparison.
  writeFile(dst + "/zelk/conf.json", std::string(5000, 'x'), 0600);
  const std::string src = tarOf({{"zelk/", '5', 0755}, {"zelk/conf.json", '0', 0644, "new"}});

  ASSERT_TRUE(UntarFile(src, dst, Source::keep));
  EXPECT_EQ(permissionsOf(dst + "/zelk"), 0700U);
  EXPECT_EQ(readFile(dst + "/zelk/conf.json"), "new");
  EXPECT_EQ(permissionsOf(dst + "/zelk/conf.json"), 0600U);
  EXPECT_TRUE(exists(src)) << "kept with Source::keep";
}

TEST_F(Untar, absolute_names_land_below_a_destination_other_than_root) {
  const std::string src = tarOf({{"/zelk/", '5', 0755}, {"/zelk/conf.json", '0', 0644, "{}"}});
  ASSERT_TRUE(UntarFile(src, dir_ / "opt", Source::remove));
  EXPECT_EQ(readFile(dir_ / "opt/zelk/conf.json"), "{}");
}

TEST_F(Untar, names_that_climb_out_of_the_destination_are_refused_by_name) {
  // The climbs differ in form: directly, after first going down (zelk/../../escape comes to
  // ../escape), behind a leading slash, and as a directory instead of a file.
  const TarMember cases[] = {
      {"../escape", '0', 0644, "x"},
      {"zelk/../../escape", '0', 0644, "x"},
      {"/../escape", '0', 0644, "x"},
      {"../escape/", '5', 0755},
  };
  for (const TarMember& member : cases) {
    const TempDir scratch;
    // The destination lies one level below the scratch directory, so a successful climb would
    // create scratch/escape, which is the path checked below.
    const std::string dst = scratch / "opt";
    makeDirectory(dst);
    const std::string src = tarOf({{"zelk/", '5', 0755}, member});

    const Status status = UntarFile(src, dst, Source::remove);
    ASSERT_FALSE(status) << member.name;
    // The message must quote the name as the archive spells it, not a normalised form, and must
    // also name the destination.
    EXPECT_NE(status.error().text().find("\"" + member.name + "\""), std::string::npos) << status.error().text();
    EXPECT_NE(status.error().text().find("outside " + dst), std::string::npos) << status.error().text();
    EXPECT_FALSE(exists(scratch / "escape")) << member.name;
    EXPECT_TRUE(exists(src));
  }
}

TEST_F(Untar, link_and_special_entries_are_refused_by_name) {
  struct Case {
    TarMember member;
    bool refusedWhenRestoring;  // also when a backup's links are restored
  };
  // The flag is false for the symbolic link alone, since Links::restore accepts that kind. The
  // hard link points at zelk/file, which the same archive unpacks just before it, so its refusal
  // cannot come from a missing target.
  const Case cases[] = {
      {{"zelk/link", '2', 0777, "", "/etc"}, false},
      {{"zelk/hard", '1', 0644, "", "zelk/file"}, true},
      {{"zelk/pipe", '6', 0644}, true},
      {{"zelk/console", '3', 0600}, true},
      {{"zelk/disk", '4', 0600}, true},
  };
  for (const Links links : {Links::refuse, Links::restore}) {
    for (const Case& c : cases) {
      // A symbolic link would unpack successfully in this mode, so it is left out. That gives five
      // cases with Links::refuse and four with Links::restore.
      if (links == Links::restore && !c.refusedWhenRestoring) continue;
      const TarMember& member = c.member;
      SCOPED_TRACE(member.name + (links == Links::restore ? " restoring links" : ""));
      const TempDir scratch;
      // The refused member comes last, behind two entries that are fine, so the error has to pick
      // out the right one.
      const std::string src = tarOf({{"zelk/", '5', 0755}, {"zelk/file", '0', 0644, "data"}, member});

      const Status status = UntarFile(src, scratch.path(), Source::remove, links);
      ASSERT_FALSE(status);
      EXPECT_NE(status.error().text().find("tar entry \"" + member.name + "\" refused"), std::string::npos)
          << status.error().text();
      EXPECT_FALSE(exists(scratch / member.name));
      EXPECT_TRUE(exists(src));
    }
  }
}

// A backup of a tree as devices leave it: its links come back with their target text exactly, whether it leads
// inside the tree, outside it or nowhere, and nothing is written to where they lead.
TEST_F(Untar, restoring_a_backup_makes_its_links_with_their_target_text_as_it_stands) {
  // This directory lies beside the destination and really exists, so anything written through the
  // restored zelk/log link would appear in it.
  const std::string logs = dir_ / "data/log/zelk";
  ASSERT_EQ(testsupport::runCommand("mkdir -p " + testsupport::shellQuote(logs)), 0);
  writeFile(logs + "/zelk.log", "kept");
  // The target is 206 characters long, more than the 100 bytes a tar header has for a link target,
  // so it checks that long targets are not cut.
  const std::string longTarget = "/data/" + std::string(200, 'l');
  const std::string src = tarOf({{"zelk/", '5', 0755},
                                 {"zelk/conf/", '5', 0750},
                                 {"zelk/conf/conf.json", '0', 0640, "{}"},
                                 {"zelk/conf/current.json", '2', 0777, "", "conf.json"},
                                 {"zelk/log", '2', 0777, "", logs},
                                 {"zelk/dangling", '2', 0777, "", "../firmware/missing.bin"},
                                 {"zelk/settings", '2', 0777, "", "conf"},
                                 {"zelk/long", '2', 0777, "", longTarget}});
  const std::string dst = dir_ / "opt";

  const Status status = UntarFile(src, dst, Source::remove, Links::restore);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(linkTarget(dst + "/zelk/conf/current.json"), "conf.json");
  EXPECT_EQ(linkTarget(dst + "/zelk/log"), logs);
  EXPECT_EQ(linkTarget(dst + "/zelk/dangling"), "../firmware/missing.bin");
  EXPECT_EQ(linkTarget(dst + "/zelk/settings"), "conf");
  EXPECT_EQ(linkTarget(dst + "/zelk/long"), longTarget);
  EXPECT_EQ(readFile(dst + "/zelk/conf/conf.json"), "{}");
  // ls -A lists hidden names too. Its output equals "zelk.log" only if nothing was added to the
  // directory and nothing removed.
  EXPECT_EQ(testsupport::runCommand("[ \"$(ls -A " + testsupport::shellQuote(logs) + ")\" = zelk.log ]"), 0);
  EXPECT_EQ(readFile(logs + "/zelk.log"), "kept");
  EXPECT_FALSE(exists(src));

  // The tree's root itself is never made a link.
  const Status root = UntarFile(tarOf({{".", '2', 0777, "", "/etc"}}), dir_ / "other", Source::remove, Links::restore);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "tar entry \".\" refused: the unpacked tree's root is not made a link");
  // The refusal comes before the destination is created, so not even an empty directory is left.
  EXPECT_FALSE(exists(dir_ / "other"));
}

TEST_F(Untar, a_restored_link_replaces_what_is_at_its_name_without_following_it) {
  struct Case {
    const char* what;
    Plant plant;
    bool replaced;
  };
  // Only a directory with content withstands replacement, because removing it would lose files the
  // archive knows nothing about. The two link cases check that the link itself is replaced and not
  // what it points to.
  const Case cases[] = {
      {"a link to a directory outside", Plant::linkToOutsideDir, true},
      {"a link to a file outside", Plant::linkToOutsideFile, true},
      {"a regular file", Plant::file, true},
      {"an empty directory", Plant::emptyDir, true},
      {"a named pipe", Plant::namedPipe, true},
      {"a directory with content", Plant::fullDir, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The precious file has the same name as the file in the full directory, but the two contents
    // differ, so each check shows which one it has read.
    const Scratch scratch("zelk.log");
    const std::string& dst = scratch.dst;
    const std::string& outside = scratch.outside;
    makeDirectory(dst);
    makeDirectory(dst + "/zelk");
    const std::string at = dst + "/zelk/log";
    scratch.plant(c.plant, at);
    const std::string src = tarOf({{"zelk/", '5', 0755}, {"zelk/log", '2', 0777, "", "/data/log/zelk"}});

    const Status status = UntarFile(src, dst, Source::remove, Links::restore);
    if (c.replaced) {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(linkTarget(at), "/data/log/zelk");
    } else {
      ASSERT_FALSE(status);
      // The message gives the entry's name as the archive has it and then the full path of the
      // obstacle on disk.
      EXPECT_EQ(status.error().text(), "tar entry \"zelk/log\" refused: " + at + " is a directory that is not empty");
      EXPECT_EQ(readFile(at + "/zelk.log"), "the new agent's log");
    }
    // This holds for every case: removing a planted link must leave its target alone, and the new
    // link must not be made inside the linked directory.
    EXPECT_EQ(readFile(outside + "/zelk.log"), "precious");
    EXPECT_EQ(testsupport::runCommand("[ \"$(ls -A " + testsupport::shellQuote(outside) + ")\" = zelk.log ]"), 0);
  }
}

// Links the archive itself made are met on the way like any other: nothing lands below one, and no entry
// of another kind takes its place.
TEST_F(Untar, nothing_is_written_through_a_link_a_restored_backup_made) {
  // The first three members lie below the link and are a file, a directory and another link. The
  // last two use the link's own name, as a file and as a directory.
  const TarMember after[] = {
      {"zelk/log/zelk.log", '0', 0644, "written through"},
      {"zelk/log/old/", '5', 0755},
      {"zelk/log/inner", '2', 0777, "", "/etc"},
      {"zelk/log", '0', 0644, "in place of the link"},
      {"zelk/log/", '5', 0755},
  };
  for (const TarMember& member : after) {
    SCOPED_TRACE(member.name);
    const TempDir scratch;
    const std::string dst = scratch / "opt";
    // Nothing is planted in the destination here. The link to this empty directory comes from the
    // archive's own second entry, so the entry after it meets a link made in the same run.
    const std::string outside = scratch / "outside";
    makeDirectory(outside);
    const std::string src = tarOf({{"zelk/", '5', 0755}, {"zelk/log", '2', 0777, "", outside}, member});

    const Status status = UntarFile(src, dst, Source::remove, Links::restore);
    ASSERT_FALSE(status);
    // The path in the message is that of the link, not of the entry: for zelk/log/zelk.log it
    // still ends in /zelk/log.
    EXPECT_EQ(status.error().text(),
              "tar entry \"" + member.name + "\" refused: " + dst + "/zelk/log is a symbolic link");
    EXPECT_EQ(linkTarget(dst + "/zelk/log"), outside);
    // The directory started empty, so any output from ls -A means that something was written
    // through the link.
    EXPECT_EQ(testsupport::runCommand("[ -z \"$(ls -A " + testsupport::shellQuote(outside) + ")\" ]"), 0);
    EXPECT_TRUE(exists(src));
  }
}

// A sparse entry unpacks its holes as zeros: a few KB of archive could declare a terabyte and fill the
// disk. Each of GNU tar's sparse spellings is refused before anything of the entry is written.
TEST_F(Untar, sparse_entries_are_refused_whatever_their_spelling) {
  // One input file serves all four formats. 1 GiB is 1073741824 bytes, so seeking to 1073741823
  // writes the last one, and conv=notrunc keeps dd from cutting the file at that point.
  const std::string q = testsupport::shellQuote(dir_.path());
  // 1 GiB, all hole but the last byte.
  ASSERT_EQ(testsupport::runCommand("cd " + q +
                                    " && mkdir in && truncate -s 1G in/big && printf x | "
                                    "dd of=in/big bs=1 seek=1073741823 conv=notrunc status=none"),
            0);
  // The formats mark a sparse entry in different ways, some in the tar header and some in pax
  // records, so a check for one of them would miss others.
  for (const char* format : {"--format=gnu", "--format=pax --sparse-version=0.0", "--format=pax --sparse-version=0.1",
                             "--format=pax --sparse-version=1.0"}) {
    SCOPED_TRACE(format);
    const TempDir scratch;
    const std::string src = scratch / "sparse.tar";
    // Without --sparse, tar would store the whole gigabyte as ordinary content. A blocking factor
    // of 1 keeps it from padding the archive to its usual larger record size.
    ASSERT_EQ(
        testsupport::runCommand(std::string("tar ") + format + " --sparse -b 1 -cf " + testsupport::shellQuote(src) +
                                " -C " + testsupport::shellQuote(dir_ / "in") + " big"),
        0);
    const std::string dst = scratch / "opt";
    makeDirectory(dst);
    const Status status = UntarFile(src, dst, Source::remove);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "tar entry \"big\" refused: sparse files are not unpacked");
    EXPECT_FALSE(exists(dst + "/big"));
    EXPECT_TRUE(exists(src));
  }
}

TEST_F(Untar, nothing_is_written_through_a_symbolic_link_or_into_a_special_file_below_the_destination) {
  struct Case {
    const char* what;
    const char* at;  // below dst
    Plant plant;
    std::vector<TarMember> members;
  };
  // Each case plants one obstacle at `at`, and its members then try to use that path as a
  // directory, pass through it or write to it.
  const std::vector<Case> cases = {
      {"a linked directory named by a directory entry",
       "zelk/conf",
       Plant::linkToOutsideDir,
       {{"zelk/", '5', 0755}, {"zelk/conf/", '5', 0755}, {"zelk/conf/conf.json", '0', 0644, "{}"}}},
      {"a linked directory on the way to a file",
       "zelk/conf",
       Plant::linkToOutsideDir,
       {{"zelk/conf/conf.json", '0', 0644, "{}"}}},
      {"a linked directory on the way to a new directory",
       "zelk",
       Plant::linkToOutsideDir,
       {{"zelk/conf/", '5', 0755}}},
      {"a link in place of the file",
       "zelk/conf/conf.json",
       Plant::linkToOutsideFile,
       {{"zelk/", '5', 0755}, {"zelk/conf/", '5', 0755}, {"zelk/conf/conf.json", '0', 0644, "{}"}}},
      {"a named pipe in place of the file",
       "zelk/conf/conf.json",
       Plant::namedPipe,
       {{"zelk/", '5', 0755}, {"zelk/conf/", '5', 0755}, {"zelk/conf/conf.json", '0', 0644, "{}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The precious file is named conf.json like the member most cases unpack, so writing through a
    // planted directory link would overwrite it and fail the check below.
    const Scratch scratch("conf.json");
    const std::string& dst = scratch.dst;
    const std::string& outside = scratch.outside;
    const std::string planted = dst + "/" + c.at;
    // Makes only the directories above the planted path. For "zelk/conf/conf.json" that is
    // dst/zelk/conf, and for "zelk" it is the destination itself, because the text is cut at the
    // last slash.
    ASSERT_EQ(testsupport::runCommand("mkdir -p " + testsupport::shellQuote(planted.substr(0, planted.rfind('/')))), 0);
    scratch.plant(c.plant, planted);
    const std::string src = tarOf(c.members);

    // Restoring a backup's links does not loosen this.
    for (const Links links : {Links::refuse, Links::restore}) {
      // Both modes run on the same archive and the same planted tree, so the second run relies on
      // the first having refused without removing either.
      const Status status = UntarFile(src, dst, Source::remove, links);
      ASSERT_FALSE(status);
      // A pipe gets its own message. Opening it for writing in the ordinary way would wait for a
      // reader, and the test would hang instead of failing.
      EXPECT_NE(
          status.error().text().find(c.plant == Plant::namedPipe ? "is not a regular file" : "is a symbolic link"),
          std::string::npos)
          << status.error().text();
      EXPECT_EQ(readFile(outside + "/conf.json"), "precious");
      EXPECT_FALSE(exists(outside + "/conf")) << "no directory made through the link";
      EXPECT_TRUE(exists(src));
    }
  }
}

TEST_F(Untar, a_destination_that_is_itself_a_symbolic_link_is_followed) {
  makeDirectory(dir_ / "data");
  // Only the destination path itself may be a link. The tests above refuse links below it.
  ASSERT_EQ(::symlink((dir_ / "data").c_str(), (dir_ / "opt").c_str()), 0);
  const std::string src = tarOf({{"zelk/", '5', 0755}, {"zelk/conf.json", '0', 0644, "{}"}});

  ASSERT_TRUE(UntarFile(src, dir_ / "opt", Source::remove));
  // Read through "data", not through "opt", to show that the files landed in the link's target and
  // that the link was not replaced by a directory.
  EXPECT_EQ(readFile(dir_ / "data/zelk/conf.json"), "{}");
}

// A backup of /opt/zelk restored into "/" where /opt is a link (to /data/opt, say): the directories
// leading to the archived tree are followed, links inside the tree are not.
TEST_F(Untar, absolute_names_unpack_into_root_through_a_linked_parent_but_not_through_links_inside_the_tree) {
  makeDirectory(dir_ / "data");
  ASSERT_EQ(::symlink((dir_ / "data").c_str(), (dir_ / "opt").c_str()), 0);
  // The members carry this full path as their name, so unpacking into "/" still ends up in the
  // scratch directory. The link "opt" lies above the first entry and is not itself a member.
  const std::string tree = dir_ / "opt/zelk";
  const std::vector<TarMember> members = {
      {tree, '5', 0755}, {tree + "/conf", '5', 0750}, {tree + "/conf/conf.json", '0', 0640, "{}"}};

  // Source::remove deletes the archive on success, which is why the second attempt below builds it
  // again.
  ASSERT_TRUE(UntarFile(tarOf(members), "/", Source::remove));
  EXPECT_EQ(readFile(dir_ / "data/zelk/conf/conf.json"), "{}");
  EXPECT_EQ(permissionsOf(dir_ / "data/zelk/conf"), 0750U);

  // Now the link is moved inside the tree: zelk/conf is a member of the archive, and this time it
  // is the link.
  ASSERT_EQ(testsupport::runCommand("rm -r " + testsupport::shellQuote(dir_ / "data/zelk/conf")), 0);
  makeDirectory(dir_ / "elsewhere");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "data/zelk/conf").c_str()), 0);
  const Status status = UntarFile(tarOf(members), "/", Source::remove);
  ASSERT_FALSE(status);
  // The path in the message goes through "opt", as the archive spells it, not through the resolved
  // "data".
  EXPECT_NE(status.error().text().find(tree + "/conf is a symbolic link"), std::string::npos) << status.error().text();
  EXPECT_FALSE(exists(dir_ / "elsewhere/conf.json"));
}

TEST_F(Untar, missing_or_damaged_archives_fail_and_stay) {
  EXPECT_EQ(UntarFile(dir_ / "none.tar", dir_ / "opt", Source::remove).error().text(),
            "open " + (dir_ / "none.tar") + ": no such file or directory");

  const std::string notTar = dir_ / "not.tar";
  // These 26 bytes do not fill even one 512-byte tar block.
  writeFile(notTar, "this is not a tar archive\n");
  const std::string truncated = tarOf({{"zelk/", '5', 0755}, {"zelk/zelk", '0', 0755, std::string(20000, 'z')}});
  // Four blocks are 2048 bytes: one header for zelk/, one for zelk/zelk and 1024 of the file's
  // 20000 bytes.
  ASSERT_EQ(::truncate(truncated.c_str(), 512 * 4), 0);  // cut inside the file's content
  for (const std::string& src : {notTar, truncated}) {
    const Status status = UntarFile(src, dir_ / "opt", Source::remove);
    ASSERT_FALSE(status) << src;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(status.error().text().rfind("read tar archive " + src + ": ", 0), 0U) << status.error().text();
    EXPECT_TRUE(exists(src));
  }
}

// libarchive takes a tar cut off between two entries for a whole one: a backup that lost its last entries
// must not be put back as if it were complete.
TEST_F(Untar, an_archive_cut_off_between_two_entries_fails_before_anything_is_unpacked) {
  const std::string src =
      tarOf({{"zelk/", '5', 0755}, {"zelk/a", '0', 0644, "first"}, {"zelk/b", '0', 0644, "second"}});
  // Three blocks are 1536 bytes: the header of zelk/, the header of zelk/a and one block holding
  // "first" with its padding. What is left ends exactly on an entry boundary.
  ASSERT_EQ(::truncate(src.c_str(), 512 * 3), 0);  // after zelk/a's header and content
  const Status status = UntarFile(src, dir_ / "opt", Source::remove);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "read tar archive " + src + ": truncated: the end-of-archive marker is missing");
  // Elsewhere, entries before a failure stay on disk. Here even the two complete ones must not
  // appear, so the end marker has to be checked before the first write.
  EXPECT_FALSE(exists(dir_ / "opt"));
  EXPECT_TRUE(exists(src));
}

TEST_F(Untar, an_empty_file_is_an_empty_archive) {
  const std::string src = dir_ / "empty.tar";
  // A file of no bytes has no end-of-archive marker either, yet it counts as success: no
  // destination is made and the archive is removed.
  writeFile(src, "");
  ASSERT_TRUE(UntarFile(src, dir_ / "opt", Source::remove));
  EXPECT_FALSE(exists(dir_ / "opt"));
  EXPECT_FALSE(exists(src));
}

}  // namespace
}  // namespace zelkctl::tgz
