// The service stopped under load: killed at a random moment, or stopped by
// signals while requests run. Every acknowledged event must be stored.

#include "cmd/tarnwick-receiver/testing/counters.hpp"
#include "cmd/tarnwick-receiver/testing/http.hpp"
#include "cmd/tarnwick-receiver/testing/load.hpp"
#include "cmd/tarnwick-receiver/testing/process.hpp"
#include "cmd/tarnwick-receiver/testing/webhook.hpp"
#include "internal/receiver/db/mysql_testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Three tests start the real receiver, put requests on it, end it with a signal and then compare
// what clients were told with what happened. The first two run a background load per SQLite
// journal mode, stop it, and only then read its result and look for those events in the database
// file, once the process has exited. The last two hold back the tail of one request, so that a
// shutdown has something to wait for.
constexpr const char* kPassword = "fault-admin-pw";

TEST(FaultTest, AcknowledgedEventsSurviveAKillAtARandomMoment) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("TARNWICK_FAULT_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::cout << "kill moments drawn with seed " << seed << " (TARNWICK_FAULT_SEED repeats them)" << std::endl;
  // One generator serves all modes and rounds, so a seed repeats the same delays only while the
  // number and order of the draws stay the same.
  std::mt19937 rng(seed);
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    // Built once per mode, outside the round loop: each round restarts on the database the
    // previous kill left behind.
    auto env = SQLiteEnv(kPassword, (dir / "t.db").string() + mode.options);
    std::vector<LoadResult> rounds;
    for (int round = 0; round < 3; ++round) {
      Receiver r(env);
      ASSERT_NE(r.Port(), 0);
      Load load(r.Port(), "kill" + std::to_string(round), 4);
      // Without acknowledged events before the kill, the later check would have nothing to look
      // for and pass emptily.
      ASSERT_TRUE(load.WaitForAcks(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng)));
      r.Proc().Signal(SIGKILL);
      EXPECT_EQ(r.Proc().Wait(), -1);
      // The load is stopped only after the process is gone, so the kill lands while clients are
      // still sending.
      load.Stop();
      rounds.push_back(load.Result());
      EXPECT_EQ(rounds.back().other, std::vector<std::string>{});
    }
    // The service starts on the database the kills left, records, and stops cleanly.
    {
      Receiver r(env);
      ASSERT_NE(r.Port(), 0);
      EXPECT_EQ(PostStatus(r.Port(), CompleteEvent("after-kills", 1)), 204);
      r.Proc().Signal(SIGTERM);
      EXPECT_EQ(r.Proc().Wait(), 0);
    }
    auto stored = ReadSQLite(dir / "t.db");
    EXPECT_EQ(stored.integrity, "ok");
    EXPECT_TRUE(stored.rows.contains("after-kills"));
    ExpectCountersMatchTheRows((dir / "t.db").string() + mode.options);
    for (size_t i = 0; i < rounds.size(); ++i) {
      SCOPED_TRACE("kill " + std::to_string(i + 1));
      // Every round is checked against the final database, so events of the first kill must also
      // have outlived the two kills and restarts after it.
      ExpectStored(rounds[i], stored);
      ReportFigures(std::string(mode.name) + ", kill " + std::to_string(i + 1) + ": acknowledged " +
             std::to_string(rounds[i].started.size() + rounds[i].completed.size()) + ", found " +
             std::to_string(FoundOf(rounds[i], stored)));
    }
  }
}

TEST(FaultTest, StopUnderLoadFinishesRunningRequestsAndKeepsEveryAcknowledgedEvent) {
  for (const auto& mode : kJournalModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    Receiver r(SQLiteEnv(kPassword, (dir / "t.db").string() + mode.options));
    ASSERT_NE(r.Port(), 0);
    Load load(r.Port(), "stop", 4);
    ASSERT_TRUE(load.WaitForAcks(20));

    // A request whose body is still on its way when the signal comes.
    std::string held = CompleteEvent("held", 7);
    Conn conn(r.Port());
    std::string raw = Post(held);
    // All but the last 10 bytes go out, so the request cannot complete until the test sends the
    // rest.
    ASSERT_TRUE(conn.Send(raw.substr(0, raw.size() - 10)));
    // Gives the service time to take up the request before the signal; otherwise it might not
    // count as running.
    std::this_thread::sleep_for(100ms);

    r.Proc().Signal(SIGTERM);
    r.Proc().WaitForLine(std::regex(kLogPrefix + R"(Shutting down\.\.\.)"));
    // The listener closes at once; the running request is still served.
    auto deadline = Clock::now() + 2s;
    while (Conn(r.Port(), 1s).Ok() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The loop above also ends at its 2 s deadline, so one more attempt tells a closed listener
    // from a timeout.
    EXPECT_FALSE(Conn(r.Port(), 1s).Ok()) << "new connections are still accepted after the stop signal";
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(conn.Send(raw.substr(raw.size() - 10)));
    auto answer = conn.Read();
    ASSERT_TRUE(answer.has_value()) << conn.Err();
    EXPECT_EQ(answer->status, 204);

    // The load keeps sending until the process has exited, which covers the whole shutdown.
    EXPECT_EQ(r.Proc().Wait(), 0);
    load.Stop();
    auto acked = load.Result();
    // Nothing is refused while stopping: the store stays open until the last request.
    EXPECT_EQ(acked.other, std::vector<std::string>{});
    auto stored = ReadSQLite(dir / "t.db");
    EXPECT_EQ(stored.integrity, "ok");
    ExpectStored(acked, stored);
    EXPECT_EQ(stored.rows["held"], (std::pair<std::string, bool>{"ok", true}));
    // The held event was sent outside the load and is added by hand: 12 started and 30 completed
    // are reported as 43 acknowledged.
    ReportFigures(std::string(mode.name) + ", stop: acknowledged " +
           std::to_string(acked.started.size() + acked.completed.size() + 1) + ", found " +
           std::to_string(FoundOf(acked, stored) + stored.rows.contains("held")));
  }
}

// Runs fn with the environment of a service on SQLite and, when a test
// server is available, of one on a fresh MySQL database.
void onEachBackend(const TempDir& dir, const std::function<void(const std::map<std::string, std::string>&)>& fn) {
  OnEachBackend(kPassword, (dir / "t.db").string(), fn);
}

TEST(FaultTest, MoreStopSignalsDuringTheShutdownChangeNothing) {
  TempDir dir;
  onEachBackend(dir, [](const std::map<std::string, std::string>& env) {
    Receiver r(env);
    ASSERT_NE(r.Port(), 0);
    std::string raw = Post(CompleteEvent("held", 1));
    Conn conn(r.Port());
    ASSERT_TRUE(conn.Send(raw.substr(0, raw.size() - 5)));
    std::this_thread::sleep_for(100ms);
    r.Proc().Signal(SIGTERM);
    r.Proc().WaitForLine(std::regex(kLogPrefix + R"(Shutting down\.\.\.)"));
    // Sent only after the log line shows the first signal was handled, and 50 ms apart, since a
    // standard signal that is already pending is not queued again.
    for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
      r.Proc().Signal(sig);
      std::this_thread::sleep_for(50ms);
    }
    // Checked before the last 5 bytes are sent, because after them the process may rightly exit.
    EXPECT_TRUE(r.Proc().Running()) << "ended by signal " << r.Proc().EndingSignal();
    ASSERT_TRUE(conn.Send(raw.substr(raw.size() - 5)));
    auto answer = conn.Read();
    ASSERT_TRUE(answer.has_value()) << conn.Err();
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(r.Proc().Wait(), 0);
  });
}

}  // namespace
}  // namespace tarnwick::testing
