// The release-package extractor: names that could leave the destination, the
// two limits, and what lands on disk.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vantor/update/archive.h"

namespace {

using zelta::vantor::HasDotDotElement;
using zelta::vantor::JoinBelow;
using zelta::vantor::TarGzipDecompressor;

// An element is refused only when it is exactly two dots, and both slash and backslash separate
// elements. So "a\\..\\b" is refused, while "a..b" and "..a/b" pass because the dots are part of a
// longer name. An absolute name passes here too, since JoinBelow deals with it.
TEST(UpdateArchive, DotDotElements) {
  const std::pair<const char*, bool> cases[] = {
      {"../x", true},    {"update/../../x", true}, {"a/..", true},
      {"..", true},      {"a\\..\\b", true},       {"a..b", false},
      {"..a/b", false},  {"a/b..", false},         {"update/updater", false},
      {"/etc/x", false}, {"./a", false},
  };
  for (const auto& [name, refused] : cases)
    EXPECT_EQ(HasDotDotElement(name), refused) << name;
}

// Empty and "." elements are dropped as the name is joined, so "./a//b/./c" gives "/r/a/b/c" and a
// leading slash cannot restart the path at the root. An empty name yields the destination itself
// without its trailing slash.
TEST(UpdateArchive, TargetsStayBelowTheDestination) {
  const std::pair<const char*, const char*> cases[] = {
      {"update/updater", "/r/update/updater"},
      {"/etc/x", "/r/etc/x"},
      {"./a//b/./c", "/r/a/b/c"},
      {"dir/", "/r/dir"},
      {"", "/r"},
  };
  for (const auto& [name, target] : cases)
    EXPECT_EQ(JoinBelow("/r/", name), target) << name;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("unpack-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Entry {
    std::string name;
    std::string content;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
  };
  std::string pack(const std::vector<Entry>& entries) {
    std::string path = (dir_ / "p.tgz").string();
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
      archive_entry* en = archive_entry_new();
      archive_entry_set_pathname(en, e.name.c_str());
      archive_entry_set_filetype(en, e.type);
      archive_entry_set_perm(en, e.perm);
      // The tar header stores the size ahead of the data, so it has to be set before
      // archive_write_header.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
      archive_entry_set_mtime(en, 1600000000, 0);
      archive_write_header(a, en);
      archive_write_data(a, e.content.data(), e.content.size());
      archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
  }
  // The trailing slash lets tests append entry names directly. SetUp does not create this folder.
  std::string dest() { return (dir_ / "root").string() + "/"; }
  std::filesystem::path dir_;
};

TEST_F(Unpack, FilesModesAndTimes) {
  auto tgz = pack({{"update", "", AE_IFDIR, 0700},
                   {"update/updater", "#!/bin/sh\n", AE_IFREG, 0777},
                   {"/etc/x", "abs", AE_IFREG, 0600}});
  // The last argument works as a umask: 0777 with 022 cleared becomes 0755, while 0700 has no such
  // bits and stays as it is.
  ASSERT_TRUE(TarGzipDecompressor{}.Decompress(dest(), tgz, true, 022));
  struct stat st;
  ASSERT_EQ(::stat((dest() + "update/updater").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_EQ(::stat((dest() + "update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // applied after its entries were written
  EXPECT_EQ(st.st_mtime, 1600000000);
  std::ifstream in(dest() + "etc/x");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "abs");
}

TEST_F(Unpack, Limits) {
  auto tgz = pack({{"a", "12345"}, {"b", "12345"}});
  // The first number limits bytes and the second entries, with 0 switching that limit off. The
  // entry count runs one past the files, so two files need a limit of 3. The byte limit is
  // inclusive: two files of five bytes fit in 10 but not in 9.
  const TarGzipDecompressor twoEntries{0, 2}, threeEntries{0, 3}, nineBytes{9, 0}, tenBytes{10, 0};
  auto st = twoEntries.Decompress(dest(), tgz, true, 022);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.err(), "tar archive contains too many files: 3 > 2");
  // The runs share one destination, so the later ones meet files that this run already wrote.
  EXPECT_TRUE(threeEntries.Decompress(dest(), tgz, true, 022));
  st = nineBytes.Decompress(dest(), tgz, true, 022);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.err(), "tar archive larger than limit: 9");
  EXPECT_TRUE(tenBytes.Decompress(dest(), tgz, true, 022));
}

TEST_F(Unpack, NotGzip) {
  std::string path = (dir_ / "plain.tar").string();
  std::ofstream(path) << "not a gzip file";
  auto st = TarGzipDecompressor{}.Decompress(dest(), path, true, 022);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.err(), "Error opening a gzip reader for " + path + ": gzip: invalid header");
}

}  // namespace
