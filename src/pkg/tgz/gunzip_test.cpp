/*
 * Runs GunzipFile on real files in temporary directories and checks the returned path, the output
 * bytes, the error text and what is left on disk. Sources come from makeGzip, or in one test from
 * the gzip tool, and the damage cases edit the finished bytes before the call. The failing calls
 * pass Source::remove, so a source that still exists shows that it is deleted only after success.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <functional>
#include <optional>

#include "pkg/tgz/tgz.hpp"
#include "tests/support/tgz_fixtures.hpp"

namespace zelkctl::tgz {
namespace {

using testsupport::exists;
using testsupport::GzipMember;
using testsupport::makeDirectory;
using testsupport::makeGzip;
using testsupport::permissionsOf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Holds 154,890 bytes: 4000 lines of 35 fixed characters each, plus 14,890 digits. That is more
// than twice the 64 KiB output buffer of GunzipFile, so even one member takes several rounds of
// read and write.
const std::string kText = [] {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the agent's configuration\n";
  return text;
}();

class Gunzip : public ::testing::Test {
 protected:
  // Fixes the process's umask so that the expected mode does not depend on the shell that starts
  // the tests. As the first member it is set before dir_ is made and undone after dir_ is gone.
  testsupport::ScopedUmask umask_{022};
  TempDir dir_;
};

TEST_F(Gunzip, the_output_is_named_by_the_header_or_else_by_the_source) {
  struct Case {
    const char* source;
    std::optional<std::string> storedName;
    const char* output;
    bool allHeaderFields = false;
  };
  // The stored name is cut to its last element first and judged after that: "dir/." becomes "."
  // and "/" becomes "", both refused, so "data.tar.gz" loses its ".gz" instead. Only one ".gz"
  // goes, which leaves "archive.gz". The bytes of "\xC3\xA9" are above 0x7f and do not count as
  // control characters. The two long names mark the limit: 4090 + 11 = 4101 bytes is too long,
  // 4085 + 11 = 4096 just fits.
  const Case cases[] = {
      {"bundle.bin", "assets.tar", "assets.tar"},
      {"bundle.bin", "build/out/assets.tar", "assets.tar"},
      {"bundle.bin", "assets.tar", "assets.tar", true},
      {"data.tar.gz", std::nullopt, "data.tar"},
      {"archive.gz.gz", std::nullopt, "archive.gz"},
      {"data.tar.gz", "", "data.tar"},
      {"data.tar.gz", "..", "data.tar"},
      {"data.tar.gz", "dir/.", "data.tar"},
      {"data.tar.gz", "/", "data.tar"},
      // Control characters make a name that is not plain: the source's name is used instead.
      {"data.tar.gz", "assets\n.tar", "data.tar"},
      {"data.tar.gz", "dir/a\x7f", "data.tar"},
      {"data.tar.gz", "caf\xC3\xA9.tar", "caf\xC3\xA9.tar"},
      // A stored name longer than 4096 bytes is not used, whatever its last element.
      {"data.tar.gz", std::string(4090, 'd') + "/assets.tar", "data.tar"},
      {"bundle.bin", std::string(4085, 'd') + "/assets.tar", "assets.tar"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " stored as " + c.storedName.value_or("(nothing)"));
    // Each case gets its own pair of directories, because several cases produce the same output
    // name and an earlier result could pass for a later one.
    const std::string in = dir_ / ("in" + std::to_string(++n));
    const std::string dstDir = dir_ / ("out" + std::to_string(n));
    makeDirectory(in);
    makeDirectory(dstDir);
    const std::string src = in + "/" + c.source;
    makeGzip(src, {{kText, c.storedName, c.allHeaderFields, c.allHeaderFields, c.allHeaderFields}});

    const Result<std::string> out = GunzipFile(src, dstDir, Source::remove);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, dstDir + "/" + c.output);
    EXPECT_EQ(readFile(*out), kText);
    EXPECT_EQ(permissionsOf(*out), 0644U) << "0666 under the mask 022";
    EXPECT_FALSE(exists(src));
  }
}

// Only the first member's name counts, since later headers are read without keeping theirs. The
// empty middle member yields no bytes, yet must not be taken for the end: read returns 0 only once
// the input is used up after a member. The random tail hardly compresses, so the input spans
// several 64 KiB chunks.
TEST_F(Gunzip, concatenated_members_inflate_one_after_another) {
  const std::string tail = testsupport::randomBytes(300 * 1024);
  const std::string src = dir_ / "assets.tar.gz";
  makeGzip(src, {{kText, "first.tar"}, {"", "ignored"}, {tail, "second.tar"}});

  const Result<std::string> out = GunzipFile(src, dir_.path(), Source::keep);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, dir_ / "first.tar");
  EXPECT_EQ(readFile(*out), kText + tail);
  EXPECT_TRUE(exists(src)) << "kept with Source::keep";
}

TEST_F(Gunzip, files_written_by_the_gzip_tool_inflate) {
  const std::string payload = kText + testsupport::randomBytes(2 * 1024 * 1024);
  writeFile(dir_ / "payload.tar", payload);
  writeFile(dir_ / "data.tar", payload);
  const std::string q = testsupport::shellQuote(dir_.path());
  // The rename to download.bin leaves the header as the only source of the name payload.tar. With
  // -n the tool stores no name, so data.tar has to come from the file name.
  ASSERT_EQ(testsupport::runCommand("cd " + q +
                                    " && gzip payload.tar && mv payload.tar.gz download.bin && "
                                    "gzip -n data.tar && mkdir out"),
            0);

  const Result<std::string> named = GunzipFile(dir_ / "download.bin", dir_ / "out", Source::remove);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(*named, dir_ / "out/payload.tar");
  EXPECT_EQ(readFile(*named), payload);

  const Result<std::string> unnamed = GunzipFile(dir_ / "data.tar.gz", dir_ / "out", Source::remove);
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  EXPECT_EQ(*unnamed, dir_ / "out/data.tar");
  EXPECT_EQ(readFile(*unnamed), payload);
}

TEST_F(Gunzip, damaged_data_leaves_no_output_and_keeps_the_source) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* cause;  // the start of the cause's text
  };
  // Without a stored name the header is 10 bytes, so gz[10] is the first deflate byte; the low
  // bits of 0xff announce block type 3, which does not exist, and the offset counts from the end
  // of the header. The last 8 bytes are the CRC-32 and then the length, hence size - 8 and size -
  // 1. Bytes after the member are read as a new header: they give "unexpected EOF" only while they
  // match the start of 1f 8b 08, otherwise "invalid header".
  const Case cases[] = {
      {"cut in the data", [](std::string& gz) { gz.resize(gz.size() / 2); }, "unexpected EOF"},
      {"cut in the trailer", [](std::string& gz) { gz.resize(gz.size() - 3); }, "unexpected EOF"},
      {"wrong CRC-32", [](std::string& gz) { gz[gz.size() - 8] ^= 1; }, "gzip: invalid checksum"},
      {"wrong length", [](std::string& gz) { gz[gz.size() - 1] ^= 1; }, "gzip: invalid checksum"},
      {"invalid deflate block", [](std::string& gz) { gz[10] = static_cast<char>(0xff); },
       "flate: corrupt input before offset 1 (invalid block type)"},
      {"garbage after the member", [](std::string& gz) { gz += "garbage"; }, "gzip: invalid header"},
      {"a cut second header", [](std::string& gz) { gz += "\x1f\x8b\x08"; }, "unexpected EOF"},
      {"one byte after the member", [](std::string& gz) { gz += "x"; }, "gzip: invalid header"},
      {"a cut magic after the member", [](std::string& gz) { gz += "\x1f"; }, "unexpected EOF"},
      {"an unknown method after the member", [](std::string& gz) { gz += "\x1f\x8b\x07"; }, "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = dir_ / "data.tar.gz";
    makeGzip(src, {{kText}});
    std::string bytes = readFile(src);
    c.damage(bytes);
    writeFile(src, bytes);

    const Result<std::string> out = GunzipFile(src, dir_.path(), Source::remove);
    ASSERT_FALSE(out);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.error().text().rfind(std::string("error decompressing file: ") + c.cause, 0), 0U)
        << out.error().text();
    EXPECT_FALSE(exists(dir_ / "data.tar")) << "the partial output is deleted";
    EXPECT_TRUE(exists(src));
  }
}

TEST_F(Gunzip, a_bad_header_fails_before_any_output_is_created) {
  // The name and the header CRC are the only optional fields here, which fixes the offsets used
  // below: flags at byte 3, the name at 10 to 19, its NUL at 20 and the CRC at 21 and 22.
  const std::string valid = [&] {
    makeGzip(dir_ / "valid.gz", {{kText, "assets.tar", false, false, true}});
    return readFile(dir_ / "valid.gz");
  }();
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // Five bytes end inside the fixed header and 14 end after "asse"; both begin like gzip, so they
  // count as cut off. The bit 0x20 in the flags is reserved and zlib rejects it. An empty file
  // gives plain "EOF", as start checks for input before it reads a header.
  const Case cases[] = {
      {"not gzip", "plain text, not gzip\n", "error creating gzip reader: gzip: invalid header"},
      {"empty", "", "error creating gzip reader: EOF"},
      {"one byte", "x", "error creating gzip reader: gzip: invalid header"},
      {"a cut magic", "\x1f", "error creating gzip reader: unexpected EOF"},
      {"a cut method", std::string("\x1f\x8b\x07", 3), "error creating gzip reader: gzip: invalid header"},
      {"cut header", valid.substr(0, 5), "error creating gzip reader: unexpected EOF"},
      {"cut name", valid.substr(0, 14), "error creating gzip reader: unexpected EOF"},
      {"unknown method", std::string("\x1f\x8b\x07", 3) + valid.substr(3),
       "error creating gzip reader: gzip: invalid header"},
      {"reserved flag", valid.substr(0, 3) + static_cast<char>(valid[3] | 0x20) + valid.substr(4),
       "error creating gzip reader: gzip: invalid header"},
      {"wrong header CRC", valid.substr(0, 21) + static_cast<char>(valid[21] ^ 1) + valid.substr(22),
       "error creating gzip reader: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir out;
    const std::string src = dir_ / "bundle.gz";
    writeFile(src, c.bytes);

    const Result<std::string> result = GunzipFile(src, out.path(), Source::remove);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    // The -A matters: the temporary output has a name starting with a dot, which a plain ls would
    // not list.
    EXPECT_EQ(testsupport::runCommand("test -z \"$(ls -A " + testsupport::shellQuote(out.path()) + ")\""), 0);
    EXPECT_TRUE(exists(src));
  }
}

TEST_F(Gunzip, open_and_create_failures_are_wrapped) {
  EXPECT_EQ(GunzipFile(dir_ / "none.gz", dir_.path(), Source::remove).error().text(),
            "error opening .gz file: open " + (dir_ / "none.gz") + ": no such file or directory");

  const std::string src = dir_ / "data.tar.gz";
  makeGzip(src, {{kText}});
  // The message names the final path, although the open that fails is the one for the temporary
  // file beside it.
  EXPECT_EQ(GunzipFile(src, dir_ / "missing", Source::remove).error().text(),
            "error creating output file: open " + (dir_ / "missing/data.tar") + ": no such file or directory");
  EXPECT_TRUE(exists(src));
}

TEST_F(Gunzip, a_full_disk_leaves_no_output_and_keeps_the_source) {
  const std::string src = dir_ / "data.tar.gz";
  makeGzip(src, {{kText}});
  const std::string out = dir_ / "out";
  makeDirectory(out);
  const Result<std::string> result = [&] {
    // The limit lasts only for this lambda, so the checks below run without it. The text is far
    // over 1000 bytes, so writing fails partway and the temporary file has to be removed.
    const testsupport::ScopedFileSizeLimit limit(1000);
    return GunzipFile(src, out, Source::remove);
  }();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error decompressing file: write " + out + "/data.tar: file too large");
  EXPECT_EQ(testsupport::runCommand("test -z \"$(ls -A " + testsupport::shellQuote(out) + ")\""), 0);
  EXPECT_TRUE(exists(src));
}

TEST_F(Gunzip, a_stored_name_equal_to_the_source_does_not_overwrite_it) {
  const std::string src = dir_ / "assets.tar.gz";
  makeGzip(src, {{kText, "assets.tar.gz"}});
  const std::string before = readFile(src);

  // Source and output directory are the same here, so the output path is the source itself. Device
  // and inode numbers reveal this before a temporary file is created.
  const Result<std::string> out = GunzipFile(src, dir_.path(), Source::remove);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "error creating output file: " + src + " is the .gz file itself");
  EXPECT_EQ(readFile(src), before);
}

// Whatever the stored name meets in the output directory, nothing it names is opened: a link is replaced
// by the output, never written through, and a file is replaced only by a complete, checked output.
TEST_F(Gunzip, a_stored_name_never_writes_through_a_link_or_spoils_a_file) {
  const std::string outside = dir_ / "outside";
  writeFile(outside, "outside");
  const std::string out = dir_ / "out";
  makeDirectory(out);
  ASSERT_EQ(::symlink(outside.c_str(), (out + "/assets.tar").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (out + "/dangling").c_str()), 0);

  for (const char* name : {"assets.tar", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string src = dir_ / "bundle.gz";
    makeGzip(src, {{kText, std::string("../") + name}});
    const Result<std::string> result = GunzipFile(src, out, Source::remove);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, out + "/" + name);
    struct stat st {};
    // lstat does not follow links, so a link still in place would show up as one; stat would
    // report the file it points to.
    ASSERT_EQ(::lstat(result->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(*result), kText);
  }
  EXPECT_EQ(readFile(outside), "outside");
  // Opening the dangling link for creation would have made this file.
  EXPECT_FALSE(exists(dir_ / "nowhere"));

  // A damaged stream leaves an existing file of that name as it was, and nothing else behind.
  writeFile(out + "/identifier.json", "{}");
  const std::string src = dir_ / "bundle.gz";
  makeGzip(src, {{kText, "identifier.json"}});
  std::string bytes = readFile(src);
  // Cuts off just the length field. All data has inflated and the CRC-32 is intact by then, so the
  // temporary file is complete, but it must still not replace the existing one.
  bytes.resize(bytes.size() - 4);
  writeFile(src, bytes);
  const Result<std::string> damaged = GunzipFile(src, out, Source::remove);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "error decompressing file: unexpected EOF");
  EXPECT_EQ(readFile(out + "/identifier.json"), "{}");
  // The full listing proves that no temporary file stayed. tr turns each line break into a space,
  // hence the space at the end.
  EXPECT_EQ(testsupport::runCommand("test \"$(ls -A " + testsupport::shellQuote(out) +
                                    " | tr '\\n' ' ')\" = "
                                    "'assets.tar dangling identifier.json '"),
            0);
  EXPECT_TRUE(exists(src));

  // A directory of that name stays, and nothing is written.
  makeDirectory(out + "/conf");
  makeGzip(src, {{kText, "conf"}});
  const Result<std::string> directory = GunzipFile(src, out, Source::remove);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "error creating output file: open " + out + "/conf: is a directory");
  EXPECT_TRUE(exists(src));
}

}  // namespace
}  // namespace zelkctl::tgz
