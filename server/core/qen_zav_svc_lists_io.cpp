// The persisted lists: rendering (heartbeat), saving with the hook program,
// reading at start and rereading on request (service thread).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "qen_file_mover.h"
#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_unixutils.h"
#include "qen_utf8.h"
#include "qen_zav_classes.h"
#include "qen_zav_svc_admins_list.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_intflags.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_svc_muteblock_list.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_notices_list.h"
#include "qen_zav_svc_rights_list.h"
#include "qen_zav_svc_server_id.h"

namespace {

// Writes V as uppercase hex, zero-padded to at least MinDigits digits, and widens each ASCII
// character to UTF-16; for example HexU(26, 6) gives "00001A".
std::u16string HexU(uint32_t v, int minDigits)
{
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", minDigits, v);
  std::string s(buf);
  return std::u16string(s.begin(), s.end());
}

// The part after the last '/', or the whole path when it has none: "/data/admins.txt" gives
// "admins.txt".
std::string NamePart(const std::string &path)
{
  const size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Whether the file exists at all (a read error of an absent file is normal).
bool FileExists(const std::u16string &path)
{
  // Any failure of stat counts as absent, so a file that cannot even be examined leaves the
  // read-failed bit unset.
  struct stat st;
  return ::stat(UnicodeToSystemCharset(path).c_str(), &st) == 0;
}

// A reread takes only regular files: a FIFO or device named by a request
// must not block or feed the service thread.
bool IsRegularFile(const std::u16string &path)
{
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer, and fstat then checks
  // the very object that was opened. A name that cannot be opened at all also counts as not
  // regular, so the request is refused.
  const int fd = ::open(UnicodeToSystemCharset(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok;
}

// One row for each save command: Bit is the list's bit in f_trReadFailed, f_trSaveFailed and
// f_SaveRetryBits, and HookWord is the first argument passed to the data-change program.
struct TSaveKind {
  uint32_t Bit;
  const char16_t *HookWord;  // none for the owner file
  const char16_t *SavedText;
  const char16_t *ErrorPrefix;
};

// The table is indexed by the command code itself, so row k serves the save command whose code is
// k; the rows must follow the order of the save codes.
const TSaveKind *SaveKindOf(TZAVSVCMainQueueCommand code)
{
  static const TSaveKind kinds[] = {
      {zpf_Mutes, u"MUTES", u"Mutes are saved: ", u"Saving list of muted clients: "},
      {zpf_Blocks, u"BLOCKS", u"Blocks are saved: ", u"Saving list of blocked clients: "},
      {zpf_Admins, u"ADMINS", u"Admins are saved: ", u"Saving list of admins: "},
      {zpf_Modes, u"MODES", u"Modes are saved: ", u"Saving modes: "},
      {zpf_Rights, u"RIGHTS", u"Rights are saved: ", u"Saving access list: "},
      {zpf_Notices, u"NOTICES", u"Notices are saved: ", u"Saving notices: "},
      {zpf_Owner, nullptr, u"Owner is saved: ", u"Saving owner: "},
  };
  // Every code above smq_SaveOwner has no row; _tr_SaveList then returns without saving.
  if (code > smq_SaveOwner) return nullptr;
  return &kinds[code];
}

}  // namespace

// ---------------------------------------------------------------------------
// Renderers (heartbeat thread)

namespace {

// The file lines of one list of every network, in network order and each
// list's key order, counted first so the array is sized once.
template <typename TList>
void CollectFileLines(TZAVSVCWriteArray &lines, TZAVServNetwork *const *networks, int32_t count,
                      TList TZAVServNetwork::*list)
{
  // Two passes over the same networks: the first only counts entries so that one reserve sizes the
  // array (networks holding 2, 0 and 5 entries reserve 7), the second copies each entry's
  // ready-built FileLine.
  size_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += size_t((networks[i]->*list).Count());
  lines.clear();
  lines.reserve(n);
  for (int32_t i = 0; i < count; ++i) {
    const TList &entries = networks[i]->*list;
    for (int k = 0; k < entries.Count(); ++k) lines.push_back(entries.Object(k)->FileLine);
  }
}

}  // namespace

// The flag chooses the blocks index, otherwise the mutes index; both are walked the same way.
void TZAVService::_tm_GetMutesBlocksLines(TZAVSVCWriteArray &lines, bool blocks)
{
  CollectFileLines(lines, f_Networks.data(), f_NetworkCount,
                   blocks ? &TZAVServNetwork::f_BlocksByHash : &TZAVServNetwork::f_MutesByHash);
}

void TZAVService::_tm_GetAdminsLines(TZAVSVCWriteArray &lines)
{
  CollectFileLines(lines, f_Networks.data(), f_NetworkCount, &TZAVServNetwork::f_AdminsByHash);
}

void TZAVService::_tm_GetRightsLines(TZAVSVCWriteArray &lines)
{
  CollectFileLines(lines, f_Networks.data(), f_NetworkCount, &TZAVServNetwork::f_RightsByEMail);
}

// Only a network with at least one of its two modes on gets a line, so a network with both modes
// off leaves nothing in the file.
void TZAVService::_tm_GetModesLines(TZAVSVCWriteArray &lines)
{
  lines.clear();
  for (int32_t i = 0; i < f_NetworkCount; ++i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    if (!net->f_AccessListEnabled && !net->f_TalkMarkedOnly) continue;
    std::string line;
    BuildModesFileLine(line, net->f_NameUTF8, net->f_AccessListEnabled, net->f_TalkMarkedOnly);
    lines.push_back(std::move(line));
  }
}

// A network whose 8-bit and UTF-8 notice texts are both empty gets no line.
void TZAVService::_tm_GetNoticesLines(TZAVSVCWriteArray &lines)
{
  lines.clear();
  for (int32_t i = 0; i < f_NetworkCount; ++i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    if (net->f_NoticeText.empty() && net->f_NoticeTextUTF8.empty()) continue;
    TZAVSVCNoticeData data;
    data.Text = net->f_NoticeText;
    data.TextU = net->f_NoticeTextUTF8;
    std::string line;
    BuildNoticeFileLine(line, net->f_NameUTF8, data);
    lines.push_back(std::move(line));
  }
}

// The owner file always gets exactly one line, even when both owner texts are empty.
void TZAVService::_tm_GetOwnerLines(TZAVSVCWriteArray &lines)
{
  lines.clear();
  std::string line;
  BuildOwnerFileLine(line, f_OwnerON, f_OwnerONU);
  lines.push_back(std::move(line));
}

// ---------------------------------------------------------------------------
// Writing (service thread)

std::string ListFileDirectory(const std::string &path)
{
  // The directory of a path: "data/x.txt" gives "data", "x.txt" gives ".", and "/x.txt" gives "/".
  const size_t p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// The lines go first to a staged file from the file mover; only a complete, closed staged file is
// handed to FileMoverExecute to take the place of the target. Until then the target keeps its old
// content. The result is always True, and every failure raises.
bool WriteGeneratedListFile(const std::u16string &path, const std::u16string &workDir, const TZAVSVCWriteArray &lines)
{
  const std::string target = UnicodeToSystemCharset(path);
  TFileMoverData *mover = FileMoverCreate("ZAVSVC", UnicodeToSystemCharset(workDir));
  // Frees the mover on every way out, including the exceptions below.
  struct MoverGuard {
    TFileMoverData *&m;
    ~MoverGuard() { FileMoverFree(m); }
  } guard{mover};
  TFileMoverSync *sync = FileMoverAddSynchro(mover, ListFileDirectory(target));
  const std::string staged = FileMoverAddMasterFile(sync, NamePart(target));
  {
    TTextFile f;
    std::unique_ptr<char[]> buf(new char[32768]);
    // A 32768-byte write buffer; the header goes first, and empty lines are skipped.
    TextFileRewriteChecked(f, staged, buf.get(), 32768);
    try {
      TextFileWriteBufChecked(f, ZAVSVCListFileHeader.data(), int32_t(ZAVSVCListFileHeader.size()));
      for (const auto &l : lines)
        if (!l.empty()) TextFileWriteBufChecked(f, l.data(), int32_t(l.size()));
      // The close result is checked separately, so a failure while the last buffered bytes go out
      // still fails the save.
      const int err = TextFileClose(f);
      if (err != 0) RaiseWriteError(err, staged);
    } catch (...) {
      TextFileClose(f);
      DeleteFileIO(staged);
      throw;
    }
  }
  FileMoverExecute(mover);
  return true;
}

// Change IDs are a compact local time stamp, '.', and the counter in at least six hex digits. The
// counter is raised first, so the first ID ends in "000001". Only its low 32 bits are shown.
std::u16string TZAVService::_tr_NextChangeId()
{
  ++f_ChangeCounter;
  std::u16string text;
  FormatTimestampCompact(text, LocalDateTimeNow());
  return text + u"." + HexU(uint32_t(f_ChangeCounter), 6);
}

// Builds the text of the hook call in the order ExecuteProgram gets its arguments: program, hook
// word, list path, configuration file, process ID, change ID. The last two are added unquoted.
// Here it only serves the log lines. It reuses the shared builder f_trSBU.
void TZAVService::_tr_BuildExecCommandLine(std::u16string &out, const std::u16string &filePath,
                                           const std::u16string &hookWord, const std::u16string &changeId)
{
  StringBldUClear(f_trSBU);
  AppendQuotedArgument(f_trSBU, DataChangeScript);
  StringBldUAddChar(f_trSBU, u' ');
  AppendQuotedArgument(f_trSBU, hookWord);
  StringBldUAddChar(f_trSBU, u' ');
  AppendQuotedArgument(f_trSBU, filePath);
  StringBldUAddChar(f_trSBU, u' ');
  AppendQuotedArgument(f_trSBU, ConfigFileName);
  StringBldUAddChar(f_trSBU, u' ');
  StringBldUAddString(f_trSBU, f_PidText);
  StringBldUAddChar(f_trSBU, u' ');
  StringBldUAddString(f_trSBU, changeId);
  out.assign(f_trSBU.Buf.data(), size_t(f_trSBU.Len));
}

void TZAVService::_tr_ExecHook(const std::u16string &filePath, const std::u16string &hookWord,
                               const std::u16string &changeId)
{
  // With no data-change program configured nothing runs and nothing is logged.
  if (DataChangeScript.empty()) return;
  std::u16string errorText;
  // An argument vector, never a shell: list paths cannot turn into commands.
  const int32_t code =
      ExecuteProgram(errorText, DataChangeScript, 5, hookWord, filePath, ConfigFileName, f_PidText, changeId);
  std::u16string cmdline;
  _tr_BuildExecCommandLine(cmdline, filePath, hookWord, changeId);
  // A successful run is logged only with LogExec; a failure is always logged, with the text
  // FormatExecuteError makes from the code and the command line.
  if (code == 0) {
    if (LogExec) _tr_Log(u"EXEC: " + cmdline);
  } else {
    _tr_LogError(u"EXEC: " + SystemCharsetToUnicode(FormatExecuteError(code, UnicodeToSystemCharset(cmdline))));
  }
}

// Picks the row and path for the save code and refuses a list whose file failed to read. It writes
// the lines and, on success, clears the save-failed bit, logs, and runs the hook with the change
// ID made before the write. Any exception is logged, sets the save-failed bit and marks the list
// for a retry.
void TZAVService::_tr_SaveList(TZAVSVCMainQueueRec *rec)
{
  const TSaveKind *kind = SaveKindOf(rec->f_Code);
  if (kind == nullptr) return;
  const std::u16string *path = nullptr;
  switch (rec->f_Code) {
    case smq_SaveMutes: path = &MutesFileName; break;
    case smq_SaveBlocks: path = &BlocksFileName; break;
    case smq_SaveAdmins: path = &AdminsFileName; break;
    case smq_SaveModes: path = &ModesFileName; break;
    case smq_SaveRights: path = &RightsFileName; break;
    case smq_SaveNotices: path = &NoticesFileName; break;
    default: path = &OwnerFileName; break;
  }
  // A list whose file could not be read keeps that file until a reread
  // succeeds: writing now would drop the entries that were not read.
  if ((f_trReadFailed & kind->Bit) != 0) {
    _tr_LogError(std::u16string(kind->ErrorPrefix) + u"not saved: the file could not be read: " + *path);
    f_trSaveFailed |= kind->Bit;
    return;
  }
  std::u16string changeId;
  try {
    // The owner file has no hook word and so takes no change ID; for the other lists the counter
    // advances even when the write then fails.
    if (kind->HookWord != nullptr) changeId = _tr_NextChangeId();
    if (WriteGeneratedListFile(*path, DataDir, rec->f_Lines)) {
      f_trSaveFailed &= ~kind->Bit;
      if (LogData) _tr_Log(kind->SavedText + *path);
      if (kind->HookWord != nullptr) _tr_ExecHook(*path, kind->HookWord, changeId);
    }
  } catch (...) {
    _tr_LogError(kind->ErrorPrefix + CurrentExceptionText());
    f_trSaveFailed |= kind->Bit;
    // Marked again for a later pass: the change is not lost.
    f_SaveRetryTick.store(GetTick32());
    f_SaveRetryBits.fetch_or(kind->Bit);
  }
}

// The int flags file itself is not written here: only the log line and the hook run, with the word
// "INTFLAGS" and the path carried by the record. Any error is logged and goes no further.
void TZAVService::_tr_IntFlagsChanged(TZAVSVCMainQueueRec *rec)
{
  try {
    const std::u16string changeId = _tr_NextChangeId();
    if (LogData) _tr_Log(u"IntFlags are changed from file: " + rec->f_Text);
    _tr_ExecHook(rec->f_Text, u"INTFLAGS", changeId);
  } catch (...) {
    _tr_LogError(u"Updating int flags: " + CurrentExceptionText());
  }
}

// ---------------------------------------------------------------------------
// Reading at start (service thread, heartbeat not yet active)

void TZAVService::_tr_ReadNetworks(const TZAVServiceNetOptions &defaults)
{
  // A failed load is only logged; the networks list is then checked below like any other, so an
  // empty result falls back to the default networks.
  try {
    LoadNetworksFile(*f_NetworksList, defaults, NetworksFileName, f_ConverterContext);
  } catch (...) {
    _tr_LogError(u"Read networks: " + ZAVCurrentExceptionMessage());
  }
  try {
    if (f_NetworksList->Count() == 0) {
      _tr_Log(u"WARNING: Networks: No networks found: use simple set of networks");
      f_NetworksList->LoadDefaults(defaults);
    } else if (LogData) {
      _tr_Log(u"List of networks is loaded: " + NetworksFileName);
    }
    f_NetworkCount = f_NetworksList->Count();
    f_Networks.assign(size_t(f_NetworkCount), nullptr);
    // With 12 networks the high index is 11, and DecimalDigitCount gives an index width of 2 for
    // both the service and the network class.
    f_NetworkHighIndex = f_NetworkCount - 1;
    NetIndexWidth = DecimalDigitCount(f_NetworkHighIndex);
    TZAVServNetwork::NetIndexWidth = NetIndexWidth;
    // Each network takes its index and the server's RereadCompareAttr setting; f_Networks[i] and
    // the network's own index always agree, which TakeArray and the rereads rely on.
    for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
      TZAVServNetwork *net = f_NetworksList->Network(i);
      f_Networks[size_t(i)] = net;
      net->SetNetworkIndex(i);
      net->f_RereadCompareAttr = RereadCompareAttr;
    }
    f_TickBase = GetTick32();
    // The first due ticks are spread over five phases 100 ticks apart: network 7 gets 7 % 5 = 2,
    // so the base minus 200.
    for (int32_t i = 0; i <= f_NetworkHighIndex; ++i)
      f_Networks[size_t(i)]->f_NextTick = TickSub(f_TickBase, TQenTick32(i % 5) * 100);
    f_tmDueKnown = false;
  } catch (...) {
    ReRaise(u"_tr_ReadNetworks: ");
  }
}

void TZAVService::_tr_ReadOwner(TStringBldA &sb)
{
  try {
    TZAVSVCOwnerData owner;
    // The owner values are taken only when the reader returns True; a file it marked Changed posts
    // snc_OwnerInfoChanged.
    if (ReadOwnerList(sb, OwnerFileName, owner, owner.Changed)) {
      f_OwnerON = owner.ON;
      f_OwnerONU = owner.ONU;
      if (owner.Changed) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_OwnerInfoChanged));
    }
  } catch (...) {
    // A missing owner file is normal; its failures are silent.
  }
}

bool TZAVService::_tr_ReadAdmins()
{
  // Reads the start admins file, adds each record to its network, and posts snc_AdminsListChanged
  // when the file is to be written again. It returns False only when the read or the inserting
  // failed.
  bool changed = false;
  TZAVSVCAdminRecord *head = nullptr;
  try {
    head = ReadAdminsList(AdminsFileName, changed);
  } catch (...) {
    // The read-failed bit is set only when the file exists, so a missing file lets later saves
    // create it, while an existing file that fails to read blocks them.
    if (FileExists(AdminsFileName)) f_trReadFailed |= zpf_Admins;
    _tr_LogError(u"Read admins: " + ZAVCurrentExceptionMessage());
    return false;
  }
  try {
    for (TZAVSVCAdminRecord *r = head; r != nullptr; r = r->Next) {
      TZAVServNetwork *net = f_NetworksList->Find(r->Network);
      // A record naming an unknown network, or one the network refuses, marks the list changed, so
      // the notice below is posted.
      if (net == nullptr || !net->NetAddAdminFromData(r->Data)) changed = true;
    }
    DisposeAdminsRecordList(head);
  } catch (...) {
    DisposeAdminsRecordList(head);
    _tr_LogError(u"Inserting admins: " + AdminsFileName + u": " + ZAVCurrentExceptionMessage());
    return false;
  }
  if (changed) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_AdminsListChanged));
  return true;
}

bool TZAVService::_tr_ReadMutesBlocks(TStringBldA &sb, int64_t now, bool isBlock, const std::u16string &fileName)
{
  (void)sb;
  bool changed = false;
  TZAVSVCMuteBlockRecord *head = nullptr;
  try {
    // At start the file-collector reader is used; the builder passed in is left unused.
    head = ReadMutesBlocksListCollector(now, fileName, changed);
  } catch (...) {
    if (FileExists(fileName)) f_trReadFailed |= isBlock ? zpf_Blocks : zpf_Mutes;
    _tr_LogError((isBlock ? u"Read blocks: " : u"Read mutes: ") + ZAVCurrentExceptionMessage());
    return false;
  }
  try {
    for (TZAVSVCMuteBlockRecord *r = head; r != nullptr; r = r->Next) {
      TZAVServNetwork *net = f_NetworksList->Find(r->Network);
      if (net == nullptr) {
        changed = true;
        continue;
      }
      const bool added = isBlock ? net->NetAddBlockFromData(r->Data) : net->NetAddMuteFromData(r->Data);
      if (!added) changed = true;
    }
    DisposeMutesBlocksRecordList(head);
  } catch (...) {
    DisposeMutesBlocksRecordList(head);
    // Unlike admins, a failure while inserting mutes or blocks leaves with a prefix instead of
    // being logged here.
    ReRaise(u"_tr_ReadMutesBlocks: ");
  }
  if (changed) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(isBlock ? snc_BlocksListChanged : snc_MutesListChanged));
  return true;
}

void TZAVService::_tr_ReadModes()
{
  bool changed = false;
  TZAVSVCModesRecordArray records;
  try {
    ReadModesList(ModesFileName, records, changed);
  } catch (...) {
    if (FileExists(ModesFileName)) f_trReadFailed |= zpf_Modes;
    _tr_LogError(u"Read modes: " + ZAVCurrentExceptionMessage());
    return;
  }
  try {
    // f_RereadSeen marks the networks that already got a record, so a second record for a network
    // marks the list changed.
    for (int32_t i = 0; i < f_NetworkCount; ++i) f_Networks[size_t(i)]->f_RereadSeen = false;
    // Records are walked from the last index down, so for a network named twice the record at the
    // lower index is applied last and takes effect.
    for (int i = int(records.size()) - 1; i >= 0; --i) {
      const TZAVSVCModesRecord &r = records[size_t(i)];
      TZAVServNetwork *net = f_NetworksList->Find(r.Network);
      if (net == nullptr) {
        changed = true;
        continue;
      }
      if (net->f_RereadSeen) changed = true;
      net->f_RereadSeen = true;
      net->SetAccessModes(ModesToStartValue(r.ConnectListedOnly, r.TalkMarkedOnly));
    }
  } catch (...) {
    ReRaise(u"_tr_ReadModes: ");
  }
  if (changed) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ModesListChanged));
}

void TZAVService::_tr_ReadRights()
{
  bool changed = false;
  TZAVSVCAccessRecord *head = nullptr;
  try {
    head = ReadRightsList(RightsFileName, changed);
  } catch (...) {
    if (FileExists(RightsFileName)) f_trReadFailed |= zpf_Rights;
    _tr_LogError(u"Read rights: " + ZAVCurrentExceptionMessage());
    return;
  }
  try {
    for (TZAVSVCAccessRecord *r = head; r != nullptr; r = r->Next) {
      TZAVServNetwork *net = f_NetworksList->Find(r->Network);
      if (net == nullptr || !net->NetAddRightFromData(r->Data)) changed = true;
    }
    DisposeRightsRecordList(head);
  } catch (...) {
    DisposeRightsRecordList(head);
    ReRaise(u"_tr_ReadRights: ");
  }
  if (changed) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_RightsListChanged));
}

bool TZAVService::_tr_ReadNotices(TStringBldA &sb)
{
  bool changed = false;
  TZAVSVCNoticeRecord *head = nullptr;
  try {
    head = ReadNoticesList(sb, NoticesFileName, changed);
    // Every record is passed to its network, duplicates included; a second record for the same
    // network only marks the list changed in addition.
    for (int32_t i = 0; i < f_NetworkCount; ++i) f_Networks[size_t(i)]->f_RereadSeen = false;
    for (TZAVSVCNoticeRecord *r = head; r != nullptr; r = r->Next) {
      TZAVServNetwork *net = f_NetworksList->Find(r->Network);
      if (net == nullptr) {
        changed = true;
        continue;
      }
      if (net->f_RereadSeen) changed = true;
      net->f_RereadSeen = true;
      net->NetNoticeAddFromData(r->Data.Text, r->Data.TextU);
    }
    DisposeNoticesRecordList(head);
  } catch (...) {
    DisposeNoticesRecordList(head);
    if (FileExists(NoticesFileName)) f_trReadFailed |= zpf_Notices;
    _tr_LogError(u"Read notices: " + ZAVCurrentExceptionMessage());
    return false;
  }
  if (changed) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_NoticesListChanged));
  return true;
}

void TZAVService::_tr_ReadIntFlags()
{
  TZAVSVCIntFlagsCfgObject *obj = nullptr;
  try {
    obj = TZAVSVCIntFlagsCfgObject::LoadFromFile(*f_NetworksList, IntFlagsFileName);
  } catch (...) {
    _tr_LogError(u"Read internal flags: " + ZAVCurrentExceptionMessage());
    return;
  }
  // The loaded object is owned here from now on and freed on return, after its lists have been
  // taken out.
  std::unique_ptr<TZAVSVCIntFlagsCfgObject> owner(obj);
  DisposeNetIntFlagsList(f_IntFlags);
  f_IntFlags = obj->TakeServerList();
  // Only indexes present both here and in the file get a new list; a network beyond the file's
  // network count keeps its old flags.
  for (int32_t i = 0; i <= f_NetworkHighIndex && i < obj->NetworkCount(); ++i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    DisposeNetIntFlagsList(net->netIntFlags);
    net->netIntFlags = obj->TakeNetworkList(i);
  }
}

// ---------------------------------------------------------------------------
// Rereading (service thread, heartbeat active)

namespace {

// The parts common to the rereads of the four sorted lists.
template <class TRec, class TList>
struct TReReadSlots {
  // During a reread each network's f_RereadSlot holds a new sorted record list. The destructor
  // frees every list still in a slot and what is left of the chain, so an exception at any step
  // leaves no slot filled.
  TZAVService *svc;
  std::vector<TZAVServNetwork *> &nets;
  TRec *head = nullptr;
  void (*disposeChain)(TRec *&) noexcept;
  void (*disposeList)(TList *&) noexcept;

  ~TReReadSlots()
  {
    for (auto *net : nets) {
      auto *list = static_cast<TList *>(net->f_RereadSlot);
      if (list != nullptr) disposeList(list);
      net->f_RereadSlot = nullptr;
    }
    disposeChain(head);
  }

  void Prepare()
  {
    // A slot already in use raises before anything is placed in it; lists made for higher indexes
    // before that are freed by the destructor.
    for (int i = int(nets.size()) - 1; i >= 0; --i) {
      if (nets[size_t(i)]->f_RereadSlot != nullptr) RaiseTempObjectNotNull();
      nets[size_t(i)]->f_RereadSlot = new TList(false);
    }
  }

  template <class TAdd>
  void Distribute(TZAVNetworksList &networks, bool &changed, TAdd add)
  {
    // Each record is taken off the chain before it is offered, so at every moment it belongs to
    // exactly one holder: the chain, a network's list, or this loop, which frees it.
    while (head != nullptr) {
      TRec *r = head;
      head = r->Next;
      r->Next = nullptr;
      TZAVServNetwork *net = networks.Find(r->Network);
      bool added = false;
      try {
        // An unknown network, or a list that already holds the key with an equal or later time,
        // leaves the record here. It is then freed, and the list is marked changed.
        added = net != nullptr && add(*static_cast<TList *>(net->f_RereadSlot), r);
      } catch (...) {
        // Its Next link is already null, so only this one record is freed.
        disposeChain(r);  // taken off the chain, not yet the list's
        throw;
      }
      if (added) continue;
      changed = true;
      disposeChain(r);
    }
  }

  std::vector<void *> TakeArray()
  {
    // The array is indexed by f_NetIndex, which runs from 0 to the count minus 1. The slots are
    // emptied so that the destructor leaves these lists alone.
    std::vector<void *> lists(nets.size(), nullptr);
    for (auto *net : nets) {
      lists[size_t(net->f_NetIndex)] = net->f_RereadSlot;
      net->f_RereadSlot = nullptr;
    }
    return lists;
  }
};

}  // namespace

[[noreturn]] void RaiseTempObjectNotNull() { throw Exception("Temp object is not NULL"); }

// True when lines were refused and none was taken: for example 3 refused and 0 entries logs "(3
// refused); the list is kept". An empty file counts 0 and 0, is not refused, and so yields empty
// lists.
bool TZAVService::_tr_RereadIsNoList(const TZAVSVCListReadTally &tally, const char16_t *what,
                                     const std::u16string &fileName) noexcept
{
  if (!tally.NoList()) return false;
  // Refused whether or not its line can be made.
  try {
    _tr_LogError(std::u16string(what) + fileName + u": no line is an entry (" + Int64ToStrU(tally.Refused) +
                 u" refused); the list is kept");
  } catch (...) {
  }
  return true;
}

// The tally is made before the reader runs, so as the innermost tally it counts exactly this
// file's lines. An exception from Prepare or Distribute leaves through the caller, and the slots'
// destructor frees what was built.
bool TZAVService::_tr_ReReadAdmins(const std::u16string &fileName, bool isDefault)
{
  bool changed = false;
  TReReadSlots<TZAVSVCAdminRecord, TZAVSVCAdminRecordSortedList> slots{this, f_Networks, nullptr,
                                                                        DisposeAdminsRecordList,
                                                                        DisposeAdminsSortedList};
  TZAVSVCListReadTally tally;
  try {
    slots.head = ReadAdminsList(fileName, changed);
  } catch (...) {
    _tr_LogError(u"Reread of admins: " + fileName + u": " + ZAVCurrentExceptionMessage());
    return false;
  }
  // Returning here still frees the read chain through the slots' destructor.
  if (_tr_RereadIsNoList(tally, u"Reread of admins: ", fileName)) return false;
  slots.Prepare();
  slots.Distribute(*f_NetworksList, changed, AddAdminRecToSortedList);
  std::vector<void *> lists = slots.TakeArray();
  // A rewrite is asked for only when the default file was read and changed; a file named in a
  // request never gets one.
  ServQueue_UpdateAdminsList(std::move(lists), (isDefault && changed) ? 1 : 0);
  // Only a successful reread of the default file lifts the save block set when that file failed to
  // read.
  if (isDefault) f_trReadFailed &= ~zpf_Admins;
  InterruptHeartbeat();
  return true;
}

bool TZAVService::_tr_ReReadMutesBlocks(TStringBldA &sb, int64_t now, bool isBlock, const std::u16string &fileName,
                                        bool isDefault)
{
  bool changed = false;
  TReReadSlots<TZAVSVCMuteBlockRecord, TZAVSVCMuteBlockRecordSortedList> slots{
      this, f_Networks, nullptr, DisposeMutesBlocksRecordList, DisposeMutesBlocksRecordSortedList};
  TZAVSVCListReadTally tally;
  try {
    // Rereads use the buffered text-file reader with the shared builder and the same Unix time for
    // the whole file.
    slots.head = ReadMutesBlocksList(sb, now, fileName, changed);
  } catch (...) {
    _tr_LogError((isBlock ? u"Reread blocks: " : u"Reread mutes: ") + fileName + u": " +
                 ZAVCurrentExceptionMessage());
    return false;
  }
  if (_tr_RereadIsNoList(tally, isBlock ? u"Reread blocks: " : u"Reread mutes: ", fileName)) return false;
  try {
    slots.Prepare();
    slots.Distribute(*f_NetworksList, changed, AddMuteBlockRecToSortedList);
    std::vector<void *> lists = slots.TakeArray();
    const int32_t rewrite = (isDefault && changed) ? 1 : 0;
    if (isBlock)
      ServQueue_UpdateBlocksList(std::move(lists), rewrite);
    else
      ServQueue_UpdateMutesList(std::move(lists), rewrite);
  } catch (...) {
    ReRaise(u"_tr_ReReadMutesBlocks: ");
  }
  if (isDefault) f_trReadFailed &= ~(isBlock ? zpf_Blocks : zpf_Mutes);
  InterruptHeartbeat();
  return true;
}

bool TZAVService::_tr_ReReadRights(const std::u16string &fileName, bool isDefault)
{
  bool changed = false;
  TReReadSlots<TZAVSVCAccessRecord, TZAVSVCAccessRecordSortedList> slots{this, f_Networks, nullptr,
                                                                          DisposeRightsRecordList,
                                                                          DisposeRightsSortedList};
  TZAVSVCListReadTally tally;
  try {
    // Read failures are logged without the file name, unlike the other rereads.
    slots.head = ReadRightsList(fileName, changed);
  } catch (...) {
    _tr_LogError(u"Reread rights: " + ZAVCurrentExceptionMessage());
    return false;
  }
  if (_tr_RereadIsNoList(tally, u"Reread rights: ", fileName)) return false;
  try {
    slots.Prepare();
    slots.Distribute(*f_NetworksList, changed, AddAccessRecToSortedList);
    ServQueue_UpdateRightsList(slots.TakeArray(), (isDefault && changed) ? 1 : 0);
  } catch (...) {
    ReRaise(u"_tr_ReReadRights: ");
  }
  if (isDefault) f_trReadFailed &= ~zpf_Rights;
  InterruptHeartbeat();
  return true;
}

bool TZAVService::_tr_ReReadModes(const std::u16string &fileName, bool isDefault)
{
  bool changed = false;
  TZAVSVCModesRecordArray records;
  TZAVSVCListReadTally tally;
  try {
    ReadModesList(fileName, records, changed);
  } catch (...) {
    _tr_LogError(u"Reread modes: " + fileName + u": " + ZAVCurrentExceptionMessage());
    return false;
  }
  if (_tr_RereadIsNoList(tally, u"Reread modes: ", fileName)) return false;
  try {
    for (auto *net : f_Networks) net->f_RereadSeen = false;
    // One value per network index; a network without a record keeps 0.
    std::vector<int64_t> values(size_t(f_NetworkCount), 0);
    // As at start, the record at the lowest index of a network named twice is applied last and
    // wins.
    for (int i = int(records.size()) - 1; i >= 0; --i) {
      const TZAVSVCModesRecord &r = records[size_t(i)];
      TZAVServNetwork *net = f_NetworksList->Find(r.Network);
      if (net == nullptr) {
        changed = true;
        continue;
      }
      if (net->f_RereadSeen) changed = true;
      net->f_RereadSeen = true;
      values[size_t(net->f_NetIndex)] = ModesToUpdateValue(r.ConnectListedOnly, r.TalkMarkedOnly);
    }
    ServQueue_UpdateModesList(std::move(values), (isDefault && changed) ? 1 : 0);
  } catch (...) {
    ReRaise(u"_tr_ReReadModes: ");
  }
  if (isDefault) f_trReadFailed &= ~zpf_Modes;
  InterruptHeartbeat();
  return true;
}

bool TZAVService::_tr_ReReadNotices(TStringBldA &sb, const std::u16string &fileName, bool isDefault)
{
  bool changed = false;
  TZAVSVCNoticeRecord *head = nullptr;
  TZAVSVCListReadTally tally;
  try {
    head = ReadNoticesList(sb, fileName, changed);
  } catch (...) {
    _tr_LogError(u"Reread notices: " + ZAVCurrentExceptionMessage());
    return false;
  }
  // No slots object owns this chain, so it is freed by hand.
  if (_tr_RereadIsNoList(tally, u"Reread notices: ", fileName)) {
    DisposeNoticesRecordList(head);
    return false;
  }
  std::vector<void *> elements(size_t(f_NetworkCount), nullptr);
  try {
    for (auto *net : f_Networks) net->f_RereadSeen = false;
    while (head != nullptr) {
      TZAVSVCNoticeRecord *r = head;
      head = r->Next;
      r->Next = nullptr;
      TZAVServNetwork *net = f_NetworksList->Find(r->Network);
      // Here, unlike the start read, only the first record found for a network is kept; later ones
      // and unknown networks are freed and mark the list changed.
      if (net == nullptr || net->f_RereadSeen) {
        changed = true;
        DisposeNoticesRecordList(r);
        continue;
      }
      net->f_RereadSeen = true;
      elements[size_t(net->f_NetIndex)] = r;
    }
    ServQueue_UpdateNoticesList(std::move(elements), (isDefault && changed) ? 1 : 0);
  } catch (...) {
    // Both the rest of the chain and the records already placed are freed before the error leaves.
    DisposeNoticesRecordList(head);
    for (auto *&e : elements) {
      auto *r = static_cast<TZAVSVCNoticeRecord *>(e);
      DisposeNoticesRecordList(r);
      e = nullptr;
    }
    ReRaise(u"_tr_ReReadNotices: ");
  }
  if (isDefault) f_trReadFailed &= ~zpf_Notices;
  InterruptHeartbeat();
  return true;
}

bool TZAVService::_tr_ReReadIntFlags(const std::u16string &fileName)
{
  TZAVSVCIntFlagsCfgObject *obj = nullptr;
  try {
    obj = TZAVSVCIntFlagsCfgObject::LoadFromFile(*f_NetworksList, fileName);
  } catch (...) {
    _tr_LogError(u"Read internal flags file: " + ZAVCurrentExceptionMessage());
    return false;
  }
  // Int flags have no default flag and no read-failed bit: the loaded object is handed on as it
  // is.
  ServQueue_ApplyServIntFlags(obj);
  return true;
}

bool TZAVService::_tr_ReReadAdminsDefault()
{
  if (LogData) _tr_Log(u"Reread admins: default: " + AdminsFileName);
  // The True flag is what allows a rewrite and clears the read-failed bit.
  return _tr_ReReadAdmins(AdminsFileName, true);
}

bool TZAVService::_tr_ReReadMutesBlocksDefault(TStringBldA &sb, int64_t now, bool isBlock)
{
  const std::u16string &file = isBlock ? BlocksFileName : MutesFileName;
  if (LogData) _tr_Log((isBlock ? u"Reread blocks: default: " : u"Reread mutes: default: ") + file);
  return _tr_ReReadMutesBlocks(sb, now, isBlock, file, true);
}

bool TZAVService::_tr_ReReadRightsDefault()
{
  if (LogData) _tr_Log(u"Reread rights: default: " + RightsFileName);
  return _tr_ReReadRights(RightsFileName, true);
}

bool TZAVService::_tr_ReReadModesDefault()
{
  if (LogData) _tr_Log(u"Reread modes: default: " + ModesFileName);
  return _tr_ReReadModes(ModesFileName, true);
}

bool TZAVService::_tr_ReReadNoticesDefault(TStringBldA &sb)
{
  if (LogData) _tr_Log(u"Reread notices: default: " + NoticesFileName);
  return _tr_ReReadNotices(sb, NoticesFileName, true);
}

namespace {

// The error prefixes of the rereads, by smq_ReReadIntFlags .. smq_ReReadAll.
const char16_t *const ReReadErrorPrefix[] = {u"Reread internal flags: ", u"Reread admin list: ",
                                             u"Reread list of mutes: ",  u"Reread full list of blocks: ",
                                             u"Reread list of rights: ", u"Reread list of modes: ",
                                             u"Reread list of notices: ", u"Reread all: "};

}  // namespace

void TZAVService::_tr_HandleReRead(TZAVSVCMainQueueRec *rec)
{
  // K indexes ReReadErrorPrefix; a code outside 0..7 falls back to "Reread: ".
  const int k = int(rec->f_Code) - int(smq_ReReadIntFlags);
  // The answer; none for the reread of every default file (answered when
  // it was asked).
  std::string answer;
  try {
    // Reread all takes the default files in the order blocks, mutes, admins, modes, rights,
    // notices, with one shared time; int flags are not included. An exception from one of them
    // stops the rest.
    if (rec->f_Code == smq_ReReadAll) {
      const int64_t now = UnixNow();
      _tr_ReReadMutesBlocksDefault(f_trFast, now, true);
      _tr_ReReadMutesBlocksDefault(f_trFast, now, false);
      _tr_ReReadAdminsDefault();
      _tr_ReReadModesDefault();
      _tr_ReReadRightsDefault();
      _tr_ReReadNoticesDefault(f_trFast);
    } else {
      answer = _tr_ReReadOne(rec);
    }
  } catch (...) {
    // A failing single reread answers "-ERROR"; logging errors are swallowed so that
    // ServQueue_RereadDone is always reached.
    if (rec->f_Code != smq_ReReadAll) answer = "-ERROR\r\n";
    try {
      _tr_LogError(std::u16string(k >= 0 && k < 8 ? ReReadErrorPrefix[k] : u"Reread: ") + CurrentExceptionText());
    } catch (...) {
    }
  }
  // Done in every case, behind the lists it posted: a flush and the
  // changes taken after it wait for it.
  ServQueue_RereadDone(rec, answer);
}

std::string TZAVService::_tr_ReReadOne(TZAVSVCMainQueueRec *rec)
{
  const int k = int(rec->f_Code) - int(smq_ReReadIntFlags);
  const std::u16string &file = rec->f_Text;
  bool ok = false;
  // A named file must be a regular file before any reader opens it; an empty name means the
  // default file.
  if (!file.empty() && !IsRegularFile(file)) {
    _tr_LogError(std::u16string(ReReadErrorPrefix[k]) + file + u": not a regular file");
    return "-ERROR\r\n";
  }
  // The time is taken once; only the mutes and blocks rereads use it.
  const int64_t now = UnixNow();
  switch (rec->f_Code) {
    case smq_ReReadIntFlags:
      if (file.empty()) {
        if (LogData) _tr_Log(u"Reread default internal flags file: " + IntFlagsFileName);
        ok = _tr_ReReadIntFlags(IntFlagsFileName);
      } else {
        if (LogData) _tr_Log(u"Reread internal flags from the file: " + file);
        ok = _tr_ReReadIntFlags(file);
      }
      break;
    case smq_ReReadAdmins:
      if (file.empty()) {
        ok = _tr_ReReadAdminsDefault();
      } else {
        if (LogData) _tr_Log(u"Reread admins from: " + file);
        ok = _tr_ReReadAdmins(file, false);
      }
      break;
    case smq_ReReadMutes:
    case smq_ReReadBlocks: {
      const bool isBlock = rec->f_Code == smq_ReReadBlocks;
      if (file.empty()) {
        ok = _tr_ReReadMutesBlocksDefault(f_trFast, now, isBlock);
      } else {
        if (LogData) _tr_Log((isBlock ? u"Reread blocks from: " : u"Reread mutes from: ") + file);
        ok = _tr_ReReadMutesBlocks(f_trFast, now, isBlock, file, false);
      }
      break;
    }
    case smq_ReReadRights:
      if (file.empty()) {
        ok = _tr_ReReadRightsDefault();
      } else {
        if (LogData) _tr_Log(u"Reread rights from: " + file);
        ok = _tr_ReReadRights(file, false);
      }
      break;
    case smq_ReReadModes:
      if (file.empty()) {
        ok = _tr_ReReadModesDefault();
      } else {
        if (LogData) _tr_Log(u"Reread modes from: " + file);
        ok = _tr_ReReadModes(file, false);
      }
      break;
    case smq_ReReadNotices:
      if (file.empty()) {
        ok = _tr_ReReadNoticesDefault(f_trFast);
      } else {
        if (LogData) _tr_Log(u"Reread notices from: " + file);
        ok = _tr_ReReadNotices(f_trFast, file, false);
      }
      break;
    // Codes not handled here, such as reread all, get an empty answer.
    default:
      return std::string();
  }
  // The answer is "+OK" with CR LF when the reread returned True, otherwise "-ERROR" with CR LF.
  return ok ? "+OK\r\n" : "-ERROR\r\n";
}
