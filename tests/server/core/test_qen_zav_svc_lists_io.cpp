// The persisted lists on the service thread's side: a save written through
// the file mover and reread from the same file, the hook program with its
// arguments, change ids, failed saves, and the reread answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "qen_zav_svc_admins_list.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_svc_notices_list.h"
#include "zav_core_fixture.h"

namespace {

const std::string kAlice = "+/fGrsHUKAt8JwTBwEeL1gcz";
const std::string kBob = "EKw5BWpLbx9oBNckUY/y3AfD";

// Builds admin data with only the ID, city, client type and time filled in; every other field
// keeps its default.
TZAVSVCAdminData Admin(const std::string &id, const std::string &city, Int64 time)
{
  TZAVSVCAdminData d;
  d.ID = id;
  d.CT = city;
  d.ClientType = clt_PC;
  d.Time = time;
  return d;
}

// The service's own log lines, collected on the calling thread.
struct TLogCollector {
  // Every line drained from the service, in the order PopLogLine returned them.
  std::vector<std::u16string> Lines;
  // Set by Attach. Drain dereferences it, so Attach must run before the service logs anything.
  TZAVService *Svc = nullptr;
  // Static callback: the service passes back the f_OnLogData pointer, and Drain pops lines until
  // PopLogLine reports none left.
  static void Drain(void *data)
  {
    auto *c = static_cast<TLogCollector *>(data);
    std::u16string l;
    while (c->Svc->PopLogLine(l)) c->Lines.push_back(l);
  }
  // Registers Drain with this collector as its data and switches on f_RunHooksInline, so the
  // collector must outlive any logging the service does.
  void Attach(TZAVService &s)
  {
    Svc = &s;
    s.f_RunHooksInline = true;
    s.f_OnLog = &Drain;
    s.f_OnLogData = this;
  }
  // Plain substring search over all collected lines. It returns false when nothing was logged.
  bool Has(const std::u16string &part) const
  {
    for (const auto &l : Lines)
      if (l.find(part) != std::u16string::npos) return true;
    return false;
  }
};

// Pops at most one record and returns null when the queue gives none. The caller then owns the
// record, which is why the tests wrap it in unique_ptr or delete it.
TZAVSVCNetQueueRecord *TakeOne(TZAVService &s)
{
  TZAVSVCNetQueueRecord *rec = nullptr;
  return s.f_ServQueue.PopRecords(&rec, 1) == 1 ? rec : nullptr;
}

TEST(ListsIO, AdminsSavedThenRereadComeBackPerNetwork)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  // Both admins go to network 1 only. Network 0 stays empty, which is why its list comes back with
  // a count of zero below.
  ASSERT_TRUE(core.Net(1)->NetAddAdminFromData(Admin(kAlice, "Town", 1700000000)));
  ASSERT_TRUE(core.Net(1)->NetAddAdminFromData(Admin(kBob, "City", 1700000100)));
  TZAVSVCWriteArray lines;
  s._tm_GetAdminsLines(lines);
  ASSERT_EQ(lines.size(), 2u);
  // The written file must be exactly the header followed by the generated lines in their order.
  ASSERT_TRUE(WriteGeneratedListFile(s.AdminsFileName, s.DataDir, lines));
  const std::string text = ReadFile(core.File("admins.dat"));
  EXPECT_EQ(text, std::string(ZAVSVCListFileHeader) + lines[0] + lines[1]);
  // Written 0600 (no file to take a mode from).
  struct stat st;
  ASSERT_EQ(::stat(core.File("admins.dat").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The reread posts one snc_UpdateAdminsList record onto f_ServQueue, which TakeOne then takes.
  ASSERT_TRUE(s._tr_ReReadAdmins(s.AdminsFileName, true));
  std::unique_ptr<TZAVSVCNetQueueRecord> rec(TakeOne(s));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->f_Code, snc_UpdateAdminsList);
  EXPECT_EQ(rec->f_Arg1, 0);  // the file is as the server writes it: no rewrite
  // One list per loaded network, indexed by network number.
  ASSERT_EQ(rec->f_Lists.size(), 2u);
  // The casts rely on the admins reread carrying TZAVSVCAdminRecordSortedList objects in f_Lists.
  auto *net0 = static_cast<TZAVSVCAdminRecordSortedList *>(rec->f_Lists[0]);
  auto *net1 = static_cast<TZAVSVCAdminRecordSortedList *>(rec->f_Lists[1]);
  ASSERT_NE(net0, nullptr);
  ASSERT_NE(net1, nullptr);
  EXPECT_EQ(net0->Count(), 0);
  ASSERT_EQ(net1->Count(), 2);
  EXPECT_NE(net1->FindObject(kAlice), nullptr);
  EXPECT_EQ(net1->FindObject(kBob)->Data.CT, "City");
  // No reread slot stays behind.
  EXPECT_EQ(core.Net(0)->f_RereadSlot, nullptr);
  EXPECT_EQ(core.Net(1)->f_RereadSlot, nullptr);
}

TEST(ListsIO, AnEmptiedListIsWrittenWithTheHeaderOnly)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  TZAVSVCWriteArray lines;
  // No network has modes after LoadNetworks, so no line is generated and the file below is the
  // header alone.
  s._tm_GetModesLines(lines);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(WriteGeneratedListFile(s.ModesFileName, s.DataDir, lines));
  EXPECT_EQ(ReadFile(core.File("modes.dat")), std::string(ZAVSVCListFileHeader));
  // The header's length is fixed, so an empty list always gives a file of this size.
  EXPECT_EQ(ZAVSVCListFileHeader.size(), 65u);
}

TEST(ListsIO, ModesRoundTripAndANetworkWithoutALineLosesItsModes)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  // Only network 0 gets modes, so exactly one line is generated.
  core.Net(0)->SetAccessModes(ModesToStartValue(true, false));
  TZAVSVCWriteArray lines;
  s._tm_GetModesLines(lines);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(WriteGeneratedListFile(s.ModesFileName, s.DataDir, lines));
  ASSERT_TRUE(s._tr_ReReadModes(s.ModesFileName, true));
  std::unique_ptr<TZAVSVCNetQueueRecord> rec(TakeOne(s));
  ASSERT_NE(rec, nullptr);
  // One value per network, in network order.
  ASSERT_EQ(rec->f_Values.size(), 2u);
  EXPECT_EQ(rec->f_Values[0], ModesToUpdateValue(true, false));
  // Network 1 had no line in the file, so it gets 0 and loses any modes it had.
  EXPECT_EQ(rec->f_Values[1], 0);
}

TEST(ListsIO, ChangeIdsCountUpWithSixHexDigits)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  // Seventeen decimal digits, a dot, then at least six uppercase hex digits of the counter.
  const std::regex form("[0-9]{17}\\.[0-9A-F]{6,}");
  const std::string a = Utf16ToUtf8(s._tr_NextChangeId());
  const std::string b = Utf16ToUtf8(s._tr_NextChangeId());
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // The counter starts at zero and each call increments it first, so the first two ids end in
  // 000001 and 000002.
  EXPECT_EQ(a.substr(a.size() - 7), ".000001");
  EXPECT_EQ(b.substr(b.size() - 7), ".000002");
  // Worked example: 0xFFFFFF plus one is 0x1000000, printed as the seven digits 1000000, so six is
  // a minimum width, not a fixed one.
  s.f_ChangeCounter = 0xFFFFFF;
  const std::string c = Utf16ToUtf8(s._tr_NextChangeId());
  EXPECT_EQ(c.substr(c.size() - 8), ".1000000");
}

TEST(ListsIO, TheHookProgramGetsItsKindWordPathConfigPidAndChangeId)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  TLogCollector log;
  log.Attach(s);
  const std::string out = core.File("hook.out");
  // A path with a blank: quoted in the log line, one argument for the program.
  const std::string hook = core.Dir.Write("data hook.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp'\nmv '" +
                                                               out + ".tmp' '" + out + "'\n");
  // The script has to be executable for the service to start it.
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  // With LogData and LogExec on, the log is expected to carry both the save line and the EXEC line
  // checked below.
  s.DataChangeScript = U16(hook);
  s.LogData = true;
  s.LogExec = true;

  TZAVSVCMainQueueRec rec;
  rec.f_Code = smq_SaveMutes;
  s._tr_SaveList(&rec);
  // The script writes to a .tmp file and renames it, so once the output is nonempty it already
  // holds every argument.
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(out).empty(); }));
  const std::string args = ReadFile(out);
  // The script prints each argument on its own line, in this order: kind word, target file, config
  // file, process id, then the change id.
  const std::string expectPrefix = "MUTES\n" + core.File("mutes.dat") + "\n" + Utf16ToUtf8(s.ConfigFileName) + "\n" +
                                   std::to_string(::getpid()) + "\n";
  ASSERT_EQ(args.substr(0, expectPrefix.size()), expectPrefix);
  // This was the first save, so the change id ends in 000001.
  EXPECT_TRUE(std::regex_match(args.substr(expectPrefix.size()), std::regex("[0-9]{17}\\.000001\n")));
  EXPECT_TRUE(log.Has(u"Mutes are saved: " + U16(core.File("mutes.dat"))));
  // The hook path contains a blank, so the log quotes it; the kind word and the file path follow
  // unquoted.
  EXPECT_TRUE(log.Has(u"EXEC: \"" + U16(hook) + u"\" MUTES " + U16(core.File("mutes.dat"))));
  // The owner file has no hook.
  std::remove(out.c_str());
  TZAVSVCMainQueueRec owner;
  owner.f_Code = smq_SaveOwner;
  // Owner lines arrive ready-made in f_Lines, each ending with CRLF.
  owner.f_Lines = {"CALLSIGN||\r\n"};
  s._tr_SaveList(&owner);
  EXPECT_TRUE(log.Has(u"Owner is saved: "));
  // The counter is still 1: the owner save took no change id, consistent with no hook running for
  // it.
  EXPECT_EQ(s.f_ChangeCounter, 1);
}

TEST(ListsIO, AHookThatCannotStartIsLoggedAndTheSaveCounts)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TLogCollector log;
  log.Attach(s);
  // The path names no file, so the hook cannot start.
  s.DataChangeScript = U16(core.File("no-such-hook"));
  TZAVSVCMainQueueRec rec;
  rec.f_Code = smq_SaveBlocks;
  s._tr_SaveList(&rec);
  EXPECT_TRUE(log.Has(u"ERROR: EXEC: "));
  // The save went through anyway: the empty blocks list is written as the header alone.
  EXPECT_EQ(ReadFile(core.File("blocks.dat")), std::string(ZAVSVCListFileHeader));
  // No retry is scheduled: a hook that fails to start does not count as a failed save.
  EXPECT_EQ(s.f_SaveRetryBits.load(), 0u);
}

TEST(ListsIO, AFailedSaveKeepsTheOldFileAndIsTriedAgain)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TLogCollector log;
  log.Attach(s);
  // The target's directory is a plain file: nothing can be staged there
  // (permissions would not stop root).
  core.Dir.Write("not-a-dir", "x");
  // The target's parent is a regular file, so writing must fail.
  s.MutesFileName = U16(core.File("not-a-dir/mutes.dat"));
  // A hook is configured here so that its absence from the log below shows the failed save skipped
  // it.
  s.DataChangeScript = U16(core.File("never-run"));
  TZAVSVCMainQueueRec rec;
  rec.f_Code = smq_SaveMutes;
  rec.f_Lines = {"x\r\n"};
  s._tr_SaveList(&rec);
  EXPECT_TRUE(log.Has(u"ERROR: Saving list of muted clients: "));
  EXPECT_FALSE(log.Has(u"EXEC: "));
  // The mutes bit is set both in the retry mask and in the failed-save mask, and no other bit is
  // set.
  EXPECT_EQ(s.f_SaveRetryBits.load(), zpf_Mutes);
  EXPECT_EQ(s.f_trSaveFailed, zpf_Mutes);
}

TEST(ListsIO, AListThatCouldNotBeReadIsNotOverwritten)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  TLogCollector log;
  log.Attach(s);
  // An admins file the reader refuses as a whole (a directory).
  ASSERT_EQ(::mkdir(core.File("admins.dat").c_str(), 0700), 0);
  EXPECT_FALSE(s._tr_ReadAdmins());
  // The failed read leaves the admins bit in f_trReadFailed; the save below is expected to honour
  // that bit.
  EXPECT_EQ(s.f_trReadFailed & zpf_Admins, zpf_Admins);
  TZAVSVCMainQueueRec rec;
  rec.f_Code = smq_SaveAdmins;
  s._tr_SaveList(&rec);
  struct stat st;
  ASSERT_EQ(::stat(core.File("admins.dat").c_str(), &st), 0);
  // admins.dat is still the directory: the save did not replace the list that could not be read.
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A missing file is normal: nothing is held back.
  EXPECT_FALSE(s._tr_ReadMutesBlocks(s.f_trFast, 0, false, s.MutesFileName));
  EXPECT_EQ(s.f_trReadFailed & zpf_Mutes, 0u);
}

struct RereadAnswerCase {
  // Used by the instantiation's lambda as the test name suffix.
  const char *Name;
  TZAVSVCMainQueueCommand Code;
  const char *File;  // relative to the scratch dir; "" = the configured file
  bool Create;       // write an empty list file first
  // The expected f_Text1 of the snc_RereadDone record.
  const char *Answer;
};

class ListsIOReread : public ::testing::TestWithParam<RereadAnswerCase> {};

TEST_P(ListsIOReread, AnswersOkOrError)
{
  const RereadAnswerCase &c = GetParam();
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  ::mkdir(core.File("a-directory").c_str(), 0700);
  // An empty File means the configured file, which is admins.dat for the only case that uses it.
  if (c.Create) core.Dir.Write(std::string(c.File).empty() ? "admins.dat" : c.File, "");
  TZAVSVCMainQueueRec rec;
  rec.f_Code = c.Code;
  // An empty f_Text tells the reread to use the configured file name.
  rec.f_Text = std::string(c.File).empty() ? std::u16string() : U16(core.File(c.File));
  // The same id must come back on the done record.
  rec.f_RequestId = 7;
  s._tr_HandleReRead(&rec);
  // The answer rides on the reread's end, the last record posted.
  TZAVSVCNetQueueRecord *batch[8];
  // Up to eight records are taken, because list updates may come before the end record. The test
  // owns them and deletes them below.
  const int32_t n = s.f_ServQueue.PopRecords(batch, 8);
  ASSERT_GE(n, 1);
  EXPECT_EQ(batch[n - 1]->f_Code, snc_RereadDone);
  EXPECT_EQ(batch[n - 1]->f_RequestId, 7);
  EXPECT_EQ(batch[n - 1]->f_Text1, c.Answer);
  for (int32_t i = 0; i < n; ++i) delete batch[i];
}

// An existing empty file answers +OK whether it is the configured or a named one; a missing file
// or a directory answers -ERROR.
INSTANTIATE_TEST_SUITE_P(
    Table, ListsIOReread,
    ::testing::Values(RereadAnswerCase{"DefaultAdmins", smq_ReReadAdmins, "", true, "+OK\r\n"},
                      RereadAnswerCase{"NamedAdmins", smq_ReReadAdmins, "other.dat", true, "+OK\r\n"},
                      RereadAnswerCase{"UnreadableAdmins", smq_ReReadAdmins, "absent.dat", false, "-ERROR\r\n"},
                      RereadAnswerCase{"DirectoryIsRefused", smq_ReReadModes, "a-directory", false, "-ERROR\r\n"},
                      RereadAnswerCase{"NamedNotices", smq_ReReadNotices, "n.dat", true, "+OK\r\n"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST(ListsIO, RereadAllRunsSixRereadsThenEndsWithoutAnAnswer)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  // All six files exist, so none of the rereads fails on a missing file.
  for (const char *f : {"admins.dat", "mutes.dat", "blocks.dat", "modes.dat", "rights.dat", "notices.dat"})
    core.Dir.Write(f, "");
  TZAVSVCMainQueueRec rec;
  rec.f_Code = smq_ReReadAll;
  s._tr_HandleReRead(&rec);
  std::vector<int> codes;
  std::string answer;
  TZAVSVCNetQueueRecord *r;
  while ((r = TakeOne(s)) != nullptr) {
    codes.push_back(r->f_Code);
    answer += r->f_Text1;
    delete r;
  }
  // The order is fixed: blocks, mutes, admins, modes, rights, notices, then the end record.
  EXPECT_EQ(codes, (std::vector<int>{snc_UpdateBlocksList, snc_UpdateMutesList, snc_UpdateAdminsList,
                                     snc_UpdateModesList, snc_UpdateRightsList, snc_UpdateNoticesList,
                                     snc_RereadDone}));
  // No record carries answer text, because reread-all sends no reply.
  EXPECT_EQ(answer, "");
}

// A file in which no line reads as an entry but some line was refused is no
// list: the reread answers "-ERROR", names the file in the log and posts no
// list. A file without entries and without refused lines empties the list.
TEST(ListsIO, ARereadOfAFileWithOnlyRefusedLinesKeepsTheList)
{
  // C source text, none of whose lines reads as a list entry.
  const char kNoList[] = "#include <stdio.h>\nint main(void)\n{\n  return 0;\n}\n";
  const struct {
    TZAVSVCMainQueueCommand Code;
    const char *Text;
    const char *Answer;
  } cases[] = {
      {smq_ReReadAdmins, kNoList, "-ERROR\r\n"},  {smq_ReReadMutes, kNoList, "-ERROR\r\n"},
      {smq_ReReadBlocks, kNoList, "-ERROR\r\n"},  {smq_ReReadRights, kNoList, "-ERROR\r\n"},
      {smq_ReReadModes, kNoList, "-ERROR\r\n"},   {smq_ReReadNotices, kNoList, "-ERROR\r\n"},
      {smq_ReReadAdmins, "", "+OK\r\n"},           {smq_ReReadNotices, "# only a comment\n\n", "+OK\r\n"},
      {smq_ReReadMutes, "# only a comment\n", "+OK\r\n"},
  };
  // Each case gets a fresh core, so no list or failure bit carries over from the previous case.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Code)) + " " + c.Text);
    TCoreService core;
    core.LoadNetworks();
    TZAVService &s = *core.Svc;
    TLogCollector log;
    log.Attach(s);
    TZAVSVCMainQueueRec rec;
    rec.f_Code = c.Code;
    // Write returns the path, so f_Text names other.dat for every kind of list.
    rec.f_Text = U16(core.Dir.Write("other.dat", c.Text));
    s._tr_HandleReRead(&rec);
    std::vector<int> codes;
    std::string answer;
    while (TZAVSVCNetQueueRecord *r = TakeOne(s)) {
      codes.push_back(r->f_Code);
      answer += r->f_Text1;
      delete r;
    }
    EXPECT_EQ(answer, c.Answer);
    if (std::string(c.Answer) == "+OK\r\n") {
      // +OK means one list record followed by the end record.
      EXPECT_EQ(codes.size(), 2u) << "the list and the end";
    } else {
      // -ERROR means only the end record was posted, and the log names the file.
      EXPECT_EQ(codes, std::vector<int>{snc_RereadDone}) << "a list was posted";
      EXPECT_TRUE(log.Has(U16(core.File("other.dat")))) << "no log line names the file";
    }
  }
}

// A reread that raises answers at once, as one of a missing file does.
TEST(ListsIO, ARereadThatRaisesAnswersError)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  // The file itself is readable, so only the leftover slot can make the reread raise.
  core.Dir.Write("admins.dat", "");
  // A reread slot left behind makes the reread raise before it posts.
  core.Net(1)->f_RereadSlot = new TZAVSVCAdminRecordSortedList(false);
  TZAVSVCMainQueueRec rec;
  rec.f_Code = smq_ReReadAdmins;
  rec.f_RequestId = 7;
  s._tr_HandleReRead(&rec);
  // The first record taken is already the end, so nothing was posted before the raise.
  std::unique_ptr<TZAVSVCNetQueueRecord> end(TakeOne(s));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->f_Code, snc_RereadDone);
  EXPECT_EQ(end->f_Text1, "-ERROR\r\n");
  // No record follows the error answer.
  EXPECT_EQ(TakeOne(s), nullptr);
}

}  // namespace
