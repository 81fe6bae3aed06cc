// The flushdata answer: "+OK" when every save of that flush was written,
// "-ERROR" when one of them failed -- whatever happened to earlier saves
// (a failed save written by its retry since, a failed earlier flush).
// Driven through the heartbeat pass and the service thread's queue, by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav_core_fixture.h"

namespace {

class FlushAnswer : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Core.LoadNetworks();
    // A directory that is a plain file: nothing can be staged below it
    // (permissions would not stop root).
    Core.Dir.Write("not-a-dir", "x");
  }

  void MutesWritable(bool writable)
  {
    S.MutesFileName = U16(Core.File(writable ? "mutes.dat" : "not-a-dir/mutes.dat"));
  }
  // One heartbeat pass, then the service thread's work on what it posted.
  void Pass()
  {
    S.Pinger();
    S._tr_ProcessMainQueue();
  }
  // A change of the mutes list, saved on its own.
  void SaveMutes()
  {
    S.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_MutesListChanged));
    Pass();
  }
  // The save retry's pause has passed: the next pass saves again.
  void RetryLater()
  {
    g_FakeTick += TZAVService::SaveRetryPauseMs;
    Pass();
  }
  // A flushdata request (every list saved, then the answer).
  std::string Flush()
  {
    auto flush = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelFlushData);
    flush->f_RequestId = 42;
    S.ServQueue_Post(std::move(flush));
    Pass();
    std::string answer;
    TZAVSVCNetQueueRecord *rec = nullptr;
    while (S.f_ServQueue.PopRecords(&rec, 1) == 1) {
      if (rec->f_Code == snc_ChannelCommandAnswer && rec->f_RequestId == 42) answer = rec->f_Text1;
      delete rec;
    }
    return answer;
  }

  // The codes of what the heartbeat posted to the service thread, left in
  // the main queue.
  std::vector<int> MainQueueCodes()
  {
    std::vector<TZAVSVCMainQueueRec *> recs;
    TZAVSVCMainQueueRec *rec = nullptr;
    while (S.f_MainQueue.PopRecords(&rec, 1) == 1) recs.push_back(rec);
    std::vector<int> codes;
    for (TZAVSVCMainQueueRec *r : recs) {
      codes.push_back(r->f_Code);
      S.f_MainQueue.Push(r);
    }
    return codes;
  }
  // The answers waiting in the server queue for request id 42 and 7; the
  // other records are run by the next pass.
  std::string AnswersTo(int32_t requestId)
  {
    std::vector<TZAVSVCNetQueueRecord *> recs;
    TZAVSVCNetQueueRecord *rec = nullptr;
    while (S.f_ServQueue.PopRecords(&rec, 1) == 1) recs.push_back(rec);
    std::string answers;
    for (TZAVSVCNetQueueRecord *r : recs) {
      if (r->f_RequestId == requestId) answers += r->f_Text1;
      S.f_ServQueue.PushRecord(r);
    }
    return answers;
  }

  FakeTickScope Tick{1000};
  TCoreService Core;
  TZAVService &S = *Core.Svc;
};

TEST_F(FlushAnswer, TellsWhetherTheSavesOfThatFlushWereWritten)
{
  // Steps: w / x make the mutes file writable / not; s saves a change of
  // the mutes list on its own; r is the retry pass 5 s later; + and - are
  // flushes with the answer they must get.
  struct Case {
    const char *name;
    const char *steps;
  };
  const Case cases[] = {
      {"a failed save written by its retry", "xswr+"},
      {"a failed save written by a later change", "xsws+"},
      {"the flush's own save fails", "x-"},
      {"a failed save failing again in the flush", "xs-"},
      {"the flush fails after a good save", "sx-"},
      {"a failed flush, then a good one", "x-w+"},
      {"a failed flush, its retry, then a flush", "x-wr+"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MutesWritable(true);
    ASSERT_EQ(Flush(), "+OK\r\n");  // a clean start for every case
    for (const char *p = c.steps; *p != 0; ++p) {
      switch (*p) {
        case 'w': MutesWritable(true); break;
        case 'x': MutesWritable(false); break;
        case 's': SaveMutes(); break;
        case 'r': RetryLater(); break;
        case '+': EXPECT_EQ(Flush(), "+OK\r\n") << "step " << (p - c.steps); break;
        case '-': EXPECT_EQ(Flush(), "-ERROR\r\n") << "step " << (p - c.steps); break;
        default: FAIL() << *p;
      }
    }
    g_FakeTick += TZAVService::SaveRetryPauseMs;  // nothing carried into the next case
  }
  EXPECT_EQ(ReadFile(Core.File("mutes.dat")).rfind(ZAVSVCListFileHeader, 0), 0u);
}

TEST_F(FlushAnswer, WaitsForARereadTakenBeforeItAndCoversWhatItRead)
{
  // A reread of the admins file and a flush, taken in that order by one
  // pass. The reread goes to the service thread right behind the pass's
  // saves; the flush answers only once the reread's lists came back and
  // every list was saved again with them.
  auto reread = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelReread);
  reread->f_Arg1 = smq_ReReadAdmins;
  reread->f_RequestId = 7;
  S.ServQueue_Post(std::move(reread));
  auto flush = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelFlushData);
  flush->f_RequestId = 42;
  S.ServQueue_Post(std::move(flush));
  S.Pinger();
  const std::vector<int> saves = {smq_SaveMutes,  smq_SaveBlocks, smq_SaveAdmins,
                                  smq_SaveModes,  smq_SaveRights, smq_SaveNotices};
  std::vector<int> expected = saves;
  expected.push_back(smq_ReReadAdmins);
  EXPECT_EQ(MainQueueCodes(), expected) << "the flush answered before the reread it came after";

  // The service thread saves, then reads the file back: its lists and its
  // end go to the heartbeat, the flush is still unanswered.
  S._tr_ProcessMainQueue();
  EXPECT_EQ(AnswersTo(7), "+OK\r\n");
  EXPECT_EQ(AnswersTo(42), "");
  S.Pinger();
  expected = saves;
  expected.push_back(smq_FlushDone);
  EXPECT_EQ(MainQueueCodes(), expected);
  S._tr_ProcessMainQueue();
  EXPECT_EQ(AnswersTo(42), "+OK\r\n");

  // A flush taken alone answers after the saves of its own pass.
  auto alone = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelFlushData);
  alone->f_RequestId = 42;
  S.ServQueue_Post(std::move(alone));
  S.Pinger();
  EXPECT_EQ(MainQueueCodes(), expected);
}

}  // namespace
