// Administration of a network against the real server over loopback TCP:
// the owner's and an administrator's command lines, the access modes, a
// timed mute, the list files across a restart, and the command-channel
// requests of the front end (mode query, internal flags, test sound,
// network listing, a blocks-file reread).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "qen_zav_proto.h"
#include "zav_e2e.h"

namespace {

// salt "s1", password "secret": SHA-256 of "s1secret".
const std::string kPrivHash = "s1:f9b1214b8df1807692f471b9644de543bee606254884c13ba2e18f598eb2924d";

std::string Handshake(const std::string &email, const std::string &call, const std::string &net = "Lobby")
{
  return "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>secret</PW> <ON>" + call +
         "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT>";
}

std::string Id(const std::string &email) { return ZAVSourceIdFromString(email); }

// Everything the client receives until Needle is among it (or the time is up).
bool ReadUntil(ZavTcpClient &c, std::string &seen, const std::string &needle, int timeoutMs = 5000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end)
    seen += c.ReadAvailable(100);
  return seen.find(needle) != std::string::npos;
}

// Connects and logs in; the second answer line (its <AL> verdict) in Answer.
bool Login(ZavServer &srv, ZavTcpClient &c, const std::string &handshake, std::string *answer = nullptr)
{
  c.Close();
  if (!c.Connect(srv.ClientPort()) || !c.SendLine(handshake)) return false;
  std::string first, line;
  if (!c.ReadLine(first) || !c.ReadLine(line)) {
    ADD_FAILURE() << "no answer to " << handshake << ": " << first;
    return false;
  }
  if (answer) *answer = line;
  bool ok = false;
  for (const char *v : {"<AL>OK</AL>", "<AL>ADMIN</AL>", "<AL>NETOWNER</AL>", "<AL>SERVOWNER</AL>"})
    ok = ok || line.find(v) != std::string::npos;
  if (!ok && !answer) ADD_FAILURE() << "refused: " << line;
  return ok;
}

// Login again after a disconnect: the server may still hold the old
// connection for a moment (DUPL), so a duplicate refusal is retried.
bool Relogin(ZavServer &srv, ZavTcpClient &c, const std::string &handshake, std::string &answer)
{
  bool ok = false;
  ZavWaitFor(
      [&] {
        ok = Login(srv, c, handshake, &answer);
        return ok || answer.find("<AL>DUPL</AL>") == std::string::npos;
      },
      5000);
  return ok;
}

// The classic list line of a client of the handshakes above.
std::string Line(const std::string &call, const std::string &email, bool muted)
{
  return std::string("<M>") + (muted ? "1" : "0") + "</M><NN>Land</NN><CT>Town</CT><BC>PC Only</BC><CL>2</CL><ON>" +
         call + "</ON><ID>" + Id(email) + "</ID>";
}

std::string ReadFileText(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool FileHas(const std::string &path, const std::string &needle, int timeoutMs = 10000)
{
  return ZavWaitFor([&] { return ReadFileText(path).find(needle) != std::string::npos; }, timeoutMs);
}

// A long sound frame of distinctive bytes.
std::string Frame(int seed)
{
  std::string s(325, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 7 + size_t(seed)) & 0xFF);
  return s;
}

ZavServerOptions OwnedLobby()
{
  ZavServerOptions opt;
  opt.NetworksText = "Lobby|OwnerEMail=o@example.org\nNet01\n";
  opt.ServerExtra = "StandalonePrivilegedPasswordHash=" + kPrivHash + "\n";
  return opt;
}

// The front end's request against the running server.
ZavRunResult Front(const ZavServer &srv, std::initializer_list<std::string> words)
{
  std::vector<std::string> a(words);
  a.push_back(srv.ConfigPath());
  return RunZavConsole(a);
}

TEST(AdminE2E, OwnerMakesAnAdministratorWhoMutesAndBlocksAndItAllSurvivesARestart)
{
  ZavServer srv(OwnedLobby());
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient o, u, v, w;
  ASSERT_TRUE(Login(srv, o, Handshake("o@example.org", "OOO")));
  ASSERT_TRUE(Login(srv, u, Handshake("u@example.org", "UUU")));
  ASSERT_TRUE(Login(srv, v, Handshake("v@example.org", "VVV")));
  ASSERT_TRUE(Login(srv, w, Handshake("w@example.org", "WWW")));
  std::string seenO;
  ASSERT_TRUE(ReadUntil(o, seenO, Line("WWW", "w@example.org", false)));

  // The owner makes U an administrator: U is disconnected and comes back as one.
  ASSERT_TRUE(o.SendLine("AA:<IP>" + Id("u@example.org") + "</IP>"));
  EXPECT_TRUE(u.WaitClosed());
  ASSERT_TRUE(FileHas(srv.Dir() + "/admins.dat", Id("u@example.org")));
  std::string answer;
  ASSERT_TRUE(Relogin(srv, u, Handshake("u@example.org", "UUU"), answer)) << answer;
  EXPECT_NE(answer.find("<AL>ADMIN</AL>"), std::string::npos) << answer;

  // The administrator mutes V: listed as muted, its sound reaches nobody.
  seenO.clear();
  ASSERT_TRUE(u.SendLine("MC:<IP>" + Id("v@example.org") + "</IP>"));
  ASSERT_TRUE(ReadUntil(o, seenO, Line("VVV", "v@example.org", true)));
  EXPECT_TRUE(u.Connected());
  std::string seenV;
  ReadUntil(v, seenV, Line("VVV", "v@example.org", true));
  seenV.clear();
  ASSERT_TRUE(v.SendLine("TX0"));
  // No grant (kind 0x01) comes back.
  ReadUntil(v, seenV, std::string(1, '\x01'), 1000);
  EXPECT_EQ(seenV.find('\x01'), std::string::npos);
  ASSERT_TRUE(v.Send("TX1\r\n" + Frame(3)));
  seenO.clear();
  ReadUntil(o, seenO, Frame(3), 1500);
  EXPECT_EQ(seenO.find(Frame(3)), std::string::npos);
  ASSERT_TRUE(FileHas(srv.Dir() + "/mutes.dat", Id("v@example.org")));

  // ... and blocks W: disconnected, refused with BLOCK when it comes back.
  ASSERT_TRUE(u.SendLine("BC:<IP>" + Id("w@example.org") + "</IP>"));
  EXPECT_TRUE(w.WaitClosed());
  EXPECT_FALSE(Relogin(srv, w, Handshake("w@example.org", "WWW"), answer));
  EXPECT_NE(answer.find("<AL>BLOCK</AL>"), std::string::npos) << answer;
  ASSERT_TRUE(FileHas(srv.Dir() + "/blocks.dat", Id("w@example.org")));

  // A restart on the same data keeps all three.
  o.Close();
  u.Close();
  v.Close();
  w.Close();
  srv.Stop();
  ASSERT_TRUE(srv.StartDebug());
  EXPECT_FALSE(Login(srv, w, Handshake("w@example.org", "WWW"), &answer));
  EXPECT_NE(answer.find("<AL>BLOCK</AL>"), std::string::npos) << answer;
  ASSERT_TRUE(Login(srv, o, Handshake("o@example.org", "OOO")));
  ASSERT_TRUE(Login(srv, v, Handshake("v@example.org", "VVV")));
  seenO.clear();
  EXPECT_TRUE(ReadUntil(o, seenO, Line("VVV", "v@example.org", true)));
  // U is still an administrator.
  ASSERT_TRUE(Login(srv, u, Handshake("u@example.org", "UUU"), &answer));
  EXPECT_NE(answer.find("<AL>ADMIN</AL>"), std::string::npos) << answer;
  ASSERT_TRUE(u.SendLine("UM:<IP>" + Id("v@example.org") + "</IP>"));
  seenO.clear();
  EXPECT_TRUE(ReadUntil(o, seenO, Line("VVV", "v@example.org", false)));
  EXPECT_FALSE(u.WaitClosed(300));
  srv.Stop();
}

TEST(AdminE2E, ConnectListedOnlyDisconnectsUnlistedUsers)
{
  ZavServer srv(OwnedLobby());
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient o, u;
  ASSERT_TRUE(Login(srv, o, Handshake("o@example.org", "OOO")));
  ASSERT_TRUE(Login(srv, u, Handshake("u@example.org", "UUU")));
  ASSERT_TRUE(o.SendLine("ENA:1"));
  EXPECT_TRUE(u.WaitClosed());
  std::string answer;
  EXPECT_FALSE(Relogin(srv, u, Handshake("u@example.org", "UUU"), answer));
  EXPECT_NE(answer.find("<AL>BLOCK</AL>"), std::string::npos) << answer;
  EXPECT_FALSE(o.WaitClosed(300));
  // The mode reached its file; the channel reports it.
  EXPECT_TRUE(FileHas(srv.Dir() + "/modes.dat", "Lobby"));
  const ZavRunResult r = Front(srv, {"connstatus", "Lobby"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find('1'), std::string::npos) << r.Output;
  // The mode holds after a restart on the same data.
  o.Close();
  srv.Stop();
  ASSERT_TRUE(srv.StartDebug());
  EXPECT_FALSE(Login(srv, u, Handshake("u@example.org", "UUU"), &answer));
  EXPECT_NE(answer.find("<AL>BLOCK</AL>"), std::string::npos) << answer;
  ASSERT_TRUE(Login(srv, o, Handshake("o@example.org", "OOO")));
  srv.Stop();
}

TEST(AdminE2E, TimedMuteExpires)
{
  ZavServer srv(OwnedLobby());
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient o, v;
  ASSERT_TRUE(Login(srv, o, Handshake("o@example.org", "OOO")));
  ASSERT_TRUE(Login(srv, v, Handshake("v@example.org", "VVV")));
  std::string seenO;
  ASSERT_TRUE(ReadUntil(o, seenO, Line("VVV", "v@example.org", false)));
  seenO.clear();
  const ZavRunResult r = Front(srv, {"mutetemp", "4", Id("v@example.org"), "Lobby"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  ASSERT_TRUE(ReadUntil(o, seenO, Line("VVV", "v@example.org", true)));
  seenO.clear();
  EXPECT_TRUE(ReadUntil(o, seenO, Line("VVV", "v@example.org", false), 20000));
  srv.Stop();
}

// The line of a mutes or blocks file that lists ID, empty when none does.
std::string FileLineOf(const std::string &text, const std::string &id)
{
  const size_t at = text.find("|" + id + "|");
  if (at == std::string::npos) return std::string();
  const size_t lf = text.rfind('\n', at);
  const size_t begin = lf == std::string::npos ? 0 : lf + 1;
  const size_t end = text.find('\n', at);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

// The duration field (the last) of a file line; empty for a permanent entry.
std::string DurationOf(const std::string &line)
{
  const size_t bar = line.rfind('|');
  if (bar == std::string::npos) return "?";
  std::string d = line.substr(bar + 1);
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  return d;
}

// A mute or block on top of a shorter one lasts as long as the newer
// request asks, from the front end and from a client's command line. Once
// a lone temporary mute set after the others has expired and gone from the
// file, the others are still there with the newer duration.
TEST(AdminE2E, AMuteOrBlockOnTopOfAShorterOneLasts)
{
  ZavServer srv(OwnedLobby());
  ASSERT_TRUE(srv.StartDebug());
  // The owner may give a duration on its command lines (the extended list
  // format and the temporary mute and block).
  ZavTcpClient o, u, v, z;
  ASSERT_TRUE(Login(srv, o, Handshake("o@example.org", "OOO") + " <CEF>258</CEF>"));
  ASSERT_TRUE(Login(srv, u, Handshake("u@example.org", "UUU")));
  ASSERT_TRUE(Login(srv, v, Handshake("v@example.org", "VVV")));
  ASSERT_TRUE(Login(srv, z, Handshake("z@example.org", "ZZZ")));

  struct Expect {
    const char *Who;
    const char *File;
    const char *Duration;
  } expects[] = {
      {"v@example.org", "mutes.dat", ""},     // front end: mutetemp, then mute (online)
      {"x@example.org", "mutes.dat", "600"},  // front end: mutetemp 2, then mutetemp 600 (offline)
      {"w@example.org", "blocks.dat", ""},    // front end: blocktemp, then block (offline)
      {"u@example.org", "mutes.dat", ""},     // client: MC with <TI>, then without (online)
      {"z@example.org", "blocks.dat", ""},    // client: BC with <TI>, then without
  };
  auto front = [&](std::initializer_list<std::string> words) {
    const ZavRunResult r = Front(srv, words);
    EXPECT_EQ(r.Status, 0) << r.Output;
  };
  // Each temporary entry is seen in its file before the longer request.
  auto temporary = [&](const char *who, const char *file) {
    const std::string path = srv.Dir() + "/" + file;
    EXPECT_TRUE(ZavWaitFor([&] { return DurationOf(FileLineOf(ReadFileText(path), Id(who))) == "2"; }, 10000))
        << who << ": " << ReadFileText(path);
  };
  front({"mutetemp", "2", Id("v@example.org"), "Lobby"});
  temporary("v@example.org", "mutes.dat");
  front({"mute", Id("v@example.org"), "Lobby"});
  front({"mutetemp", "2", Id("x@example.org"), "Lobby"});
  temporary("x@example.org", "mutes.dat");
  front({"mutetemp", "600", Id("x@example.org"), "Lobby"});
  front({"blocktemp", "2", Id("w@example.org"), "Lobby"});
  temporary("w@example.org", "blocks.dat");
  front({"block", Id("w@example.org"), "Lobby"});
  ASSERT_TRUE(o.SendLine("MC:<IP>" + Id("u@example.org") + "</IP><TI>2</TI>"));
  temporary("u@example.org", "mutes.dat");
  ASSERT_TRUE(o.SendLine("MC:<IP>" + Id("u@example.org") + "</IP>"));
  ASSERT_TRUE(o.SendLine("BC:<IP>" + Id("z@example.org") + "</IP><TI>2</TI>"));
  temporary("z@example.org", "blocks.dat");
  EXPECT_TRUE(z.WaitClosed());
  ASSERT_TRUE(o.SendLine("BC:<IP>" + Id("z@example.org") + "</IP>"));
  // The clock: set after the others, for longer.
  front({"mutetemp", "3", Id("clock@example.org"), "Lobby"});

  const std::string mutes = srv.Dir() + "/mutes.dat";
  ASSERT_TRUE(FileHas(mutes, Id("clock@example.org")));
  ASSERT_TRUE(ZavWaitFor([&] { return ReadFileText(mutes).find(Id("clock@example.org")) == std::string::npos; },
                         30000));
  for (const Expect &x : expects) {
    const std::string line = FileLineOf(ReadFileText(srv.Dir() + "/" + x.File), Id(x.Who));
    EXPECT_FALSE(line.empty()) << x.Who << " is gone from " << x.File;
    EXPECT_EQ(DurationOf(line), x.Duration) << x.Who << ": " << line;
  }
  // The blocked clients are still refused.
  for (const char *who : {"w@example.org", "z@example.org"}) {
    ZavTcpClient c;
    std::string answer;
    EXPECT_FALSE(Relogin(srv, c, Handshake(who, "BBB"), answer)) << who;
    EXPECT_NE(answer.find("<AL>BLOCK</AL>"), std::string::npos) << who << ": " << answer;
  }
  srv.Stop();
}

// The front end's move names the client by its ID or by its e-mail address.
TEST(AdminE2E, MoveTakesAClientIdOrAnEMailAddress)
{
  ZavServer srv(OwnedLobby());
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient t;
  ASSERT_TRUE(Login(srv, t, Handshake("t@example.org", "TTT")));
  auto listed = [&](const std::string &net) {
    return ZavWaitFor([&] { return Front(srv, {"listnet", net}).Output.find("TTT;") != std::string::npos; }, 5000);
  };
  ASSERT_TRUE(listed("Lobby"));
  ZavRunResult r = Front(srv, {"move", Id("t@example.org"), "Lobby", "Net01"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(r.Output, "");
  EXPECT_TRUE(listed("Net01"));
  r = Front(srv, {"move", "t@example.org", "Net01", "Lobby"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(listed("Lobby"));
  // A client that is not online: the same answer for either form.
  for (const std::string &who : {Id("nobody@example.org"), std::string("nobody@example.org")}) {
    r = Front(srv, {"move", who, "Lobby", "Net01"});
    EXPECT_EQ(r.Status, 27) << who << ": " << r.Output;
    EXPECT_EQ(r.Output, "ERROR: move client: No client online\n") << who;
  }
  EXPECT_FALSE(t.WaitClosed(200));
  srv.Stop();
}

TEST(AdminE2E, ChannelRequests)
{
  ZavServer srv(OwnedLobby());
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient t, a, b;
  ASSERT_TRUE(Login(srv, t, Handshake("t@example.org", "TTT")));
  ASSERT_TRUE(Login(srv, a, Handshake("a@example.org", "AAA")));
  ASSERT_TRUE(Login(srv, b, Handshake("b@example.org", "BBB")));
  std::string seenA;
  ASSERT_TRUE(ReadUntil(a, seenA, Line("TTT", "t@example.org", false)));

  // The mode query.
  ZavRunResult r = Front(srv, {"talkstatus", "Lobby"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find('0'), std::string::npos) << r.Output;

  // Internal flags set and listed.
  r = Front(srv, {"setintflags", Id("a@example.org"), "Lobby", "NOSERVERSOUNDS"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  r = Front(srv, {"getintflags", Id("a@example.org"), "Lobby"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("NOSERVERSOUNDS"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output, "NOSERVERSOUNDS\n");
  r = Front(srv, {"getintflags", Id("nobody@example.org"), "Lobby"});
  EXPECT_EQ(r.Status, 27) << r.Output;
  EXPECT_EQ(r.Output, "ERROR: getintflags: No client online\n");

  // The test sound: refused without a transmitter, for the holder and for
  // a client without server sound; delivered to the target alone.
  r = Front(srv, {"sendhugesound", Id("b@example.org"), "Lobby"});
  EXPECT_EQ(r.Status, 36) << r.Output;
  EXPECT_EQ(r.Output, "ERROR: send huge sound: No speaker\n");
  ASSERT_TRUE(t.SendLine("TX0"));
  ASSERT_TRUE(ZavWaitFor(
      [&] {
        const ZavRunResult x = Front(srv, {"sendhugesound", Id("t@example.org"), "Lobby"});
        return x.Output.find("NOSPEAKER") == std::string::npos && x.Status != 0;
      },
      5000));
  r = Front(srv, {"sendhugesound", Id("a@example.org"), "Lobby"});
  EXPECT_EQ(r.Status, 18) << r.Output;
  EXPECT_EQ(r.Output, "ERROR: send huge sound: Operation denied\n");
  std::string ignored = a.ReadAvailable(200);
  ignored = t.ReadAvailable(200);
  r = Front(srv, {"sendhugesound", Id("b@example.org"), "Lobby"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  std::string sound;
  ASSERT_TRUE(b.ReadBytes(sound, 328000, 20000));
  EXPECT_LT(a.ReadAvailable(300).size(), 1000u);  // A (no server sound) gets none of it

  // The network listing: one line per client.
  r = Front(srv, {"listnet", "Lobby"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("AAA;Town;PC Only;;Land"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("BBB;Town;PC Only;;Land"), std::string::npos) << r.Output;

  // A blocks-file reread that blocks an online client disconnects it.
  r = Front(srv, {"block", Id("b@example.org"), "Lobby"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(b.WaitClosed(10000));
  r = Front(srv, {"flushdata"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  ASSERT_TRUE(FileHas(srv.Dir() + "/blocks.dat", Id("b@example.org")));
  {
    std::ofstream f(srv.Dir() + "/copy.dat", std::ios::binary);
    f << ReadFileText(srv.Dir() + "/blocks.dat");
  }
  r = Front(srv, {"unblock", Id("b@example.org"), "Lobby"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  std::string answer;
  ASSERT_TRUE(ZavWaitFor([&] { return Login(srv, b, Handshake("b@example.org", "BBB"), &answer); }, 5000)) << answer;
  r = Front(srv, {"frereadblocks", srv.Dir() + "/copy.dat"});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(b.WaitClosed(10000));
  srv.Stop();
}

}  // namespace
