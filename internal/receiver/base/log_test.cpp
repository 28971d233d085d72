/*
 * Runs the log against real files in a temporary directory and reads them back. The destination is
 * shared by the whole process, so the fixture puts it back to standard error after each test.
 */
#include "internal/receiver/base/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() {
    std::random_device rd;
    // Random numbers in the name keep runs at the same time apart.
    dir_ = fs::temp_directory_path() / ("tarnwick-log-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~LogFileTest() override {
    // Comes before remove_all, since Windows does not delete a file that is still open.
    EXPECT_TRUE(SetLogFile(""));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_F(LogFileTest, AppendsWholeLinesAndGoesBackToStandardError) {
  fs::path path = dir_ / "receiver.log";
  // Survives only if SetLogFile appends instead of truncating.
  std::ofstream(path) << "earlier line\n";

  ASSERT_TRUE(SetLogFile(path.string()));
  EXPECT_TRUE(LoggingToFile());
  Log("first");
  // Ends with its own line end, and the pattern below allows no second one.
  Log("second\n");
  ASSERT_TRUE(SetLogFile(""));
  EXPECT_FALSE(LoggingToFile());
  Log("not in the file");

  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::string got = readFile(path);
  EXPECT_TRUE(std::regex_match(got, std::regex("earlier line\n" + stamp + "first\n" + stamp + "second\n"))) << got;
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedLeavesTheDestination) {
  fs::path path = dir_ / "kept.log";
  ASSERT_TRUE(SetLogFile(path.string()));

  // The parent directory is missing, and opening creates files but not directories.
  std::string bad = (dir_ / "no-such-dir" / "x.log").string();
  auto r = SetLogFile(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kIo);
  EXPECT_TRUE(r.error().message().starts_with("open log file " + bad + ": ")) << r.error().message();
  EXPECT_NE(r.error().code(), 0);

  EXPECT_TRUE(LoggingToFile());
  Log("still here");
  EXPECT_TRUE(readFile(path).ends_with(" still here\n")) << readFile(path);
}

}  // namespace
}  // namespace tarnwick
