// The hard bound on a client's unsent output: the rule that derives it from
// OutputBufferLimit, the timed limit and the client list, and the network
// that sets it on every listed client when it rebuilds its lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>

#include "zav_fake_network.h"

namespace {

TEST(ClientOutputBound, RuleTable)
{
  const int32_t burst = ZAVOutputBoundFrames * ZAVOutputBoundFrameBytes;
  ASSERT_EQ(burst, 16400);
  struct Case {
    const char *name;
    int32_t limit;
    int64_t timed, list;
    int32_t bound;
  } cases[] = {
      {"default limit, small list", 131072, 8 * 1700 + 3 * 2000, 2000, 4 * 131072},
      {"smallest limit: the floor", 4096, 8 * 1700 + 3 * 2000, 2000, 8 * 1700 + 3 * 2000 + 2000 + burst},
      {"long activity timeout", 4096, 30 * 1700, 0, 30 * 1700 + burst},
      {"large list over the multiple", 131072, 8 * 1700 + 3 * 400000, 400000,
       8 * 1700 + 3 * 400000 + 400000 + burst},
      {"largest limit", 16777216, 0, 0, 4 * 16777216},
      {"no list, no timed limit", 4096, 0, 0, burst},
      {"negative parts count as none", -1, -5, -5, burst},
      {"beyond 32 bits", 131072, int64_t(INT32_MAX), 1000, INT32_MAX},
  };
  for (const Case &k : cases) EXPECT_EQ(ZAVClientOutputBound(k.limit, k.timed, k.list), k.bound) << k.name;
}

// A client that records the bound the network gives it.
class TBoundClient : public TFakeClient {
 public:
  using TFakeClient::TFakeClient;
  void vSetOutputBound(int32_t bytes) override
  {
    Bound = bytes;
    ++Sets;
  }
  int32_t Bound = -1;
  int Sets = 0;
};

class NetworkOutputBound : public NetworkTest {
 protected:
  TBoundClient *JoinBound(const std::string &email, const std::string &description = "Descr")
  {
    auto *c = new TBoundClient(&Env, Net.get(), email, "CALL");
    Svc.Contexts.Add(c);
    c->f_Description = description;
    c->BuildListLines();
    Post(snc_HandshakeClient, c);
    Run();
    Post(snc_AttachNetwork, c);
    Run();
    Tick();
    return c;
  }
  int32_t Expected() const
  {
    return ZAVClientOutputBound(Net->f_Options.OutputBufferLimit, int64_t(Net->f_OutputLimitDyn),
                                int64_t(std::max(Net->f_ClientsV0.size(), Net->f_ClientsV1FU.size())));
  }
};

TEST_F(NetworkOutputBound, EveryListedClientGetsTheBoundOfTheCurrentList)
{
  Make();
  Svc.ActivitySec = 8;
  Net->f_Options.OutputBufferLimit = 4096;
  TBoundClient *a = JoinBound("a@example.org");
  TBoundClient *b = JoinBound("b@example.org");
  ASSERT_EQ(Net->f_VisualBias.Count(), 2);
  const int32_t two = Expected();
  EXPECT_EQ(a->Bound, two);
  EXPECT_EQ(b->Bound, two);
  // The timed limit and a full list fit under it with the burst.
  EXPECT_GE(two, int32_t(Net->f_OutputLimitDyn + Net->f_ClientsV0.size()) + 16400);

  // A client with a long line makes the list, and every bound, longer.
  TBoundClient *c = JoinBound("c@example.org", std::string(1500, 'd'));
  const int32_t three = Expected();
  EXPECT_GT(three, two + 1500);
  for (TBoundClient *x : {a, b, c}) EXPECT_EQ(x->Bound, three);

  // It leaves: the bound of the others follows the shorter list.
  Leave(c);
  Tick();
  EXPECT_EQ(Net->f_VisualBias.Count(), 2);
  EXPECT_EQ(a->Bound, two);
  EXPECT_EQ(b->Bound, two);

  // With the default limit the multiple rules a small network.
  Net->f_Options.OutputBufferLimit = 131072;
  JoinBound("d@example.org");
  EXPECT_EQ(a->Bound, 4 * 131072);
}

}  // namespace
