// The list files across a server killed with SIGKILL at random moments of
// a burst of list changes and flushes: after every restart each change that
// was answered and then flushed before the kill is in its file, every list
// file parses, and no staging directory of a save is left behind. And a
// list file that a killed save took away is put back at the next start.
//
// ZAV_KILL_ROUNDS raises the number of rounds (20 by default).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qen_zav_proto.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

namespace {

int Rounds()
{
  const char *v = std::getenv("ZAV_KILL_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

// One command-channel request and its answer line; false when the server
// could not be reached or did not answer.
bool Request(int port, const std::string &line, std::string &answer)
{
  ZavTcpClient c;
  if (!c.Connect(port, 300) || !c.SendLine(line))
    return false;
  return c.ReadLine(answer, 5000);
}

std::string Field(const std::string &bytes) { return HexBerPutString(bytes); }

// The staging directories of the server's saves in Dir.
std::vector<std::string> StagingDirs(const std::string &dir)
{
  std::vector<std::string> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (std::string(e->d_name).rfind(".ZAVSVC$", 0) == 0)
        found.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return found;
}

struct Change {
  std::string request;  // the command-channel line
  std::string file;     // the list file that must hold it once flushed
  std::string needle;   // what that file then holds
};

// The k-th change: an administrator of Lobby or an access-list entry of
// Net01, so that two list files are saved in turn.
Change MakeChange(int k)
{
  const std::string email = "u" + std::to_string(k) + "@example.org";
  if (k % 2 == 0) {
    const std::string id = ZAVSourceIdFromString(email);
    return {"00F:" + Field("Lobby") + Field(id) + "1", "admins.dat", id};
  }
  // The access list keeps the address in upper-case hexadecimal.
  std::string hex;
  for (unsigned char ch : email) {
    hex += "0123456789ABCDEF"[ch >> 4];
    hex += "0123456789ABCDEF"[ch & 15];
  }
  return {"00G:" + Field("Net01") + Field(email) + "1", "rights.dat", "|" + hex + "|"};
}

TEST(ListSaveRecoveryE2E, KilledAtRandomMomentsOfABurstOfChangesTheServerKeepsEveryFlushedChange)
{
  ZavServer srv;
  // Every list file written once, by a flush of a server stopped in order.
  ASSERT_TRUE(srv.StartDebug());
  std::string answer;
  ASSERT_TRUE(Request(srv.CommandPort(), "00Q:00", answer));
  ASSERT_EQ(answer, "+OK");
  srv.Stop();
  unlink(srv.OutputPath().c_str());

  std::mt19937 random(std::random_device{}());
  std::vector<Change> flushed;  // answered, then flushed with "+OK", over all rounds
  int next = 0;
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(srv.StartDebug());

    // Every list file of the previous rounds was read without an error,
    // and every flushed change is in its file; the staging of a killed
    // save is gone (a save of this run may stage for a moment).
    const std::string said = srv.Output();
    for (const char *list : {"admins", "blocks", "mutes", "modes", "rights", "notices"})
      EXPECT_EQ(said.find(std::string("ERROR: Read ") + list), std::string::npos) << said;
    EXPECT_EQ(said.find("ERROR: Staging"), std::string::npos) << said;
    for (const Change &c : flushed)
      EXPECT_NE(ReadFile(srv.Dir() + "/" + c.file).find(c.needle), std::string::npos)
          << c.file << " lacks " << c.needle;
    EXPECT_TRUE(ZavWaitFor([&] { return StagingDirs(srv.Dir()).empty(); }, 5000));
    if (::testing::Test::HasFailure())
      break;

    // The burst, and a kill at a random moment of it.
    const int delayMs = std::uniform_int_distribution<int>(5, 250)(random);
    std::atomic<bool> killed{false};
    const pid_t pid = srv.Pid();
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(pid, SIGKILL);
      killed.store(true);
    });
    std::vector<Change> answered;
    for (int k = 0;; ++k) {
      std::string answer;
      if (k % 3 == 2) {
        // Every change answered before the flush is written when it
        // answers "+OK".
        if (!Request(srv.CommandPort(), "00Q:00", answer))
          break;
        if (answer == "+OK") {
          flushed.insert(flushed.end(), answered.begin(), answered.end());
          answered.clear();
        }
      } else {
        const Change c = MakeChange(next++);
        if (!Request(srv.CommandPort(), c.request, answer))
          break;
        EXPECT_EQ(answer, "+OK") << c.request;
        answered.push_back(c);
      }
      if (killed.load() && !srv.Running())
        break;
    }
    killer.join();
    srv.WaitExit(5000);
    ASSERT_FALSE(srv.Running());
    // The next run's output alone.
    unlink(srv.OutputPath().c_str());
  }
  if (::testing::Test::HasFailure())
    return;
  ASSERT_TRUE(srv.StartDebug());
  for (const Change &c : flushed)
    EXPECT_NE(ReadFile(srv.Dir() + "/" + c.file).find(c.needle), std::string::npos) << c.file << " lacks " << c.needle;
  EXPECT_TRUE(ZavWaitFor([&] { return StagingDirs(srv.Dir()).empty(); }, 5000));
  // The burst reached the files at all.
  EXPECT_FALSE(flushed.empty());
  srv.Stop();
}

TEST(ListSaveRecoveryE2E, AListFileTakenAwayByAKilledSaveIsPutBackAtTheStart)
{
  // A server killed between taking admins.dat away and putting the new one
  // in place (as older builds saved in two renames): at the next start the
  // file is put back before it is read, so the administrator stays, also
  // in the next save. The list file in the data directory, and in a
  // directory of its own.
  for (const std::string subdir : {"", "/lists"}) {
    SCOPED_TRACE("list directory " + subdir);
    ZavServer srv;
    const std::string dir = srv.Dir() + subdir;
    if (!subdir.empty()) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ZavServerOptions options;
      options.SystemExtra = "AdminsFileName=" + dir + "/admins.dat\n";
      srv.WriteConfig(options);
    }
    ASSERT_TRUE(srv.StartDebug());
    const Change admin = MakeChange(0);
    std::string answer;
    ASSERT_TRUE(Request(srv.CommandPort(), admin.request, answer));
    ASSERT_EQ(answer, "+OK");
    ASSERT_TRUE(Request(srv.CommandPort(), "00Q:00", answer));
    ASSERT_EQ(answer, "+OK");
    srv.Stop();
    unlink(srv.OutputPath().c_str());

    const std::string file = dir + "/admins.dat";
    const std::string sub = dir + "/.ZAVSVC$0123456789";
    for (const char *d : {"", "/M", "/S", "/OM", "/OS"})
      ASSERT_EQ(mkdir((sub + d).c_str(), 0700), 0);
    ASSERT_EQ(rename(file.c_str(), (sub + "/OM/admins.dat").c_str()), 0);
    ASSERT_TRUE(WriteFile(sub + "/M/admins.dat", "# This file was cre"));

    ASSERT_TRUE(srv.StartDebug());
    const std::string said = srv.Output();
    EXPECT_NE(said.find(": WARNING: List file put back from an interrupted save: " + file + "\n"), std::string::npos)
        << said;
    EXPECT_NE(said.find(": Staging directory of an interrupted save removed: " + sub + "\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("ERROR: Read admins"), std::string::npos) << said;
    EXPECT_NE(ReadFile(file).find(admin.needle), std::string::npos);
    EXPECT_TRUE(StagingDirs(dir).empty());
    ASSERT_TRUE(Request(srv.CommandPort(), "00Q:00", answer));
    ASSERT_EQ(answer, "+OK");
    EXPECT_NE(ReadFile(file).find(admin.needle), std::string::npos);
    EXPECT_TRUE(StagingDirs(dir).empty());
    EXPECT_TRUE(StagingDirs(srv.Dir()).empty());
    srv.Stop();
  }
}

}  // namespace
