// Connections that go away while something still names them: command
// connections closed before, during and after an answer produced later by
// another thread, pipelined network requests, a valid request followed by a
// refused line, clients hanging up right after a request, and clients
// leaving while a system manager's verdict is on its way. Afterwards the
// server must still be alive and answer.
//
// ZAV_LIFETIME_ROUNDS sets the number of rounds (a few in CI; several
// hundred for the sanitizer runs, see docs/testing.md).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qen_zav_proto.h"
#include "qen_zav_svc_network_tx.h"
#include "zav_e2e.h"
#include "zav_fake_sysman.h"
#include "zav_test_support.h"

namespace {

int Rounds(int ciDefault)
{
  const char *v = getenv("ZAV_LIFETIME_ROUNDS");
  const int n = v ? atoi(v) : 0;
  return n > 0 ? n : ciDefault;
}

std::string Field(const std::string &s) { return HexBerPutString(s); }

// Where a connection is dropped relative to its answer.
enum class CloseAt { Reset, Before, During, After };

// A connection that ends with a reset instead of an orderly close.
void Abort(ZavTcpClient &c)
{
  linger l{1, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

void Drop(ZavTcpClient &c, CloseAt at)
{
  std::string line;
  switch (at) {
    case CloseAt::Reset: Abort(c); return;
    case CloseAt::Before: c.Close(); return;
    case CloseAt::During: c.ReadAvailable(5); c.Close(); return;
    case CloseAt::After: c.ReadLine(line, 2000); c.Close(); return;
  }
}

// The server still runs and answers the uptime request.
void ExpectAlive(ZavServer &srv)
{
  ASSERT_TRUE(srv.Running()) << "the server died";
  ZavTcpClient c;
  ASSERT_TRUE(c.Connect(srv.CommandPort()));
  ASSERT_TRUE(c.SendLine("00R:00"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "+1");
}

const CloseAt kCloses[] = {CloseAt::Reset, CloseAt::Before, CloseAt::During, CloseAt::After};

// ---------------------------------------------------------------------------
// The command channel

TEST(ContextLifetimesE2E, CommandConnectionsGoneBeforeDuringAndAfterTheirAnswer)
{
  ZavServerOptions o;
  o.NetworksText = "Lobby\nNet01\n";
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());

  // Requests whose answer another thread produces later.
  const std::vector<std::string> later = {
      "00t:00",  // reread the internal flags
      "003:00", "004:00", "005:00", "006:00", "007:00", "008:00",  // rereads of one list
      "00Q:00",                                                    // flush data
      "00P:00",                                                    // threads
      "00C:00", "00C:" + Field("Lobby"),                           // listings
      "00A:00",                                                    // memory report
      "00K:" + Field("Lobby") + "?", "00L:" + Field("Net01") + "?",
      "00T:" + Field("Lobby") + Field("x@example.org"),
      "00S:" + Field("x@example.org") + Field("Lobby") + Field("Net01") + "00",
      "00m:" + Field("x@example.org") + Field("Lobby"),
      "00i:02" + Field("x@example.org") + Field("Lobby"),
      // manager requests (no manager here: answered by the heartbeat)
      "00Y:00", "00Z:" + Field("127.0.0.1") + Field("9"),
      "00p:" + HexBerPutNumber(0) + HexBerPutNumber(1), "00s:01",
  };
  // Network requests answered at once, pipelined; their effects stay.
  const std::string batch = "00D:" + Field("Lobby") + "00" + Field("m@example.org") + "1\r\n" +
                            "00E:" + Field("Lobby") + "00" + Field("b@example.org") + "1\r\n" +
                            "00F:" + Field("Lobby") + Field("a@example.org") + "1\r\n" +
                            "00G:" + Field("Lobby") + Field("g@example.org") + "1\r\n" +
                            "00K:" + Field("Lobby") + "1\r\n" + "00L:" + Field("Lobby") + "0\r\n" +
                            "00K:" + Field("Net01") + "?\r\n";
  const std::string badLine = "00W:03a\x01" "b\r\n";

  const int rounds = Rounds(6);
  for (int r = 0; r < rounds; ++r) {
    for (const std::string &req : later)
      for (CloseAt at : kCloses) {
        ZavTcpClient c;
        ASSERT_TRUE(c.Connect(srv.CommandPort())) << "round " << r << ", " << req;
        c.Send(req + "\r\n");
        Drop(c, at);
      }
    for (CloseAt at : kCloses) {
      ZavTcpClient c;
      ASSERT_TRUE(c.Connect(srv.CommandPort()));
      c.Send(batch);
      Drop(c, at);
      // A valid request, then a line the server refuses and closes on.
      ZavTcpClient d;
      ASSERT_TRUE(d.Connect(srv.CommandPort()));
      d.Send("00D:" + Field("Net01") + "00" + Field("n@example.org") + "1\r\n" + badLine);
      Drop(d, at);
      ZavTcpClient e;
      ASSERT_TRUE(e.Connect(srv.CommandPort()));
      e.Send("00Q:00\r\n" + badLine);
      Drop(e, at);
    }
    ASSERT_TRUE(srv.Running()) << "the server died in round " << r;
  }
  ExpectAlive(srv);

  // Requests made and abandoned still take effect: the mutes and the
  // administrator are in the saved lists after a flush.
  ZavTcpClient f;
  ASSERT_TRUE(f.Connect(srv.CommandPort()));
  ASSERT_TRUE(f.SendLine("00Q:00"));
  std::string line;
  ASSERT_TRUE(f.ReadLine(line, 10000));
  EXPECT_EQ(line, "+OK");
  const std::string mutes = ReadFile(srv.Dir() + "/mutes.dat");
  EXPECT_NE(mutes.find(ZAVSourceIdFromString("m@example.org")), std::string::npos) << mutes;
  EXPECT_NE(mutes.find(ZAVSourceIdFromString("n@example.org")), std::string::npos) << mutes;
  const std::string admins = ReadFile(srv.Dir() + "/admins.dat");
  EXPECT_NE(admins.find(ZAVSourceIdFromString("a@example.org")), std::string::npos) << admins;
  srv.Stop();
}

// ---------------------------------------------------------------------------
// Clients

// salt "s1", password "secret": SHA-256 of "s1secret".
const std::string kPrivHash = "s1:f9b1214b8df1807692f471b9644de543bee606254884c13ba2e18f598eb2924d";

std::string Handshake(const std::string &email, const std::string &call, const std::string &net, uint32_t cef)
{
  return "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>secret</PW> <ON>" + call +
         "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT> <CEF>" + std::to_string(cef) +
         "</CEF>";
}

// C logs into Lobby (the extended list format) and does not wait for the
// answer.
void Login(ZavTcpClient &c, ZavServer &srv, const std::string &email, const std::string &call)
{
  ASSERT_TRUE(c.Connect(srv.ClientPort()));
  ASSERT_TRUE(c.SendLine(Handshake(email, call, "Lobby", 2)));
}

TEST(ContextLifetimesE2E, ClientsHangingUpRightAfterARequest)
{
  ZavServerOptions o;
  o.NetworksText = "Lobby|OwnerEMail=o@example.org\nNet01\n";
  o.ServerExtra = "StandalonePrivilegedPasswordHash=" + kPrivHash +
                  "\nMaxConnectionsPerAddress=0\nMaxConnectionsPerAddressPerMeasureTime=600\n"
                  "MaxConnectionsPerAddressMeasureTime=5\n";
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());

  // A listener that stays, so that every request has somebody to reach.
  ZavTcpClient stay;
  ASSERT_NO_FATAL_FAILURE(Login(stay, srv, "s@example.org", "SSS"));

  std::string frame(size_t(ZAVGsmLongBytes), '\0');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = char(i * 7);
  const std::string idS = ZAVSourceIdFromString("s@example.org");
  const std::vector<std::string> requests = {
      "",  // nothing: gone right after the handshake
      "TX0\r\n",
      "TX0\r\nTX1\r\n" + frame,
      "TM:<ID></ID><MS>hello</MS>\r\n",
      "TM:<ID>" + idS + "</ID><MS>private</MS>\r\n",
      "ST:1\r\n",
      "MC:<ID>" + idS + "</ID><TI>60</TI>\r\n",
      "AT:<EA>t@example.org</EA>\r\n",
      "MVU:" + Field(idS) + Field("Net01") + "01\r\n",
      "TX0\r\nRX0\r\n",
  };
  const int rounds = Rounds(4);
  for (int r = 0; r < rounds; ++r) {
    for (const std::string &req : requests)
      for (CloseAt at : kCloses) {
        // The network owner, with the move extension and the COUNT list;
        // its previous connection may still be on its way out (DUPL).
        const std::string login = Handshake("o@example.org", "OOO", "Lobby", 0x400 | 2) + "\r\n";
        ZavTcpClient c;
        if (req.empty()) {
          ASSERT_TRUE(c.Connect(srv.ClientPort()));
          c.Send(login);
        } else {
          std::string answer;
          ASSERT_TRUE(ZavWaitFor(
              [&] {
                c.Close();
                std::string version;
                return c.Connect(srv.ClientPort()) && c.Send(login) && c.ReadLine(version, 5000) &&
                       c.ReadLine(answer, 5000) && answer.find("<AL>NETOWNER</AL>") != std::string::npos;
              },
              10000))
              << "round " << r << ": " << answer;
          c.Send(req);
        }
        Drop(c, at == CloseAt::After ? CloseAt::During : at);
      }
    stay.ReadAvailable(1);
    ASSERT_TRUE(srv.Running()) << "the server died in round " << r;
  }
  ExpectAlive(srv);
  srv.Stop();
}

TEST(ContextLifetimesE2E, ListenersHangingUpWhileFramesAreSentToThem)
{
  // The heartbeat sends relayed frames itself while the listeners' workers
  // close their sockets: a listener gone at any point must take nothing
  // down, and no frame may reach a connection that took over its
  // descriptor (each newcomer's first line is the server's version).
  ZavServerOptions o;
  o.NetworksText = "Lobby\n";
  o.ServerExtra = "MaxSpeechTime=1800\nMaxConnectionsPerAddress=0\nMaxConnectionsPerAddressPerMeasureTime=6000\n"
                  "MaxConnectionsPerAddressMeasureTime=5\n";
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());

  ZavTcpClient stay, talker;
  ASSERT_NO_FATAL_FAILURE(Login(stay, srv, "s@example.org", "SSS"));
  ASSERT_NO_FATAL_FAILURE(Login(talker, srv, "t@example.org", "TTT"));
  // Asked for the transmitter until it is granted (a request made before
  // the client has joined is not one).
  std::string in;
  const auto granted = [&] {
    for (;;) {
      const int32_t n = ZAVServerMessageSize(in);
      if (n <= 0) return false;
      const bool approval = uint8_t(in[0]) == zsm_TxApproval;
      in.erase(0, size_t(n));
      if (approval) return true;
    }
  };
  std::string line;
  ASSERT_TRUE(talker.ReadLine(line) && talker.ReadLine(line));
  ASSERT_TRUE(ZavWaitFor(
      [&] {
        talker.SendLine("TX0");
        in += talker.ReadAvailable(200);
        return granted();
      },
      10000));
  std::string frame(size_t(ZAVGsmLongBytes), '\0');
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = char(i * 11 + 3);
  std::atomic<bool> stop{false};
  std::thread talk([&] {
    while (!stop.load()) {
      if (!talker.Send("TX1\r\n" + frame)) return;
      talker.ReadAvailable(50);
    }
  });
  struct StopTalk {
    std::atomic<bool> &stop;
    std::thread &talk;
    ~StopTalk()
    {
      stop.store(true);
      if (talk.joinable()) talk.join();
    }
  } stopTalk{stop, talk};
  ASSERT_TRUE(ZavWaitFor([&] { return stay.ReadAvailable(100).find(char(zsm_SoundLong)) != std::string::npos; }, 10000))
      << "no frame reaches the listener";

  constexpr int kPerRound = 8;
  const int rounds = Rounds(4);
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::unique_ptr<ZavTcpClient>> ls;
    for (int i = 0; i < kPerRound; ++i) {
      ls.push_back(std::make_unique<ZavTcpClient>());
      const std::string n = std::to_string(r) + "-" + std::to_string(i);
      ASSERT_NO_FATAL_FAILURE(Login(*ls.back(), srv, "l" + n + "@example.org", "L" + n));
    }
    for (int i = 0; i < kPerRound; ++i) {
      std::string version, answer;
      ASSERT_TRUE(ls[size_t(i)]->ReadLine(version, 5000)) << "round " << r << " listener " << i;
      EXPECT_TRUE(!version.empty() && version.find_first_not_of("0123456789") == std::string::npos)
          << "round " << r << ": " << version;
      ASSERT_TRUE(ls[size_t(i)]->ReadLine(answer, 5000)) << "round " << r << " listener " << i;
      EXPECT_NE(answer.find("<AL>OK</AL>"), std::string::npos) << "round " << r << ": " << answer;
    }
    for (int i = 0; i < kPerRound; ++i) Drop(*ls[size_t(i)], kCloses[size_t((i + r) % 4)]);
    stay.ReadAvailable(1);
    ASSERT_TRUE(srv.Running()) << "the server died in round " << r;
  }
  stop.store(true);
  talk.join();
  ExpectAlive(srv);
  srv.Stop();
}

// ---------------------------------------------------------------------------
// Clients and a system manager that answers late

const char kManagerPassword[] = "Secr3tPw";

std::string ManagerSection(int port)
{
  return "[Manager]\nManagerEnabled=yes\nManagerAddress=127.0.0.1\nManagerPort=" + std::to_string(port) +
         "\nManagerAuthEMail=owner@example.org\nManagerAuthPassword=" + kManagerPassword +
         "\nManagerReconnectInterval=1\nManagerDelayAfterConnect=1\nManagerActivityTimeout=8\n"
         "ManagerConnectTimeout=2\nManagerLogDebug=9\n";
}

TEST(ContextLifetimesE2E, ClientsLeavingWhileTheirVerdictIsPending)
{
  ZavFakeSysMan fake;
  fake.SetMEF("8");
  fake.SetDefaultAnswer("ACCESS");
  ZavServerOptions o;
  o.NetworksText = "Lobby\n";
  o.ServerExtra = "ManagerMode=ZAV\nMaxConnectionsPerAddress=0\nMaxConnectionsPerAddressPerMeasureTime=600\n"
                  "MaxConnectionsPerAddressMeasureTime=5\n";
  o.MoreSections = ManagerSection(fake.Port());
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_TRUE(fake.WaitForAck(15000));
  ASSERT_TRUE(srv.WaitForOutput("Manager[0]: Operating", 10000));

  const int rounds = Rounds(2);
  for (int r = 0; r < rounds; ++r) {
    // Gone while the verdict is on its way: it comes after the network has
    // let go of them (its periodic work runs every 500 ms).
    fake.SetAnswerDelay(700);
    const int asked = int(fake.LinesWith("ZC:").size());
    const int sent = fake.AnswersSent();
    const int kGone = 10;
    for (int i = 0; i < kGone; ++i) {
      ZavTcpClient c;
      ASSERT_TRUE(c.Connect(srv.ClientPort()));
      c.Send(Handshake("c" + std::to_string(i) + "@example.org", "CCC", "Lobby", 0) + "\r\n");
      // Some leave once the request reached the manager.
      if (i % 2) fake.WaitForLine("ZC:", 2000, size_t(asked + i));
      Drop(c, i % 3 == 0 ? CloseAt::Reset : CloseAt::Before);
    }
    const int questions = int(fake.LinesWith("ZC:").size()) - asked;
    EXPECT_GT(questions, 0) << "no client reached the manager";
    ASSERT_TRUE(ZavWaitFor([&] { return fake.AnswersSent() >= sent + questions; }, 10000));

    // Present when the link comes back and asks again, gone meanwhile.
    fake.SetAnswerDelay(50);
    std::vector<std::unique_ptr<ZavTcpClient>> present;
    for (int i = 0; i < 6; ++i) {
      present.push_back(std::make_unique<ZavTcpClient>());
      ASSERT_TRUE(present.back()->Connect(srv.ClientPort()));
      present.back()->SendLine(Handshake("p" + std::to_string(i) + "@example.org", "PPP", "Lobby", 0));
      std::string version, answer;
      present.back()->ReadLine(version, 5000);
      present.back()->ReadLine(answer, 5000);
    }
    const int before = fake.Connections();
    fake.SetAnswerDelay(700);
    fake.CloseConnection();
    ASSERT_TRUE(ZavWaitFor([&] { return fake.Connections() > before; }, 15000));
    ASSERT_TRUE(fake.WaitForAck(10000));
    // The link asks for the present clients again; they go one by one.
    for (size_t i = 0; i < present.size(); ++i) {
      present[i]->ReadAvailable(int(i) * 15);
      Drop(*present[i], i % 2 ? CloseAt::Reset : CloseAt::Before);
    }
    const int again = fake.AnswersSent();
    ZavWaitFor([&] { return fake.AnswersSent() >= again + int(present.size()); }, 3000);
    ASSERT_TRUE(srv.Running()) << "the server died in round " << r;
  }
  ExpectAlive(srv);
  srv.Stop();
}

}  // namespace
