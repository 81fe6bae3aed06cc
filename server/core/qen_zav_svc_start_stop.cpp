// Starting the service and stopping it in stages.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "qen_file_mover.h"
#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_unixutils.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_fdlimit.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_snps.h"
#include "qen_zav_svc_sysman.h"
#include "qen_zav_svc_timer.h"
#include "qen_zav_svc_worker.h"

namespace {


}  // namespace

// The "ZN:" list of the networks one manager serves, and their number.
std::string TZAVService::_tr_BuildManagerNetworksList(int32_t index, int32_t &served) const
{
  std::string list = "ZN:" + HexBerPutNumber(uint32_t(f_NetworkCount)) + "\r\n";
  served = 0;
  for (int32_t i = 0; i < f_NetworkCount; ++i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    if ((net->f_EffectiveManagersMask & (1 << index)) != 0) {
      const TZAVNetworksListItem &item = f_NetworksList->Item(i);
      list += HexBerPutString(item.NameAnsi);
      list += HexBerPutString(item.NameUTF8);
      list += "\r\n";
      ++served;
    } else {
      list += "0000\r\n";
    }
  }
  return list;
}

namespace {

// The directories where saves of the list files stage: the data directory
// (the mover's temporary directory) and the directory of each list file,
// each once.
std::vector<std::string> ListStagingDirectories(const std::u16string &dataDir,
                                                std::initializer_list<const std::u16string *> files)
{
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string &d) {
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  };
  const std::string data = UnicodeToSystemCharset(dataDir);
  const std::string trimmed = ExcludeTrailingSlashesA(data);
  add(trimmed.empty() && !data.empty() ? std::string("/") : trimmed);
  for (const std::u16string *f : files)
    if (!f->empty()) add(ListFileDirectory(UnicodeToSystemCharset(*f)));
  return dirs;
}

// One log line per file put back, per staging directory removed or kept.
std::u16string RecoveryLogLine(const TFileMoverRecovery &r)
{
  const std::u16string path = SystemCharsetToUnicode(r.Path);
  switch (r.Action) {
    case fmra_PutBack:
      return u"WARNING: List file put back from an interrupted save: " + path;
    case fmra_Removed:
      return u"Staging directory of an interrupted save removed: " + path;
    default:
      return u"ERROR: Staging directory of an interrupted save kept: " + path + u": " + SysErrorMessageU(r.Error);
  }
}

}  // namespace

void TZAVService::_tr_StartService()
{
  if (f_Started.load()) return;
  f_Started.store(true);
  try {
    GetConfigNetOptions(f_NetDefaults, *f_Config);
    _tr_ReadNetworks(f_NetDefaults);

    f_ManagerMask = 0;
    f_ManagerCount = 0;
    for (int i = 0; i < ZAVManagerCount; ++i)
      if (f_ManagerParams[size_t(i)].ManagerEnabled) f_ManagerMask |= 1 << i;

    int32_t used = 0;
    bool standalone = ManagerMode == smm_Standalone;
    for (int32_t i = 0; i < f_NetworkCount; ++i) {
      TZAVServNetwork *net = f_Networks[size_t(i)];
      if (net->f_Options.ManagerMode != smm_Standalone)
        used |= net->f_Options.ManagersMask;
      else
        standalone = true;
      std::u16string text;
      net->GetNetworkConfigText(text);
      text = TrimU(text);
      std::u16string line = u" Net: \"" + net->f_Name + u"\"";
      if (!text.empty()) line += u", options: " + text;
      _tr_Log(line);
    }
    f_ManagerMask &= used;
    {
      const std::lock_guard<std::mutex> lock(f_ManagersLock);
      for (int i = 0; i < ZAVManagerCount; ++i) {
        f_ManagerPresent[size_t(i)] = (f_ManagerMask & (1 << i)) != 0;
        if (f_ManagerPresent[size_t(i)]) ++f_ManagerCount;
      }
    }

    if (!TrimU(DefaultNetworkName).empty()) {
      DefaultNetworkNameUTF8 = Utf16ToUtf8(DefaultNetworkName);
      TZAVServNetwork *net = f_NetworksList->Find(DefaultNetworkName);
      if (net == nullptr) net = f_NetworksList->FindNoCase(DefaultNetworkName);
      if (net != nullptr) {
        f_DefaultNetwork = net;
        _tr_Log(u"Default network: \"" + net->f_Name + u"\"");
      }
    }
    if (!DefaultCountry.empty()) _tr_Log(u"Default country: \"" + DefaultCountry + u"\"");
    if (standalone && f_Config->StandalonePrivilegedPasswordHash.empty())
      _tr_Log(u"WARNING: StandalonePrivilegedPasswordHash is not set: owners and administrators are treated as "
              u"users in STANDALONE mode");

    f_NetworksList->ForEachNetwork(f_ManagerMask);

    for (int i = 0; i < ZAVManagerCount; ++i) {
      if (!f_ManagerPresent[size_t(i)]) continue;
      auto *m = new TZAVSvcSysMan(this, i, f_ManagerParams[size_t(i)]);
      {
        const std::lock_guard<std::mutex> lock(f_ManagersLock);
        f_Managers[size_t(i)] = m;
      }
      ++f_ManagerSlotCount;
      m->f_NetworksList = _tr_BuildManagerNetworksList(i, m->f_NetworkCount);
      m->Start();
    }

    // A save cut short by the death of the process: what it took away is
    // put back and its staging removed, before the lists are read and
    // before anything is saved again.
    for (const std::string &dir :
         ListStagingDirectories(DataDir, {&OwnerFileName, &AdminsFileName, &BlocksFileName, &MutesFileName,
                                          &ModesFileName, &RightsFileName, &NoticesFileName}))
      for (const TFileMoverRecovery &r : FileMoverRecover("ZAVSVC", dir)) _tr_Log(RecoveryLogLine(r));

    // The persisted lists, applied to the networks directly: nothing else
    // touches them before the heartbeat is active.
    _tr_ReadOwner(f_trFast);
    _tr_ReadAdmins();
    const int64_t now = UnixNow();
    _tr_ReadMutesBlocks(f_trFast, now, true, BlocksFileName);
    _tr_ReadMutesBlocks(f_trFast, now, false, MutesFileName);
    _tr_ReadModes();
    _tr_ReadRights();
    _tr_ReadNotices(f_trFast);
    _tr_ReadIntFlags();

    // Before any connection: the descriptor limit, and the total limit
    // lowered when the descriptors cannot serve it.
    const std::u16string fdWarning = ZAVFitServiceDescriptorLimit(*this);
    if (!fdWarning.empty()) _tr_Log(fdWarning);

    f_Timer->SetRunning(true);
    if (KeepHotWorkerThread) ServQueue_WorkerStartHot();

    TSynapseListenerThread *listener = Listener();
    listener->StartListening();
    const TQenTick32 start = GetTick32();
    while (!listener->Listening() && TQenTick32(GetTick32() - start) < 500) {
      _tr_DrainLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The heartbeat runs by now, and it empties the slot of a link that ended.
    {
      const std::lock_guard<std::mutex> lock(f_ManagersLock);
      for (int i = 0; i < ZAVManagerCount; ++i)
        if (f_ManagerPresent[size_t(i)] && f_Managers[size_t(i)] != nullptr) f_Managers[size_t(i)]->SysMan_Start();
    }
  } catch (...) {
    f_Started.store(false);
    throw;
  }
}

void TZAVService::_tr_AbortService()
{
  try {
    if (StopStage.load() != zss_Running) return;
    StopStage.store(zss_StopListening);
    TSynapseListenerThread *listener = Listener();
    const bool listening = listener->Listening() || listener->ListenRequested();
    listener->StopListening();
    // A listener that does not listen may never report its stop: the
    // disconnecting goes on at once (a later report finds the stage moved
    // on and does nothing).
    if (!listening) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ServStopDisconnectAll));
  } catch (...) {
    ReRaise(u"_tr_AbortService: ");
  }
}

void TZAVService::_tr_StopService()
{
  try {
    if (!f_Started.load()) return;
    f_Started.store(false);
    Listener()->StopListening();
  } catch (...) {
    ReRaise(u"_tr_StopService: ");
  }
}

void TZAVService::OnListenerStopAll()
{
  if (LogClientLevel.load() >= 7 && f_Listener != nullptr) _LogLine(u"Listener: stop listen all bindings");
  if (StopStage.load() == zss_StopListening) ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ServStopDisconnectAll));
}

bool TZAVService::_IsStopBusy() const
{
  return f_ManagerThreadCount.load() > 0 || f_tmWorkers.Count() > 0 || f_ServQueue.Count() > 0;
}

void TZAVService::_StopStep()
{
  for (;;) {
    switch (StopStage.load()) {
      case zss_Running:
        return;
      case zss_StopListening:
        StopStage.store(zss_WaitCloseConnections);
        _StopManagers();
        if (TotalContexts.load() >= 1) {
          _tm_Queue_StopServerDisconnectAllContexts();
          return;
        }
        break;
      case zss_WaitCloseConnections:
        StopStage.store(zss_ConnectionsClosed);
        break;
      case zss_ConnectionsClosed:
        StopStage.store(zss_WaitThreads);
        if (_IsStopBusy()) {
          _tm_StopAllWorkers();
          return;
        }
        break;
      case zss_WaitThreads:
        Terminate();
        InterruptService();
        return;
      case zss_Stopped:
        return;
      default:
        throw Exception("Unknown stop stage");
    }
  }
}

void TZAVService::_IncTotalContexts() noexcept { TotalContexts.fetch_add(1); }

void TZAVService::_DecTotalContexts()
{
  if (TotalContexts.load() <= 0) throw Exception("Negative total context counter");
  if (TotalContexts.fetch_sub(1) - 1 == 0 && StopStage.load() == zss_WaitCloseConnections) _StopStep();
}

void TZAVService::_StopManagers()
{
  for (int i = 0; i < ZAVManagerCount; ++i)
    if (f_ManagerPresent[size_t(i)] && f_Managers[size_t(i)] != nullptr) f_Managers[size_t(i)]->TerminateAndWake();
}

void TZAVService::_tm_Queue_StopServerDisconnectAllContexts()
{
  try {
    if (StopStage.load() != zss_WaitCloseConnections) throw Exception("StopStage is not zss_WaitCloseConnections");
    for (int i = f_tmUndefinedContexts.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *ctx = f_tmUndefinedContexts.Get(i);
      if (!ctx->f_Stopped) ctx->ClientTerminateSignal(zsdc_ServerStopped);
    }
    // Command connections end the same way: nothing else would close them.
    for (int i = f_CommandContexts.Count() - 1; i >= 0; --i) {
      TZAVSVCCommand *cmd = f_CommandContexts.Get(i);
      if (!cmd->f_Stopped) cmd->ClientTerminateSignal(zsdc_ServerStopped);
    }
    for (int32_t i = f_NetworkHighIndex; i >= 0; --i) f_Networks[size_t(i)]->NetQueue_ServerStopDisconnectAll();
  } catch (...) {
    ReRaise(u"_tm_Queue_StopServerDisconnectAllContexts: ");
  }
}

void TZAVService::_tm_StopAllWorkers()
{
  for (int i = f_tmWorkers.Count() - 1; i >= 0; --i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    f_tmEndingWorkers.AddIfAbsent(w);
    // A worker still owed the answer to a release request (a context, or
    // its refusal) ends once that answer came
    // (_tm_Queue_WorkerRejectedContext, _tm_Queue_WorkerWillAcceptContext):
    // the answer names it, and must not find another worker at its address.
    if (w->f_IncomingCount == 0) w->TerminateAndWake();
  }
}

void TZAVService::_tm_Queue_ManagerThreadStartStop(TZAVSVCNetQueueRecord *rec)
{
  try {
    if (rec->f_Arg2 != 0) {
      f_ManagerThreadCount.fetch_add(1);
      return;
    }
    const int32_t index = rec->f_Arg1;
    if (index < 0 || index >= ZAVManagerCount || f_Managers[size_t(index)] == nullptr)
      throw Exception("Stopped manager is not enabled");
    TZAVSvcSysMan *m = f_Managers[size_t(index)];
    // The slot is emptied before the thread goes, so nothing reaches a
    // destroyed manager thread afterwards; a setter on another thread that
    // holds the slot lock is done with the link once the lock is ours.
    {
      const std::lock_guard<std::mutex> lock(f_ManagersLock);
      f_Managers[size_t(index)] = nullptr;
      f_ManagerPresent[size_t(index)] = false;
    }
    --f_ManagerSlotCount;
    m->Join();
    delete m;
    if (f_ManagerThreadCount.load() - 1 < 0) throw Exception("Negative manager count");
    f_ManagerThreadCount.fetch_sub(1);
    if (f_ManagerThreadCount.load() == 0 && StopStage.load() == zss_WaitThreads && !_IsStopBusy()) _StopStep();
  } catch (...) {
    ReRaise(u"_tm_Queue_ManagerThreadStartStop: ");
  }
}
