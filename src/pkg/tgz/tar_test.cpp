#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/tgz/tar_header.hpp"
#include "pkg/tgz/tgz.hpp"
#include "tests/support/tgz_fixtures.hpp"

namespace zelkctl::tgz {
namespace {

using testsupport::exists;
using testsupport::linkTarget;
using testsupport::makeDirectory;
using testsupport::makeSocket;
using testsupport::makeSymlink;
using testsupport::permissionsOf;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::shellQuote;
using testsupport::TempDir;
using testsupport::writeFile;

const std::string kLongDir = "nested-directory-whose-name-is-long-enough-that-the-full-path-needs-pax";

// Standard output of `command`.
std::string outputOf(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

// Every entry of a tar file as read by python3's tarfile: "name|type|mode|size|mtime|uid/gid", and for a
// symbolic link "|" and its target, one a line, the name as stored in the archive (a PAX path, else the
// ustar prefix and name; a trailing "/" shows).
std::string listing(const std::string& tar) {
  const char* script = R"(
import sys, tarfile
sys.stdout.reconfigure(errors="surrogateescape")
raw = open(sys.argv[1], "rb")
with tarfile.open(sys.argv[1]) as archive:
    for m in archive:
        name = m.pax_headers.get("path")
        if name is None:
            raw.seek(m.offset_data - 512)  # the ustar header itself
            header = raw.read(512)
            name = header[:100].split(b"\0")[0].decode(errors="surrogateescape")
            prefix = header[345:500].split(b"\0")[0].decode(errors="surrogateescape")
            if prefix:
                name = prefix + "/" + name
        link = f"|{m.linkname}" if m.issym() else ""
        print(f"{name}|{m.type.decode()}|{m.mode:o}|{m.size}|{int(m.mtime)}|{m.uid}/{m.gid}{link}")
)";
  const TempDir scratch;
  writeFile(scratch / "list.py", script);
  return outputOf("/usr/bin/python3 " + shellQuote(scratch / "list.py") + " " + shellQuote(tar));
}

// Builds a small agent tree at `root` with fixed times.
void buildTree(const std::string& root) {
  makeDirectory(root, 0755);
  writeFile(root + "/B", "upper", 0644);
  writeFile(root + "/a file", "spaced", 0600);
  makeDirectory(root + "/conf", 0750);
  writeFile(root + "/conf/conf.json", R"({"mqtt":{}})", 0640);
  makeDirectory(root + "/conf.d", 0755);
  writeFile(root + "/conf.d/x", "", 0644);
  makeDirectory(root + "/log", 0700);
  makeDirectory(root + "/" + kLongDir, 0755);
  writeFile(root + "/" + kLongDir + "/settings-file-with-a-long-name.json", "{}", 0644);
  writeFile(root + "/zelk", testsupport::randomBytes(100 * 1024 + 7), 0755);
  ASSERT_EQ(::chown((root + "/conf/conf.json").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chown((root + "/B").c_str(), 3000000, 3000001), 0);  // beyond the ustar id fields
  ASSERT_EQ(runCommand("find " + shellQuote(root) + " -exec touch -h -d @1700000000 {} +"), 0);
}

// Every path below `root` with its kind, permission bits and content, or a link's target.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      out[path] = "link " + linkTarget(path);
      continue;
    }
    if (!entry.is_directory() && !entry.is_regular_file()) {
      out[path] = "special";  // a socket or a named pipe, whose content cannot be read
      continue;
    }
    const std::string bits = std::to_string(permissionsOf(path));
    out[path] = entry.is_directory() ? "dir " + bits : "file " + bits + " " + readFile(path);
  }
  return out;
}

// The names in `dir`.
std::string namesIn(const std::string& dir) { return outputOf("ls -A " + shellQuote(dir)); }

TEST(TarFile, entries_carry_full_paths_in_depth_first_byte_order_with_their_file_information) {
  const TempDir dir;
  const std::string root = dir / "zelk";
  buildTree(root);

  ASSERT_TRUE(TarFile(root + "/", dir / "backup.tar"));
  const std::string t = "|1700000000|";
  const std::vector<std::string> entries = {
      root + "|5|755|0" + t + "0/0",
      root + "/B|0|644|5" + t + "3000000/3000001",
      root + "/a file|0|600|6" + t + "0/0",
      root + "/conf|5|750|0" + t + "0/0",
      root + "/conf/conf.json|0|640|11" + t + "1234/5678",
      root + "/conf.d|5|755|0" + t + "0/0",
      root + "/conf.d/x|0|644|0" + t + "0/0",
      root + "/log|5|700|0" + t + "0/0",
      root + "/" + kLongDir + "|5|755|0" + t + "0/0",
      root + "/" + kLongDir + "/settings-file-with-a-long-name.json|0|644|2" + t + "0/0",
      root + "/zelk|0|755|102407" + t + "0/0",
  };
  std::string expected;
  for (const std::string& entry : entries) expected += entry + "\n";
  EXPECT_EQ(listing(dir / "backup.tar"), expected);
  EXPECT_EQ(permissionsOf(dir / "backup.tar"), 0644U);
  EXPECT_EQ(runCommand("tar -tf " + shellQuote(dir / "backup.tar") + " >/dev/null 2>&1"), 0) << "GNU tar reads it";
  EXPECT_EQ(namesIn(dir.path()), "backup.tar\nzelk\n") << "no temporary file left";
}

TEST(TarFile, an_archive_unpacked_into_root_reproduces_the_tree) {
  const testsupport::ScopedUmask noMask(0);
  const TempDir dir;
  const std::string root = dir / "opt/zelk";
  makeDirectory(dir / "opt");
  buildTree(root);
  writeFile(root + "/log/zelk.log", testsupport::randomBytes(1024 * 1024), 0664);
  const auto before = snapshot(root);
  const std::string backup = dir / "zelk_backup.tar";

  ASSERT_TRUE(TarFile(root, backup));
  ASSERT_EQ(runCommand("rm -r " + shellQuote(root)), 0);
  const Status restored = UntarFile(backup, "/", Source::remove);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(permissionsOf(root), 0755U);
  EXPECT_FALSE(exists(backup));
}

TEST(TarFile, a_tree_that_cannot_be_archived_leaves_the_destination_untouched) {
  struct Case {
    const char* what;
    // Spoils the tree built at `root` and returns the path to archive.
    std::function<std::string(const std::string& root)> spoil;
    const char* error;  // after "cannot archive " and the archived path
  };
  const Case cases[] = {
      {"a device",
       [](const std::string& root) {
         EXPECT_EQ(::mknod((root + "/log/console").c_str(), S_IFCHR | 0600, ::makedev(5, 1)), 0);
         return root;
       },
       "/log/console: it is a device; only directories, regular files and symbolic links are archived"},
      {"a root that is a symbolic link",
       [](const std::string& root) {
         makeSymlink(root, root + "-link");
         return root + "-link";
       },
       ": it is a symbolic link; the root of an archived tree is a directory or a regular file"},
      {"a root that is a socket",
       [](const std::string& root) {
         makeSocket(root + ".sock");
         return root + ".sock";
       },
       ": it is a socket; the root of an archived tree is a directory or a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const std::string root = dir / "zelk";
    buildTree(root);
    const std::string archived = c.spoil(root);
    const std::string dst = dir / "backup.tar";
    writeFile(dst, "previous backup", 0600);
    const std::string names = namesIn(dir.path());

    bool told = false;
    const Status status = TarFile(archived, dst, 0644, [&told](const std::string&, Transient) { told = true; });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "cannot archive " + archived + c.error);
    EXPECT_FALSE(told);
    EXPECT_EQ(readFile(dst), "previous backup");
    EXPECT_EQ(permissionsOf(dst), 0600U);
    EXPECT_EQ(namesIn(dir.path()), names) << "no temporary file left";
  }
}

// A tree as devices leave it: the log directory moved to other storage through a link, links inside the tree,
// a dangling one, a socket and a named pipe the agent left behind.
struct DeviceTree {
  explicit DeviceTree(const std::string& dir) : root(dir + "/opt/zelk"), logs(dir + "/data/log/zelk") {
    makeDirectory(dir + "/opt");
    buildTree(root);
    check(runCommand("mkdir -p " + shellQuote(logs)) == 0, "mkdir " + logs);
    writeFile(logs + "/zelk.log", "the agent's log, kept on the data partition", 0644);
    check(::rmdir((root + "/log").c_str()) == 0, "rmdir log");
    makeSymlink(logs, root + "/log");                                   // absolute, to a directory outside
    makeSymlink("conf.json", root + "/conf/current.json");              // relative, to a file beside it
    makeSymlink("../conf", root + "/conf.d/conf");                      // relative, to a directory inside
    makeSymlink("../firmware/missing.bin", root + "/conf.d/dangling");  // leads nowhere
    makeSymlink(longTarget, root + "/conf.d/long");                     // beyond the ustar link field
    makeSymlink(std::string(100, 't'), root + "/conf.d/exact");         // fills the ustar link field
    makeSymlink(rawTarget, root + "/conf.d/raw");                       // beyond it, and not UTF-8 text
    makeDirectory(root + "/run", 0755);
    makeSocket(root + "/run/zelk.sock");
    check(::mkfifo((root + "/run/control").c_str(), 0600) == 0, "mkfifo");
    check(runCommand("find " + shellQuote(root) + " -exec touch -h -d @1700000000 {} +") == 0, "touch");
  }

  static void check(bool done, const std::string& what) {
    if (!done) throw std::runtime_error("cannot build the device tree: " + what);
  }

  const std::string root;
  const std::string logs;
  const std::string longTarget = "/data/" + std::string(150, 'l') + "/target";
  const std::string rawTarget = "/data/caf\xC3\xA9-" + std::string(100, 'r') + "-\xFF\xFE";
};

TEST(TarFile, links_are_archived_as_links_and_sockets_and_named_pipes_are_left_out) {
  const TempDir dir;
  const DeviceTree tree(dir.path());
  const std::string root = tree.root;

  std::vector<std::string> leftOut;
  ASSERT_TRUE(TarFile(root, dir / "backup.tar", 0600, [&](const std::string& path, Transient kind) {
    leftOut.push_back(path + (kind == Transient::socket ? " socket" : " named pipe"));
  }));
  EXPECT_EQ(leftOut, (std::vector<std::string>{root + "/run/control named pipe", root + "/run/zelk.sock socket"}));

  const std::string t = "|1700000000|";
  const std::vector<std::string> entries = {
      root + "|5|755|0" + t + "0/0",
      root + "/B|0|644|5" + t + "3000000/3000001",
      root + "/a file|0|600|6" + t + "0/0",
      root + "/conf|5|750|0" + t + "0/0",
      root + "/conf/conf.json|0|640|11" + t + "1234/5678",
      root + "/conf/current.json|2|777|0" + t + "0/0|conf.json",
      root + "/conf.d|5|755|0" + t + "0/0",
      root + "/conf.d/conf|2|777|0" + t + "0/0|../conf",
      root + "/conf.d/dangling|2|777|0" + t + "0/0|../firmware/missing.bin",
      root + "/conf.d/exact|2|777|0" + t + "0/0|" + std::string(100, 't'),
      root + "/conf.d/long|2|777|0" + t + "0/0|" + tree.longTarget,
      root + "/conf.d/raw|2|777|0" + t + "0/0|" + tree.rawTarget,
      root + "/conf.d/x|0|644|0" + t + "0/0",
      root + "/log|2|777|0" + t + "0/0|" + tree.logs,
      root + "/" + kLongDir + "|5|755|0" + t + "0/0",
      root + "/" + kLongDir + "/settings-file-with-a-long-name.json|0|644|2" + t + "0/0",
      root + "/run|5|755|0" + t + "0/0",
      root + "/zelk|0|755|102407" + t + "0/0",
  };
  std::string expected;
  for (const std::string& entry : entries) expected += entry + "\n";
  EXPECT_EQ(listing(dir / "backup.tar"), expected);
  const std::string bytes = readFile(dir / "backup.tar");
  EXPECT_NE(bytes.find(" linkpath=" + tree.longTarget + "\n"), std::string::npos)
      << "a PAX record holds the long target";
  EXPECT_EQ(bytes.find("linkpath=" + std::string(100, 't')), std::string::npos) << "100 bytes fit the ustar field";

  // GNU tar unpacks the same links (below a directory of its own: it drops the leading "/").
  const std::string gnu = dir / "gnu";
  makeDirectory(gnu);
  ASSERT_EQ(runCommand("tar -xpf " + shellQuote(dir / "backup.tar") + " -C " + shellQuote(gnu) + " 2>/dev/null"), 0);
  for (const char* link :
       {"/log", "/conf/current.json", "/conf.d/conf", "/conf.d/dangling", "/conf.d/exact", "/conf.d/long"}) {
    EXPECT_EQ(linkTarget(gnu + root + link), linkTarget(root + link)) << link;
  }
  EXPECT_FALSE(exists(gnu + root + "/run/zelk.sock"));
  EXPECT_FALSE(exists(gnu + tree.logs)) << "the linked directory is not descended into";
}

TEST(TarFile, links_come_back_as_they_were_when_the_backup_is_restored_into_root) {
  const testsupport::ScopedUmask noMask(0);
  const TempDir dir;
  const DeviceTree tree(dir.path());
  auto before = snapshot(tree.root);
  before.erase(tree.root + "/run/zelk.sock");
  before.erase(tree.root + "/run/control");
  const auto logsBefore = snapshot(dir / "data");
  const std::string backup = dir / "zelk_backup.tar";

  ASSERT_TRUE(TarFile(tree.root, backup, 0600));
  ASSERT_EQ(runCommand("rm -r " + shellQuote(tree.root)), 0);

  // Unpacking for an installation refuses the first link; a restore makes them all.
  const Status refused = UntarFile(backup, "/", Source::keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "tar entry \"" + tree.root + "/conf/current.json\" refused: symbolic links are not unpacked");
  ASSERT_EQ(runCommand("rm -r " + shellQuote(tree.root)), 0);

  const Status restored = UntarFile(backup, "/", Source::remove, Links::restore);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(snapshot(tree.root), before);
  EXPECT_EQ(linkTarget(tree.root + "/conf.d/long"), tree.longTarget);
  EXPECT_EQ(linkTarget(tree.root + "/conf.d/raw"), tree.rawTarget);
  EXPECT_EQ(snapshot(dir / "data"), logsBefore) << "the linked directory is left as it was";
  EXPECT_FALSE(exists(backup));
}

// A file-size limit makes the kernel refuse a write part way, for root as for anyone: at the first block,
// in the middle of a file's content and at the end of the archive.
TEST(TarFile, a_write_that_fails_leaves_the_destination_untouched) {
  const TempDir dir;
  const std::string root = dir / "zelk";
  buildTree(root);
  const std::string dst = dir / "backup.tar";
  for (const std::size_t limit : {std::size_t{512}, std::size_t{70 * 1024}, std::size_t{105 * 1024}}) {
    SCOPED_TRACE(limit);
    writeFile(dst, "previous backup", 0600);
    const Status status = [&] {
      const testsupport::ScopedFileSizeLimit limited(limit);
      return TarFile(root, dst, 0600);
    }();
    ASSERT_FALSE(status);
    const std::string text = status.error().text();
    EXPECT_TRUE(text.starts_with("write " + (dir / ".backup.tar.tmp-")) && text.ends_with(": file too large")) << text;
    EXPECT_EQ(readFile(dst), "previous backup");
    EXPECT_EQ(namesIn(dir.path()), "backup.tar\nzelk\n") << "no temporary file left";
  }
}

TEST(TarFile, a_missing_tree_or_destination_directory_fails_without_an_archive) {
  const TempDir dir;
  EXPECT_EQ(TarFile(dir / "zelk", dir / "backup.tar").error().text(),
            "lstat " + (dir / "zelk") + ": no such file or directory");
  EXPECT_EQ(namesIn(dir.path()), "");

  buildTree(dir / "zelk");
  EXPECT_EQ(TarFile(dir / "zelk", dir / "missing/backup.tar").error().text(),
            "open " + (dir / "missing/backup.tar") + ": no such file or directory");
}

TEST(TarHeader, values_beyond_the_ustar_fields_go_to_pax_records) {
  TarHeader header;
  header.name = "/opt/zelk/" + std::string(120, 'n');
  header.size = std::uint64_t{1} << 34U;
  header.uid = 1U << 22U;
  header.mtime = -1;
  const std::string blocks = encodeTarHeader(header);

  ASSERT_EQ(blocks.size(), 3 * kTarBlockSize);
  EXPECT_EQ(blocks[156], 'x');
  const std::string records = blocks.substr(kTarBlockSize, kTarBlockSize);
  EXPECT_NE(records.find("140 path=/opt/zelk/" + std::string(120, 'n') + "\n"), std::string::npos) << records;
  EXPECT_NE(records.find("15 uid=4194304\n"), std::string::npos);
  EXPECT_NE(records.find("20 size=17179869184\n"), std::string::npos);
  EXPECT_NE(records.find("12 mtime=-1\n"), std::string::npos);
  EXPECT_EQ(blocks[2 * kTarBlockSize + 156], '0');
  EXPECT_EQ(blocks.substr(2 * kTarBlockSize + 257, 8), std::string("ustar\0"
                                                                   "00",
                                                                   8));
}

// The latest time a file of the round trip carries: beyond the ustar field (a pax record) where time_t has 64
// bits, the last second time_t holds on a 32-bit time_t system such as Debian 12's armhf.
constexpr std::int64_t kLateTime = sizeof(std::time_t) >= 8 ? 8589934593 : std::numeric_limits<std::int32_t>::max();

// Names longer than the ustar name field, names that are not ASCII text, values beyond the ustar fields
// and file sizes around the block size: Debian's python3 and GNU tar read them as written, and the
// archive unpacks into "/" byte for byte.
TEST(TarFile, long_names_odd_values_and_block_boundaries_survive_the_round_trip) {
  const testsupport::ScopedUmask noMask(0);
  const TempDir dir;
  const std::string root = dir / "opt/zelk";
  makeDirectory(dir / "opt");
  makeDirectory(root, 0755);
  const std::string segment(60, 's');
  const std::string deep = root + "/" + segment + "/" + segment + "/" + segment + "/" + segment;
  ASSERT_EQ(runCommand("mkdir -p " + shellQuote(deep) + " && chmod -R 755 " + shellQuote(root)), 0);
  ASSERT_GT(deep.size(), 255U) << "longer than the ustar prefix and name together";
  struct File {
    std::string path;
    std::size_t size;
  };
  const std::vector<File> files = {
      {root + "/" + kLongDir + "/settings-file-with-a-long-name.json", 2},  // split into prefix and name
      {root + "/" + std::string(120, 'f'), 1},                              // a last element beyond 100
      {deep + "/conf.json", 3},                                             // beyond 255 in all
      {root + "/caf\xC3\xA9.json", 4},                                      // UTF-8
      {root + "/raw\xFF\xFE", 5},                                           // not text in any charset
      {root + "/empty", 0},
      {root + "/size-1", 1},
      {root + "/size-511", 511},
      {root + "/size-512", 512},
      {root + "/size-513", 513},
      {root + "/size-10240", 10240},
      {root + "/size-65535", 65535},
      {root + "/size-65536", 65536},
      {root + "/size-65537", 65537},
      {root + "/size-196609", 3 * 65536 + 1},
  };
  makeDirectory(root + "/" + kLongDir, 0755);
  for (const File& f : files) writeFile(f.path, testsupport::randomBytes(f.size), 0640);
  ASSERT_EQ(::chown((root + "/size-1").c_str(), 3000000, 3000001), 0);
  ASSERT_EQ(runCommand("touch -d @1700000000 " + shellQuote(root + "/size-512") + " && touch -d @-1 " +
                       shellQuote(root + "/size-511") + " && touch -d @" + std::to_string(kLateTime) + " " +
                       shellQuote(root + "/size-513")),
            0);
  const auto before = snapshot(root);
  const std::string backup = dir / "zelk_backup.tar";

  ASSERT_TRUE(TarFile(root, backup, 0600));
  EXPECT_EQ(permissionsOf(backup), 0600U);
  const std::string listed = listing(backup);
  for (const std::string& line : {
           root + "/" + kLongDir + "/settings-file-with-a-long-name.json|0|640|2|",
           root + "/" + std::string(120, 'f') + "|0|640|1|",
           deep + "|5|755|0|",
           deep + "/conf.json|0|640|3|",
           root + "/caf\xC3\xA9.json|0|640|4|",
           root + "/size-1|0|640|1|",
           root + "/size-511|0|640|511|-1|",
           root + "/size-512|0|640|512|1700000000|0/0",
           root + "/size-513|0|640|513|" + std::to_string(kLateTime) + "|",
           root + "/size-196609|0|640|196609|",
       }) {
    EXPECT_NE(listed.find("\n" + line), std::string::npos) << line << "\n" << listed;
  }
  EXPECT_NE(listed.find("/size-1|0|640|1|"), std::string::npos);
  EXPECT_NE(listed.find("|3000000/3000001\n"), std::string::npos) << listed;

  // GNU tar unpacks the same tree (below a directory of its own: it drops the leading "/").
  const std::string gnu = dir / "gnu";
  makeDirectory(gnu);
  ASSERT_EQ(runCommand("tar -xpf " + shellQuote(backup) + " -C " + shellQuote(gnu) + " 2>/dev/null"), 0);
  EXPECT_EQ(runCommand("diff -r " + shellQuote(root) + " " + shellQuote(gnu + root)), 0);

  ASSERT_EQ(runCommand("rm -r " + shellQuote(root)), 0);
  const Status restored = UntarFile(backup, "/", Source::remove);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(snapshot(root), before);
  EXPECT_FALSE(exists(backup));
}

// Where time_t has 32 bits, a file dated after January 2038 cannot be read at all: the backup names it and
// leaves no archive behind, rather than store a wrong time.
TEST(TarFile, a_time_beyond_what_time_t_holds_fails_by_name) {
  if (sizeof(std::time_t) >= 8) GTEST_SKIP() << "every time a file can carry fits this system's time_t";
  const TempDir dir;
  const std::string root = dir / "zelk";
  buildTree(root);
  ASSERT_EQ(runCommand("touch -d @8589934593 " + shellQuote(root + "/conf")), 0);
  const std::string dst = dir / "backup.tar";

  const Status status = TarFile(root, dst);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "lstat " + root + "/conf: value too large for defined data type");
  EXPECT_EQ(namesIn(dir.path()), "zelk\n") << "no archive and no temporary file left";
}

}  // namespace
}  // namespace zelkctl::tgz
