/*
 * Fills temporary directories with sample files to check which names the picture list keeps and
 * how it fails, and compares log lines built for fixed times.
 */
#include "tessel/img_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tessel/tlog.h"

namespace zelta::tessel {
namespace {

namespace fs = std::filesystem;

TEST(InitImgList, KeepsLowerCasePngAndBmpFilesInNameOrder) {
  char tmpl[] = "/tmp/tessel-list-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // A name counts by its lower-case ending, so .png with nothing before it is kept while png and
  // f.png.txt are not.
  for (const char* f :
       {"b.png", "a.bmp", "C.PNG", "d.BMP", "e.jpg", "png", ".png", "f.png.txt", "z.png"})
    std::ofstream(dir + "/" + f) << "x";
  // A directory is left out even when its name ends in .png.
  fs::create_directory(dir + "/dir.png");
  auto list = initImgList(dir);
  ASSERT_TRUE(list.ok()) << list.err();
  EXPECT_EQ(*list, (std::vector<std::string>{".png", "a.bmp", "b.png", "z.png"}));
  fs::remove_all(dir);
}

TEST(InitImgList, FailsOnAnEmptyListOrAMissingDirectory) {
  char tmpl[] = "/tmp/tessel-list-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  fs::create_directory(dir + "/sub.png");
  std::ofstream(dir + "/A.PNG") << "x";
  std::ofstream(dir + "/p.gif") << "x";
  // A directory, an upper-case ending and another file type leave nothing, and that is an error,
  // not an empty list.
  auto empty = initImgList(dir);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err(), "no images found");
  auto missing = initImgList(dir + "/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err().find("No such file or directory"), std::string::npos) << missing.err();
  fs::remove_all(dir);
}

TEST(Tlog, LinesCarryTimeLevelAndMessage) {
  // The unit tests run with TZ=Asia/Shanghai.
  EXPECT_EQ(tlog::formatLine(0, "info", "shutdown signal 15 received"),
            "time=\"1970-01-01T08:00:00+08:00\" level=info msg=\"shutdown signal 15 received\"");
  // A one-word message stays bare, while the one with spaces above is quoted.
  EXPECT_EQ(tlog::formatLine(1700000000, "fatal", "x"),
            "time=\"2023-11-15T06:13:20+08:00\" level=fatal msg=x");
}

}  // namespace
}  // namespace zelta::tessel
