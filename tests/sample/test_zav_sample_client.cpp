// The README's client example (sample/zav-client.sh) against the real
// server with the sample networks: two clients log in and see each other,
// the networks list and a refusal are shown as the README says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zav_e2e.h"
#include "zav_test_support.h"

extern char **environ;

namespace {

struct TScriptRun {
  int Status = -1;
  std::string Output;
};

// Runs the client script with bash (an argument vector, no shell line),
// its port and listening time in the environment, to its end.
TScriptRun RunClient(int port, const std::vector<std::string> &args, int waitSeconds = 2)
{
  TScriptRun r;
  ScratchDir dir("zav_sample_client");
  const std::string out = dir.Path() + "/out";
  std::vector<std::string> all = {"/bin/bash", SourcePath("sample/zav-client.sh")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"ZAV_PORT=" + std::to_string(port), "ZAV_WAIT=" + std::to_string(waitSeconds)};
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("ZAV_", 0) != 0) env.push_back(v);
  }
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (fd < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds + 20);
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.Output = ReadFile(out);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.Output = ReadFile(out);
  return r;
}

TEST(SampleClient, LogsInAndShowsTheClientListAndTheNetworks)
{
  ZavServerOptions o;
  o.NetworksText = ReadFile(SourcePath("sample/networks.cfg"));
  o.SystemExtra = "LogClientLevel=4\n";  // LOGIN lines: the test waits for them
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());

  // A first client stays a little longer: the second sees both, and a third
  // with the first one's address is refused as a duplicate meanwhile.
  TScriptRun first;
  std::thread t([&] { first = RunClient(srv.ClientPort(), {"Lobby", "AAA", "a@example.org"}, 5); });
  const bool firstIn = srv.WaitForOutput("Call=`AAA`", 10000);
  TScriptRun second, dup;
  if (firstIn) {
    second = RunClient(srv.ClientPort(), {"Lobby", "BBB", "b@example.org"});
    dup = RunClient(srv.ClientPort(), {"Lobby", "DDD", "a@example.org"}, 1);
  }
  t.join();
  ASSERT_TRUE(firstIn) << first.Output;

  EXPECT_EQ(second.Status, 0) << second.Output;
  EXPECT_NE(second.Output.find("login answer: OK\n"), std::string::npos) << second.Output;
  EXPECT_NE(second.Output.find("clients in the network: 2\n"), std::string::npos) << second.Output;
  EXPECT_NE(second.Output.find("  AAA          Town, Land, PC Only  ID "), std::string::npos) << second.Output;
  EXPECT_NE(second.Output.find("  BBB          Town, Land, PC Only  ID "), std::string::npos) << second.Output;
  // The hidden network is not listed.
  EXPECT_NE(second.Output.find("networks: 4\n  Lobby\n  Echo\n  Club\n  Latin\n"), std::string::npos)
      << second.Output;
  EXPECT_EQ(first.Status, 0) << first.Output;
  EXPECT_NE(first.Output.find("clients in the network: 1\n  AAA "), std::string::npos) << first.Output;
  EXPECT_NE(first.Output.find("clients in the network: 2\n"), std::string::npos) << first.Output;
  EXPECT_NE(dup.Output.find("login answer: DUPL\n"), std::string::npos) << dup.Output;
  srv.Stop();
}

TEST(SampleClient, SaysSoWhenNoServerListens)
{
  const TScriptRun r = RunClient(ClosedPort(), {}, 1);
  EXPECT_EQ(r.Status, 1) << r.Output;
  EXPECT_NE(r.Output.find("is the server running?"), std::string::npos) << r.Output;
}

}  // namespace
