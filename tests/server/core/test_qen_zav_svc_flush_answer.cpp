// The flushdata answer: "+OK" when every save of that flush was written,
// "-ERROR" when one of them failed -- whatever happened to earlier saves
// (a failed save written by its retry since, a failed earlier flush).
// Driven through the heartbeat pass and the service thread's queue, by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "zav_core_fixture.h"
#include "zav_replaced_new.h"

namespace {

// A reread of the admins file and a flushdata request, as a command
// connection hands them to the heartbeat.
void PostRereadOfAdmins(TZAVService &s, int32_t requestId = 0)
{
  auto reread = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelReread);
  reread->f_Arg1 = smq_ReReadAdmins;
  reread->f_RequestId = requestId;
  s.ServQueue_Post(std::move(reread));
}

void PostFlush(TZAVService &s, int32_t requestId = 42)
{
  auto flush = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelFlushData);
  flush->f_RequestId = requestId;
  s.ServQueue_Post(std::move(flush));
}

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
    PostFlush(S);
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
  PostRereadOfAdmins(S, 7);
  PostFlush(S);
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
  PostFlush(S);
  S.Pinger();
  EXPECT_EQ(MainQueueCodes(), expected);
}

TEST_F(FlushAnswer, SavesAgainOnceForTheRereadsItWaitsForNotOncePerReread)
{
  // Three rereads and a flush; the rereads end in three passes. Only the
  // pass that takes the last of them saves every list again.
  Core.Dir.Write("admins.dat", "");
  for (int i = 0; i < 3; ++i) PostRereadOfAdmins(S);
  PostFlush(S);
  S.Pinger();
  std::vector<TZAVSVCMainQueueRec *> rereads;
  TZAVSVCMainQueueRec *rec = nullptr;
  while (S.f_MainQueue.PopRecords(&rec, 1) == 1) {
    if (rec->f_Code == smq_ReReadAdmins)
      rereads.push_back(rec);
    else
      delete rec;  // the flush's own saves
  }
  ASSERT_EQ(rereads.size(), 3u);
  std::vector<int> after;
  for (TZAVSVCMainQueueRec *r : rereads) {
    S.f_MainQueue.Push(r);
    S._tr_ProcessMainQueue();
    S.Pinger();
    for (int code : DrainMainQueue(S)) after.push_back(code);
  }
  const std::vector<int> expected = {smq_SaveMutes,  smq_SaveBlocks,  smq_SaveAdmins, smq_SaveModes,
                                     smq_SaveRights, smq_SaveNotices, smq_FlushDone};
  EXPECT_EQ(after, expected);
}

TEST(FlushAnswerWithoutMemory, AFailedAllocationAroundARereadNeitherHoldsNorHastensTheFlush)
{
  if (!ZAVReplacedNew()) GTEST_SKIP() << "this build cannot replace operator new";
  // A reread of an admins file that holds one administrator, then a flush;
  // the Nth allocation fails while the reread is handed over and read. The
  // flush answers once, within a few passes, behind a save of the admins
  // list that holds what the reread gave the network (the administrator,
  // or nothing when the reread failed).
  FakeTickScope tick{1000};
  const std::string kAlice = "+/fGrsHUKAt8JwTBwEeL1gcz";
  TZAVSVCWriteArray file;
  {
    TCoreService other;
    other.LoadNetworks();
    TZAVSVCAdminData d;
    d.ID = kAlice;
    d.ClientType = clt_PC;
    d.Time = 1700000000;
    ASSERT_TRUE(other.Net(1)->NetAddAdminFromData(d));
    other.Svc->_tm_GetAdminsLines(file);
    ASSERT_EQ(file.size(), 1u);
  }
  bool reachedEnd = false;
  for (int64_t n = 1; !reachedEnd && n < 400; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    TCoreService core;
    core.LoadNetworks();
    TZAVService &s = *core.Svc;
    ASSERT_TRUE(WriteGeneratedListFile(s.AdminsFileName, s.DataDir, file));
    PostRereadOfAdmins(s);
    PostFlush(s);
    s._tm_ProcessServQueue();

    // The pass that hands the reread over, then the service thread reading
    // it; more records than one batch wait in front of what it posts.
    t_FailAllocationIn = n;
    try {
      s.Pinger();
    } catch (...) {
    }
    const int64_t left = t_FailAllocationIn;
    t_FailAllocationIn = 0;
    for (int i = 0; i < 2 * TZAVService::ServQueueBatch; ++i)
      s.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_MemoryReportAnswerLine));
    t_FailAllocationIn = left;
    try {
      s._tr_ProcessMainQueue();
    } catch (...) {
    }
    reachedEnd = t_FailAllocationIn != 0;
    t_FailAllocationIn = 0;

    int answers = 0;
    bool savedAlice = false, answeredWithAlice = false;
    for (int pass = 0; pass < 6; ++pass) {
      g_FakeTick += 100;
      s.Pinger();
      std::vector<TZAVSVCMainQueueRec *> recs;
      TZAVSVCMainQueueRec *rec = nullptr;
      while (s.f_MainQueue.PopRecords(&rec, 1) == 1) recs.push_back(rec);
      for (TZAVSVCMainQueueRec *r : recs) {
        if (r->f_Code == smq_SaveAdmins)
          savedAlice = std::find(r->f_Lines.begin(), r->f_Lines.end(), file[0]) != r->f_Lines.end();
        if (r->f_Code == smq_FlushDone) {
          ++answers;
          answeredWithAlice = savedAlice;
        }
        s.f_MainQueue.Push(r);
      }
      s._tr_ProcessMainQueue();
    }
    EXPECT_EQ(answers, 1) << "the flush answered " << answers << " times";
    const bool inList = core.Net(1)->f_AdminsByHash.FindObject(kAlice) != nullptr;
    EXPECT_EQ(answeredWithAlice, inList) << "the flush answered behind a save without what the reread read";
    if (HasFailure()) return;
  }
  EXPECT_TRUE(reachedEnd) << "every allocation tried fails";
}

// Changes held behind a reread, and a flush held behind them, go on once
// the reread ended, even when its end was taken without memory: two
// allocations in a row fail (a step and the log line of its failure) at
// each point in turn. Nothing stays held for good: a later pass lets go
// of what the reread's end could not, and a change taken afterwards goes
// through at once.
TEST(FlushAnswerWithoutMemory, ChangesHeldBehindARereadGoOnWhenItsEndFailed)
{
  if (!ZAVReplacedNew()) GTEST_SKIP() << "this build cannot replace operator new";
  FakeTickScope tick{1000};
  const std::vector<std::string> held = {ZAVSourceIdFromString("a@example.org"),
                                         ZAVSourceIdFromString("b@example.org"),
                                         ZAVSourceIdFromString("c@example.org")};
  const std::string later = ZAVSourceIdFromString("d@example.org");
  auto postAdminAdd = [](TCoreService &core, const std::string &id) {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelAdmin);
    rec->f_Target = core.Net(1);
    rec->f_Arg1 = 1;
    rec->f_Text1 = id;
    core.Svc->ServQueue_Post(std::move(rec));
  };
  bool reachedEnd = false;
  for (int64_t n = 1; !reachedEnd && n < 400; ++n) {
    SCOPED_TRACE("allocations " + std::to_string(n) + " and " + std::to_string(n + 1) + " fail");
    TCoreService core;
    core.LoadNetworks();
    core.Dir.Write("admins.dat", "");
    TZAVService &s = *core.Svc;
    PostRereadOfAdmins(s);
    for (const std::string &id : held) postAdminAdd(core, id);
    PostFlush(s);
    s._tm_ProcessServQueue();
    ASSERT_EQ(s.f_tmHeld.size(), held.size() + 1);
    // The reread is handed over and read; its lists and end come back.
    s.f_PassFlags = 0;
    s._tm_PostSaves();
    s._tr_ProcessMainQueue();

    t_FailAllocationIn = n;
    t_FailAllocationRun = 2;
    try {
      s._tm_ProcessServQueue();
    } catch (...) {
    }
    reachedEnd = t_FailAllocationRun > 1;
    t_FailAllocationIn = 0;
    t_FailAllocationRun = 1;

    for (int pass = 0; pass < 3; ++pass) {
      g_FakeTick += 100;
      s.Pinger();
      s._tr_ProcessMainQueue();
    }
    EXPECT_TRUE(s.f_tmHeld.empty()) << s.f_tmHeld.size() << " records still held";
    for (const std::string &id : held)
      EXPECT_NE(core.Net(1)->f_AdminsByHash.FindObject(id), nullptr) << "a held change was lost";
    postAdminAdd(core, later);
    s.Pinger();
    EXPECT_NE(core.Net(1)->f_AdminsByHash.FindObject(later), nullptr) << "a later change is still held";
    if (HasFailure()) return;
  }
  EXPECT_TRUE(reachedEnd) << "every allocation tried fails";
}

}  // namespace
