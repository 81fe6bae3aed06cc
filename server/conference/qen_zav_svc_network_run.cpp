// The network's command queue, its run (NetHeartBeat), the periodic work
// and the dispatch of the network commands.
#include <memory>

#include "qen_exception.h"
#include "qen_types.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_ctx_registry.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_types.h"

// ---------------------------------------------------------------------------
// Queue

void TZAVServNetwork::NetQueue_Add(TZAVSVCNetQueueRecord *rec)
{
  // A null record is ignored, so nothing is queued and no notification is sent.
  if (!rec) return;
  // The producers never come near the usual 132 slots; should they ever,
  // the queue grows instead of dropping a record (a dropped disconnect
  // would leave a context behind), and the overrun is reported.
  if (int32_t(f_NetQueue.size()) == NetQueueCapacity)
    LogError(u"Network command queue holds more than " + IntToStrU(NetQueueCapacity) + u" records");
  // The queue takes ownership of the pointer here, and f_NetQueueCount is reset to the vector's
  // size after every change so the two never disagree.
  f_NetQueue.push_back(rec);
  f_NetQueueCount = int32_t(f_NetQueue.size());
  // Only the step from an empty queue to one record asks the server for a pass; later records ride
  // on the pass already requested. Without a service the record waits until NetHeartBeat is called
  // directly.
  if (f_NetQueueCount == 1 && f_Svc) {
    // A record the network could not be run for is not taken: the caller
    // still owns it.
    try {
      f_Svc->NetQueueFilled(this);
    } catch (...) {
      // Removing the record restores the queue and the count as they were before the call, so the
      // rethrown exception leaves the record with the caller.
      f_NetQueue.pop_back();
      f_NetQueueCount = int32_t(f_NetQueue.size());
      throw;
    }
  }
}

TZAVSVCContext *TZAVServNetwork::RecordClient(const TZAVSVCNetQueueRecord *rec) const noexcept
{
  // f_Svc is dereferenced without a check, so a record can only be resolved while a service is
  // attached; the result is null once the client with f_SourceId has left the registry.
  return f_Svc->NetContexts().FindAs<TZAVSVCContext>(rec->f_SourceId);
}

namespace {
// The unique_ptr owns the new record until NetQueue_Add returns normally. If that call throws, the
// record has already been popped from the queue and the unique_ptr frees it, so it is neither
// leaked nor freed twice.
void AppendSimple(TZAVServNetwork *net, TZAVServNetworkCommand code, int32_t a1 = 0, int32_t a2 = 0)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(code);
  rec->f_Target = net;
  rec->f_Arg1 = a1;
  rec->f_Arg2 = a2;
  net->NetQueue_Add(rec.get());
  // Ownership has passed to the queue, so the smart pointer must let go without deleting.
  rec.release();
}
}  // namespace

void TZAVServNetwork::NetQueue_ServerStopDisconnectAll()
{
  try {
    AppendSimple(this, snc_NetServerStopDisconnectAll);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetQueue_ServerStopDisconnectAll: ");
  }
}

void TZAVServNetwork::NetQueue_OwnerDisconnectAll()
{
  try {
    AppendSimple(this, snc_NetOwnerDisconnectAll);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetQueue_OwnerDisconnectAll: ");
  }
}

// Fast mode is not switched here; the flag changes only when the batch reaches this record, in
// order with the commands queued before it.
void TZAVServNetwork::NetQueue_FastOn() { AppendSimple(this, snc_FastOn); }
void TZAVServNetwork::NetQueue_FastOff() { AppendSimple(this, snc_FastOff); }

void TZAVServNetwork::NetQueue_ManagerOnOffLine(int32_t index, int32_t online)
{
  // Arg2 carries the online flag, and _CmdManagerOnOffLine treats any nonzero value as online.
  AppendSimple(this, snc_ManagerOnOffLine, index, online);
}

void TZAVServNetwork::NetQueue_RebuildClientListNow() { AppendSimple(this, snc_RebuildClientListNow); }

void TZAVServNetwork::FreeQueuedRecords(std::vector<TZAVSVCNetQueueRecord *> &records) noexcept
{
  // RunBatch sets each slot it has taken to nullptr, so after a failure the pointers left in the
  // vector are the records that never ran. clear keeps the capacity for the next swap.
  for (TZAVSVCNetQueueRecord *&rec : records) DisposeNetQueueRecord(rec);
  records.clear();
}

// ---------------------------------------------------------------------------
// Run

void TZAVServNetwork::NetHeartBeat(bool tick)
{
  // The batch is taken out of the queue before anything runs, so that
  // records appended during the run wait for the next one instead of
  // overwriting records not handled yet. Queue and batch trade places and
  // keep their capacity; a run started inside a run (a move handled during
  // the batch) takes its batch into a vector of its own.
  std::vector<TZAVSVCNetQueueRecord *> nested;
  // Only the outermost run owns f_InRun and f_NetBatch; a nested run leaves both alone and works
  // in its local vector.
  const bool outer = !f_InRun;
  std::vector<TZAVSVCNetQueueRecord *> &batch = outer ? f_NetBatch : nested;
  f_InRun = true;
  try {
    // f_Now is read once per run, so every command and timer in the batch compares against the
    // same instant. Without a service the previous value is kept.
    f_Now = f_Svc ? f_Svc->NetTick() : f_Now;
    // The next-tick mark moves by a fixed 500 from its previous value, not from f_Now.
    if (tick) f_NextTick += 500;
    batch.swap(f_NetQueue);
    // Resetting the count to zero makes the next NetQueue_Add see a count of 1 and ask the server
    // for a new pass.
    f_NetQueueCount = 0;
    RunBatch(batch, tick);
  } catch (...) {
    FreeQueuedRecords(batch);
    // A nested run must not clear f_InRun, or the outer run's later NetQueue_Add and nested runs
    // would treat it as finished.
    if (outer) f_InRun = false;
    ReRaise(u"TZAVServNetwork.NetHeartBeat: ");
  }
  FreeQueuedRecords(batch);
  if (outer) f_InRun = false;
}

void TZAVServNetwork::RunBatch(std::vector<TZAVSVCNetQueueRecord *> &batch, bool tick)
{
  // Tick work runs once, before the first command of the batch.
  if (tick) PeriodicWork(true);
  for (TZAVSVCNetQueueRecord *&slot : batch) {
    std::unique_ptr<TZAVSVCNetQueueRecord> rec(slot);
    // The slot is emptied before dispatch so that FreeQueuedRecords, after a later throw, never
    // disposes a record that this unique_ptr already owns.
    slot = nullptr;
    // One failing command ends only itself: the rest of the batch (a
    // disconnect among them) still runs.
    try {
      DispatchCommand(rec.get());
    } catch (...) {
      LogError(u"TZAVServNetwork.NetHeartBeat: " + CurrentExceptionText());
    }
    // In fast mode every command is followed by a periodic pass without tick work. Otherwise a
    // pass runs only when a handler has set znp_RunPeriodicNow.
    if (f_Fast) f_Pending |= znp_RunPeriodicNow;
    rec.reset();
    if (f_Pending & znp_RunPeriodicNow) {
      try {
        PeriodicWork(false);
      } catch (...) {
        // PeriodicWork clears f_Pending only when it finishes. Clearing this bit after a failure
        // stops every later command in the batch from retrying the same failing pass, while the
        // other pending bits are kept.
        f_Pending &= ~znp_RunPeriodicNow;
        LogError(u"TZAVServNetwork.NetHeartBeat: " + CurrentExceptionText());
      }
    }
  }
}

void TZAVServNetwork::DispatchCommand(TZAVSVCNetQueueRecord *rec)
{
  // The client is looked up once for every command, but only the handshake and attach cases use
  // it. A handshake without a client is an error, while an attach without one is skipped silently.
  TZAVSVCContext *client = RecordClient(rec);
  switch (rec->f_Code) {
    case snc_UpdateAdminsList: _CmdUpdateAdminsList(rec); break;
    case snc_UpdateMutesList: _CmdUpdateMutesList(rec); break;
    case snc_UpdateBlocksList: _CmdUpdateBlocksList(rec); break;
    case snc_UpdateRightsList: _CmdUpdateRightsList(rec); break;
    case snc_UpdateModesList: _CmdUpdateModesList(rec); break;
    case snc_UpdateNoticesList: _CmdUpdateNoticesList(rec); break;
    case snc_ChannelNetworkLogLevel: f_Options.LogClientLevel = rec->f_Arg1; break;
    case snc_HandshakeClient:
      if (!client) throw Exception("snc_HandshakeClient without a client");
      _CmdHandshakeClient(client, 0, 0);
      break;
    case snc_ClientDisconnected: _CmdDisconnectClient(rec); break;
    case snc_FastOn: f_Fast = true; break;
    case snc_FastOff: f_Fast = false; break;
    case snc_AttachNetwork:
      if (client) _CmdAttachNetwork(client);
      break;
    case snc_VisibleStatus: _CmdVisibleStatus(rec); break;
    case snc_TxRequest: _CmdTxRequest(rec); break;
    case snc_RxRequest: _CmdRxRequest(rec); break;
    case snc_TxSoundLong: _CmdTxSoundLong(rec); break;
    case snc_TxSoundShort: _CmdTxSoundShort(rec); break;
    case snc_NetServerStopDisconnectAll: _CmdDisconnectAll(zsdc_ServerStopped); break;
    case snc_NetOwnerDisconnectAll: _CmdDisconnectAll(zsdc_ByOwner); break;
    case snc_RebuildClientListNow: _CmdRebuildClientListNow(); break;
    case snc_MessageV0: _CmdMessageV0(rec); break;
    case snc_MessageV1: _CmdMessageV1(rec); break;
    case snc_ChannelDisconnectNetworkClient: _CmdDisconnectClientByOwner(rec); break;
    case snc_ManagerAnswer: _CmdManagerAnswer(rec); break;
    case snc_ManagerOnOffLine: _CmdManagerOnOffLine(rec); break;
    case snc_ChannelServerManagerMode:
    case snc_ChannelNetworkManagerMode: _CmdChannelManagerMode(rec); break;
    default: {
      // Codes that none of these cases handle are offered to the administration handler. Only if
      // it declines is the code unknown, and the message then fits the 64-byte buffer.
      if (DispatchAdminCommand(rec)) break;
      // Commands whose handlers this network does not have.
      char text[64];
      snprintf(text, sizeof text, "Unknown network command: %d", int(rec->f_Code));
      throw Exception(text);
    }
  }
}

// ---------------------------------------------------------------------------
// Periodic work

void TZAVServNetwork::PeriodicWork(bool withTick)
{
  // withTick is true only on the call RunBatch makes at a tick. Expiry, session limits, keep-alive
  // and output checks therefore run once per tick, while passes after commands skip them.
  if (withTick) {
    if (f_MutesByHash.Count() > 0 || f_BlocksByHash.Count() > 0) {
      // Without a service the expiry time is 0.
      const int64_t now = f_Svc ? f_Svc->NetUnixTime() : 0;
      if (f_MutesByHash.Count() > 0 && ExpireMutesBlocks(f_MutesByHash, &f_MutesByTime, now, false, this)) {
        _ListChanged(znp_MutesAll, zsd_Mutes);
      }
      if (f_BlocksByHash.Count() > 0 && ExpireMutesBlocks(f_BlocksByHash, &f_BlocksByTime, now, true, this)) {
        _ListChanged(znp_BlocksAll, zsd_Blocks);
      }
    }
    if (f_Options.ClientSessionMaxTime > 0 && f_VisualOper.Count() > 0) _hb_SessionTime();
  }

  _tm_Quarantine();
  if (f_NewbieHold.Count() > 0) _tm_Injection();

  // Each bit is cleared when the diff found no change of its kind. The rebuild below then runs
  // only for added, deleted or replaced lines, and a status change alone just resends the lists.
  if (f_Pending & (znp_Rebuild | znp_StatusChanged | znp_LineChanged)) {
    TZAVDiffCounts counts;
    _DiffClientsList2(counts);
    if (counts.Added == 0 && counts.Deleted == 0) f_Pending &= ~znp_Rebuild;
    if (counts.Replaced == 0) f_Pending &= ~znp_LineChanged;
    if (counts.Status == 0) f_Pending &= ~znp_StatusChanged;
    if (counts.Total > 0) RenumberClients();
    // Managers are told the count only when it really changed (added differs from deleted). The
    // parrot is not counted: 5 visible entries with a parrot report 4.
    if (f_Options.ManagersMask != 0 && counts.Added != counts.Deleted && f_Svc)
      f_Svc->NetClientCountChangedToAllManagers(this, f_VisualBias.Count() - (f_Parrot ? 1 : 0));
  }

  const int32_t n = f_VisualBias.Count();
  if (f_Pending & (znp_Rebuild | znp_LineChanged)) {
    _rebuild_client_list(n);
    if (n > 0) SendClientLists();
  } else if ((f_Pending & znp_StatusChanged) && n > 0) {
    SendClientLists();
  }

  if (withTick) {
    _hb_KeepAlive();
    if (f_VisualOper.Count() > 0) _tm_CheckOutputBufferLimitDyn();
  }

  if (f_Pending & (znp_BlocksAll | znp_BlocksDue)) _hb_Blocked();
  if (f_Pending & (znp_MutesAll | znp_MutesDue)) _hb_Muted();
  if (f_Pending & (znp_AdminsAll | znp_AdminsDue)) _hb_Admins();
  if (f_Pending & (znp_ModesAll | znp_ModesDue)) {
    _hb_Modes();
    ClearHold(f_DummModes);
  }
  if (f_Pending & (znp_RightsAll | znp_RightsDue)) {
    _hb_Rights();
    ClearHold(f_DummRights);
  }
  if (f_Pending & (znp_NoticeAll | znp_NoticeDue)) _hb_Notices();

  _hb_Newbies();
  FlushDispHold();
  // Every pending bit is cleared here, including bits set by the handlers during this pass, so the
  // next pass starts empty.
  f_Pending = 0;
}

int32_t TZAVServNetwork::_hb_SessionTime()
{
  int32_t count = 0;
  try {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || (c->Status() & zcs_Parrot)) continue;
      // Whole elapsed seconds are debited one at a time, and the mark advances by 1000 each time
      // so the remainder carries over. With mark 10000 and f_Now 12700, two seconds are taken and
      // the mark becomes 12000. The signed 32-bit difference tolerates wrap-around of the tick.
      while (int32_t(f_Now - c->f_SessionMark) >= 1000) {
        c->f_SessionMark += 1000;
        --c->f_SessionLeft;
      }
      if (c->f_SessionLeft <= 0) {
        c->ClientTerminateSignal(zsdc_SessionTimeLimit);
        ++count;
      }
    }
  } catch (...) {
    ReRaise(u"_hb_SessionTime: ");
  }
  return count;
}

int32_t TZAVServNetwork::_tm_CheckOutputBufferLimitDyn()
{
  int32_t count = 0;
  try {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || (c->Status() & zcs_Parrot)) continue;
      // The dynamic output limit is applied to each visible client that is not the parrot, and a
      // true result means it is terminated for bandwidth.
      if (c->vCheckOutputBacklog(int32_t(f_OutputLimitDyn), f_Now)) {
        c->ClientTerminateSignal(zsdc_BandWidthLimit);
        ++count;
      }
    }
  } catch (...) {
    ReRaise(u"_tm_CheckOutputBufferLimitDyn: ");
  }
  return count;
}

void TZAVServNetwork::_tm_Quarantine()
{
  try {
    for (int i = f_QuarantineHold.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_QuarantineHold.Get(i);
      // Unsigned subtraction gives the elapsed time across a tick wrap: a start of 0xFFFFFF00 with
      // f_Now 0x100 gives 0x200.
      if (uint32_t(f_Now - c->f_QuarantineStart) >= uint32_t(f_Options.QuarantineTime)) {
        // The entry is deleted before the hand-over so the client is never in the quarantine hold
        // and the next stage at the same time.
        f_QuarantineHold.Delete(i);
        _put_to_newbie(c);
      }
    }
  } catch (...) {
    ReRaise(u"_tm_Quarantine: ");
  }
}

void TZAVServNetwork::_tm_Injection()
{
  try {
    for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_NewbieHold.Get(i);
      // A client already visible (an earlier attempt that failed further
      // on) is not added again: the step can be repeated safely.
      if (f_VisualOper.IndexOfObject(c) >= 0) continue;
      c->RefreshStatusInfo();
      // The session clock starts at injection, not at connection, with the configured maximum as
      // the remaining seconds.
      c->f_SessionMark = f_Now;
      c->f_SessionLeft = f_Options.ClientSessionMaxTime;
      // Net-change information goes only to clients that arrived by a move, when the option is on
      // and their SEF word has bit 0x200 set.
      if (c->f_ArrivedByMove && f_Options.NetChangeInfo && (c->SEF() & 0x200)) {
        // A failing write ends that client alone.
        try {
          tmSendNetChangeInfo(c);
        } catch (...) {
          TerminateOnSendError(c, u"_tm_Injection: ");
        }
      }
      f_VisualOper.Add(c->f_SortKey, c);
      InjectionRefreshEntries(c);
      if (f_Options.LogClientLevel >= 4) {
        TStringBldU b;
        StringBldUInit(b, 256);
        StringBldUAddString(b, c->f_LogPrefix);
        if (c->f_ArrivedByMove) {
          StringBldUAddString(b, u" MOVED NetFrom=`");
          if (c->f_MoveHome) StringBldUAddString(b, c->f_MoveHome->f_Name);
          StringBldUAddChar(b, u'`');
        } else {
          StringBldUAddString(b, u" LOGIN");
        }
        c->AppendClientDescription(b);
        if (f_Svc) f_Svc->NetLog(StringBldUToString(b));
      }
    }
  } catch (...) {
    ReRaise(u"_tm_Injection: ");
  }
}

// Only entries that already exist for the client are rewritten, with its current attributes. Each
// rewrite marks its list for both full and due resend, and the rights list is found by e-mail key
// rather than by ID.
void TZAVServNetwork::InjectionRefreshEntries(TZAVSVCContext *c)
{
  TZAVSVCClientAttrs attrs;
  c->GetClientAttrs(attrs);
  if (c->f_MuteState != 0) {
    if (TZAVSVCMuteBlock *e = f_MutesByHash.FindObject(c->f_Id)) {
      // The stored data is copied first, because FillFromContext rewrites the very entry whose
      // author, start, privilege and duration must survive the refresh.
      const TZAVSVCMuteBlockData keep = e->Data;
      e->FillFromContext(attrs, keep.ByON, keep.ByONU, keep.ByID, keep.Start, keep.Privilege, keep.Duration);
      _ListChanged(znp_MutesAll | znp_MutesDue, zsd_Mutes);
    }
  }
  if (c->f_BlockState != 0) {
    if (TZAVSVCMuteBlock *e = f_BlocksByHash.FindObject(c->f_Id)) {
      const TZAVSVCMuteBlockData keep = e->Data;
      e->FillFromContext(attrs, keep.ByON, keep.ByONU, keep.ByID, keep.Start, keep.Privilege, keep.Duration);
      _ListChanged(znp_BlocksAll | znp_BlocksDue, zsd_Blocks);
    }
  }
  if (c->f_AdminDiffers) {
    if (TZAVSVCAdmin *e = f_AdminsByHash.FindObject(c->f_Id)) {
      e->FillFromContext(false, attrs);
      _ListChanged(znp_AdminsAll | znp_AdminsDue, zsd_Admins);
    }
  }
  if (c->f_RightsState != 0) {
    if (TZAVSVCAccess *e = f_RightsByEMail.FindObject(c->f_EMailKey)) {
      e->FillFromContext(attrs);
      _ListChanged(znp_RightsAll | znp_RightsDue, zsd_Rights);
    }
  }
  if (c->f_OwnerDiffers && f_Svc) f_Svc->NetSetOwnerInfo(c);
}
