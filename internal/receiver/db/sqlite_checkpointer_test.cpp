#include "internal/receiver/db/sqlite_checkpointer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::db {
namespace {

TEST(CheckpointPacingTest, WakesAtTheSizeThenEverySixteenthAndAfreshOnceTheLogStartsAgain) {
  struct Commit {
    int frames;  // in the log after the commit
    bool wakes;
  };
  struct PacingCase {
    std::string name;
    int size;
    std::vector<Commit> commits;
  };
  const std::vector<PacingCase> cases = {
      {"the default size: a sixteenth is 62 frames",
       1000,
       {{400, false},
        {999, false},
        {1000, true},
        {1030, false},
        {1061, false},
        {1062, true},
        {1300, true},  // a large group commit passes several steps at once
        {1361, false},
        {1362, true},
        {40, false},  // the log started again: nothing until the full size
        {990, false},
        {1005, true},
        {1066, false},
        {1067, true}}},
      {"a small size: every commit past it", 16, {{15, false}, {16, true}, {17, true}, {19, true}, {3, false}, {16, true}}},
      {"a size that is not a whole number of sixteenths", 40, {{39, false}, {40, true}, {41, false}, {42, true}}},
      {"a log that starts again above the size", 100, {{100, true}, {150, true}, {120, true}, {125, false}, {126, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointPacing pacing(c.size);
    for (const auto& commit : c.commits) {
      EXPECT_EQ(pacing.AfterCommit(commit.frames), commit.wakes) << "after a commit to " << commit.frames << " frames";
    }
  }
}

}  // namespace
}  // namespace tarnwick::db
