// Administration of a network (see qen_zav_svc_network_admin.h): every
// handler changes its list, sets the network's pending bits that send the
// list to the entitled clients and the server's dirty flag that saves it; a
// requesting client also joins the pending set of that list, so that it
// gets the current list whatever the outcome.
#include "qen_zav_svc_network_admin.h"

#include <cstring>
#include <memory>

#include "qen_exception.h"
#include "qen_strbld.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_client_cmds.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_types.h"

namespace {

// Runs the network's administration commands as they come off its queue. DispatchAdminCommand
// routes each record by code to one handler. Client commands first enroll the requester in an
// f_Dumm set and raise a Due bit, then change the list. Command-channel commands act as the server
// owner and reply through AdminChannelAnswer. A handler raises the matching All bit and the
// service's dirty flag only when its list actually changed. Flipping either access mode rechecks
// every visible and incoming client in _tm_process_access_modes, and each hash-keyed list keeps a
// time index that a _Rebuild method can refill.
constexpr uint32_t kTxEndMask = 0x10808000;

// True when the class bits equal the owner class or the parrot bit is set. The block handlers and
// MakeAdmin refuse such an online target outright.
bool IsOwnerOrParrot(const TZAVSVCContext *c)
{
  const uint32_t s = c->Status();
  return (s & zcs_ClassMask) == zcs_ClassOwner || (s & zcs_Parrot) != 0;
}

// The requester joins a pending set while it belongs to this network.
void JoinDue(TZAVServNetwork *net, TZAVServNetwork::TContextHold &set, TZAVSVCContext *client)
{
  // A null requester, one on another network or one already leaving is skipped. AddIfAbsent keeps
  // a client that sends two commands in a row from being listed twice.
  if (client && client->f_Network == net && !(client->Status() & zcs_Leaving)) set.AddIfAbsent(client);
}

// UTF-16 text with control characters escaped, for log lines.
std::u16string EscapedU(const std::u16string &s)
{
  // Characters below 0x20 go one at a time through EscapeControlChars as one-byte strings, and all
  // others are copied unchanged. Reserving the input size covers the usual case with nothing to
  // escape.
  std::u16string out;
  out.reserve(s.size());
  for (char16_t ch : s) {
    if (ch < 0x20)
      out += EscapeControlChars(std::string(1, char(ch)));
    else
      out += ch;
  }
  return out;
}

// The client's text in the form a log line shows: UTF-8 when it sent one,
// else the converted 8-bit text.
std::u16string LogText(const TZAVSVCContext *c, int32_t ix8, const std::string &a, const std::string &u)
{
  // Preference order: a non-empty UTF-8 field, then the stored UTF-16 text at slot ix8 when the
  // vector reaches that slot and it is filled, then the 8-bit text escaped. ix8 is a zct_ index
  // such as zct_Callsign.
  if (!u.empty()) return EscapedU(Utf8ToUtf16(u));
  if (c->f_TextsU.size() > size_t(ix8) && !c->f_TextsU[ix8].empty()) return EscapedU(c->f_TextsU[ix8]);
  return EscapeControlChars(a);
}

}  // namespace

// Rejects any byte below 32 except tab, so a notice cannot carry CR, LF or other control bytes.
// Bytes from 128 up pass, which lets UTF-8 through, and an empty text is accepted.
bool ZAVNoticeTextAcceptable(const std::string &text) noexcept
{
  for (unsigned char ch : text)
    if (ch < 32 && ch != '\t') return false;
  return true;
}

// ---------------------------------------------------------------------------
// Shared pieces

namespace {

// Holds only the network pointer, so handlers build one on the stack per call at no cost and share
// its lookup, save and time helpers.
struct TAdminNet {
  TZAVServNetwork *Net;

  // Finds the ID in f_EMailHash and treats a leaving client as absent. Handlers then take their
  // offline path for it.
  TZAVSVCContext *Online(const std::string &clientId) const
  {
    TZAVSVCContext *c = Net->f_EMailHash.FindObject(clientId);
    if (!c || (c->Status() & zcs_Leaving)) return nullptr;
    return c;
  }
  // Without a service the change stays in memory and no save is requested.
  void Dirty(uint32_t bits) const
  {
    if (Net->f_Svc) Net->f_Svc->NetSetDirty(bits);
  }
  // Every timestamp written by these handlers comes from the network's ListUnixTime, so list
  // entries share one clock.
  int64_t Now() const { return Net->ListUnixTime(); }
  // The end of a transmission to every client that takes part, nobody
  // excepted.
  void SendTxEnd() const
  {
    // The payload is one zero byte, the same byte _CmdMuteClient sends to just one client when it
    // drops a fake grant.
    static const char end = 0;
    Net->SendData(nullptr, kTxEndMask, 0, &end, 1);
  }
  // The command channel acts as the server owner.
  void ServerOwnerMaker(TZAVSVCClientAttrs &maker) const
  {
    // Reset first, so that without f_Svc the ID stays default and without f_Service the names do.
    // The privilege is clpr_SERVOWNER in every case.
    maker = TZAVSVCClientAttrs();
    if (Net->f_Svc) maker.ID = Net->f_Svc->NetServerOwnerId();
    if (Net->f_Service) {
      maker.ON = Net->f_Service->f_OwnerON;
      maker.ONU = Net->f_Service->f_OwnerONU;
    }
    maker.Privilege = clpr_SERVOWNER;
  }
  // A new mute or block entry for a client that is not online: start now,
  // the maker's name, ID and privilege.
  void MakeMuteBlockData(TZAVSVCMuteBlockData &d, const std::string &id, const TZAVSVCClientAttrs &maker,
                         int32_t seconds) const
  {
    // Starts from a default record so nothing from an earlier use survives. Client type and
    // Unicode are fixed because there is no connected client to read them from.
    d = TZAVSVCMuteBlockData();
    d.ID = id;
    d.ClientType = clt_PC;
    d.Unicode = false;
    d.ByON = maker.ON;
    d.ByONU = maker.ONU;
    d.ByID = maker.ID;
    d.Privilege = maker.Privilege;
    d.Start = Now();
    d.Duration = ZAVMuteBlockDuration(seconds);
    // A non-positive duration means an entry with no end (End 0). Example: Start 1000 and a
    // Duration of 600 give End 1600.
    d.End = d.Duration > 0 ? d.Start + d.Duration : 0;
  }
};

// The maker of a client's list command as it was when the command was
// taken: the copy made when it was held behind a reread, else the client
// as it is now (Live, none when it is gone). Mutes, unmutes, blocks and
// unblocks go by its attributes (USER without an ID when there is none).
const TZAVSVCCommandMaker *RecordMaker(const TZAVSVCNetQueueRecord *rec, const TZAVSVCContext *live,
                                       TZAVSVCCommandMaker &scratch)
{
  // The result points either into rec or at scratch, so it must not outlive either. scratch is
  // filled only on the live path.
  if (rec->f_Maker) return rec->f_Maker.get();
  if (!live) return nullptr;
  ZAVSVCCommandMakerOf(live, scratch);
  return &scratch;
}

TZAVSVCClientAttrs MakerAttrs(const TZAVSVCNetQueueRecord *rec, const TZAVSVCContext *live)
{
  // The attributes are copied out, so the scratch maker may end with this call.
  TZAVSVCCommandMaker scratch;
  const TZAVSVCCommandMaker *maker = RecordMaker(rec, live, scratch);
  return maker ? maker->Attrs : TZAVSVCClientAttrs();
}

}  // namespace

// Snapshots the client's attributes and its callsign and e-mail in log form, so a held command can
// still be judged and logged with the values it had when taken.
void ZAVSVCCommandMakerOf(const TZAVSVCContext *client, TZAVSVCCommandMaker &maker)
{
  client->GetClientAttrs(maker.Attrs);
  maker.LogCallsign = LogText(client, zct_Callsign, client->f_Callsign, client->f_CallsignUTF8);
  maker.LogEMail = LogText(client, zct_EMail, client->f_EMail, client->f_EMailUTF8);
}

// The service's queue gets the answer keyed by source and request IDs. Without a service the sink
// callback is used, and with neither the answer is dropped.
void TZAVServNetwork::AdminChannelAnswer(TZAVSVCNetQueueRecord *rec, const std::string &text)
{
  if (f_Service)
    f_Service->ServQueue_ChannelAnswer(rec->f_SourceId, rec->f_RequestId, text);
  else if (f_ChannelAnswerSink)
    f_ChannelAnswerSink(rec->f_SourceId, rec->f_RequestId, text);
}

// Returns false only for codes it does not handle, leaving them to the caller. The paired channel
// codes choose add or remove by an argument: Arg2 for mute and block, Arg1 for admin.
bool TZAVServNetwork::DispatchAdminCommand(TZAVSVCNetQueueRecord *rec)
{
  switch (rec->f_Code) {
    case snc_MuteClient: _CmdMuteClient(rec); return true;
    case snc_UnmuteClient: _CmdUnmuteClient(rec); return true;
    case snc_BlockClient: _CmdBlockClient(rec); return true;
    case snc_UnblockClient: _CmdUnblockClient(rec); return true;
    case snc_MakeAdmin: _CmdMakeAdmin(rec); return true;
    case snc_DeleteAdmin: _CmdDeleteAdmin(rec); return true;
    case snc_RightsEnableConnectListedOnly: _CmdRightsEnableConnectMarkedOnly(rec); return true;
    case snc_RightsDisableConnectListedOnly: _CmdRightsDisableConnectMarkedOnly(rec); return true;
    case snc_RightsEnableTalkMarkedOnly: _CmdRightsEnableTalkMarkedOnly(rec); return true;
    case snc_RightsDisableTalkMarkedOnly: _CmdRightsDisableTalkMarkedOnly(rec); return true;
    case snc_RightsAddClient: _CmdRightsAddClient(rec); return true;
    case snc_RightsDeleteClient: _CmdRightsDelClient(rec); return true;
    case snc_RightsMarkClient: _CmdRightsMarkClient(rec); return true;
    case snc_RightsUnmarkClient: _CmdRightsUnmarkClient(rec); return true;
    case snc_NetworkNotice: _CmdNetworkNotice(rec); return true;
    case snc_NetworkNoticeExt: _CmdNetworkNoticeExt(rec); return true;
    case snc_ChannelMute:
      if (rec->f_Arg2 != 0)
        _CmdChannelMuteClient(rec);
      else
        _CmdChannelUnmuteClient(rec);
      return true;
    case snc_ChannelBlock:
      if (rec->f_Arg2 != 0)
        _CmdChannelBlockClient(rec);
      else
        _CmdChannelUnblockClient(rec);
      return true;
    case snc_ChannelAdmin:
      if (rec->f_Arg1 != 0)
        _CmdChannelAdminAdd(rec);
      else
        _CmdChannelAdminDel(rec);
      return true;
    case snc_ChannelRight: _CmdChannelRight(rec); return true;
    case snc_ChannelRightMark: _CmdChannelRightMark(rec); return true;
    case snc_ChannelRightNoticeSet: _CmdChannelRightNoticeSet(rec); return true;
    case snc_ChannelConnectListedOnly: _CmdChannelConnectMarkedOnly(rec); return true;
    case snc_ChannelTalkMarkedOnly: _CmdChannelTalkMarkedOnly(rec); return true;
    case snc_ChannelInternalFlags: _CmdChannelInternalFlags(rec); return true;
    case snc_ChannelSendHugeSound: _CmdChannelSendHugeSound(rec); return true;
    case snc_ApplyNetIntFlags: _CmdApplyNetIntFlags(rec); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Access list and access modes

bool TZAVServNetwork::SetAccessListEnabled(bool value)
{
  try {
    // An unchanged value returns false and rechecks nobody.
    if (value == f_AccessListEnabled) return false;
    f_AccessListEnabled = value;
    // The new mode is stored first, so the recheck that follows runs with it.
    _tm_process_access_modes();
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.SetAccessListEnabled: ");
  }
}

bool TZAVServNetwork::SetTalkMarkedOnly(bool value)
{
  try {
    // Same pattern as SetAccessListEnabled: false with no recheck when unchanged, otherwise the
    // mode is stored and then every client is rechecked.
    if (value == f_TalkMarkedOnly) return false;
    f_TalkMarkedOnly = value;
    _tm_process_access_modes();
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.SetTalkMarkedOnly: ");
  }
}

void TZAVServNetwork::_tm_process_access_modes()
{
  // Applies the current modes in five stages: visible clients, the quarantine, newbie and approved
  // holds, then the attach hold. Stage 1 is guarded around its whole loop, so a failure ends only
  // that stage. The later stages catch per client: one bad client is logged and terminated with an
  // internal-error or out-of-memory cause while the rest are still checked.
  try {
    // Log lines read: prefix, stage word, exception class, then message.
    auto logFailure = [this](const char16_t *word, const std::u16string &className, const std::u16string &text) {
      LogError(std::u16string(u"process_access_modes: ") + word + u": " + className + u": " + text);
    };
    // Must be called only inside a catch handler, because the bare throw rethrows the exception
    // being handled so it can be classified. EOutOfMemory and std::bad_alloc set oom, which later
    // picks the out-of-memory cause and skips storing the error text.
    auto failureParts = [](std::u16string &className, std::u16string &text, bool &oom) {
      oom = false;
      try {
        throw;
      } catch (const EOutOfMemory &e) {
        oom = true;
        className = Utf8ToUtf16(e.ClassName());
        text = e.Message();
      } catch (const Exception &e) {
        className = Utf8ToUtf16(e.ClassName());
        text = e.Message();
      } catch (const std::bad_alloc &) {
        oom = true;
        className = u"EOutOfMemory";
        text = u"Out of memory";
      } catch (const std::exception &e) {
        className = u"Exception";
        text = Utf8ToUtf16(e.what());
      } catch (...) {
        className = u"Exception";
        text = u"Unknown exception";
      }
    };

    // 1. Visible clients: the talk right follows the modes; an unlisted
    // client is ended (it stays visible until its worker reports it).
    try {
      for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TZAVSVCContext *c = f_VisualOper.Object(i);
        // Result 1 means the client's talk state moved, so the status list is resent to everyone.
        // Result 2 means it is no longer admitted and is signalled to end. Other results need
        // nothing.
        switch (CheckAccessForClient(c)) {
          case 1: f_Pending |= znp_StatusChanged; break;
          case 2: c->ClientTerminateSignal(zsdc_AdminBlock); break;
          default: break;
        }
      }
    } catch (...) {
      std::u16string cls, text;
      bool oom;
      failureParts(cls, text, oom);
      logFailure(u"visual", cls, text);
    }

    // 2-4. Clients still on their way in.
    struct THoldStep {
      // One row per hold: the hold, the word for failure logs, and whether it is the newbie hold.
      // Only the newbie hold records the disconnect cause and requests znp_Rebuild on removal.
      TContextHold *Hold;
      const char16_t *Word;
      bool Newbie;
    } steps[] = {{&f_QuarantineHold, u"QUARANTINE", false},
                 {&f_NewbieHold, u"newbie", true},
                 {&f_ApprovedHold, u"approved", false}};
    for (const THoldStep &step : steps) {
      for (int i = step.Hold->Count() - 1; i >= 0; --i) {
        // Walking from the end keeps unvisited indices stable when the current client is removed.
        // The bound check skips indices left past the end if the hold shrank by more than one
        // during the pass, e.g. a count of 5 dropping to 3 makes index 3 a skip.
        if (i >= step.Hold->Count()) continue;
        TZAVSVCContext *c = step.Hold->Get(i);
        try {
          // Only a denied client (result 2) is acted on; any other result leaves it in its hold.
          if (CheckAccessForClient(c) != 2) continue;
          if (step.Newbie) {
            c->SetDisconnectCause(zsdc_AdminBlock);
            f_Pending |= znp_Rebuild;
          }
          // Detached from the managers and from its hold before it enters the delete hold, so it
          // does not sit in two holds at once.
          c->UnregisterFromManagers();
          step.Hold->Remove(c);
          PutToDelHoldAndTerminate(c, zsdc_AdminBlock);
        } catch (...) {
          std::u16string cls, text;
          bool oom;
          failureParts(cls, text, oom);
          // Best-effort cleanup; its own errors are swallowed so the client is still terminated
          // below.
          try {
            step.Hold->Remove(c);
            c->UnregisterFromManagers();
          } catch (...) {
          }
          // Storing the text may allocate again, so it is skipped after an out-of-memory failure.
          if (!oom) c->SetErrorText(Utf16ToUtf8(text));
          logFailure(step.Word, cls, text);
          if (step.Newbie) f_Pending |= znp_Rebuild;
          try {
            // A client already in the delete hold only gets the terminate signal, so it is not
            // added twice. If the move itself throws, the signal alone is sent.
            if (f_DelHold.IndexOf(c) < 0)
              PutToDelHoldAndTerminate(c, oom ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
            else
              c->ClientTerminateSignal(oom ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
          } catch (...) {
            c->ClientTerminateSignal(oom ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
          }
        }
      }
    }

    // 5. Clients waiting for the system managers.
    for (int i = f_AttachHold.Count() - 1; i >= 0; --i) {
      // Same reverse walk and bound check as the holds above.
      if (i >= f_AttachHold.Count()) continue;
      TZAVSVCContext *c = f_AttachHold.Get(i);
      try {
        // Initialized to true, so anything GetRights leaves unset reads as listed and marked.
        bool listed = true, marked = true, differs = false;
        GetRights(c, listed, marked, differs);
        // A listed client keeps waiting with its talk right set from its mark. An unlisted one is
        // taken out of the attach hold and gets a block answer on its way to the delete hold.
        if (listed) {
          c->SetTalkAllowed(marked);
          continue;
        }
        f_AttachHold.Remove(c);
        _CmdBaseRegAnswerErrorAddDelHold(c, zhak_Block, zsdc_AdminBlock);
      } catch (...) {
        std::u16string cls, text;
        bool oom;
        failureParts(cls, text, oom);
        f_AttachHold.Remove(c);
        if (!oom) c->SetErrorText(Utf16ToUtf8(text));
        logFailure(u"approved", cls, text);
        try {
          if (f_DelHold.IndexOf(c) < 0)
            _CmdBaseRegAnswerErrorAddDelHold(c, zhak_Block, oom ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
          else
            c->ClientTerminateSignal(oom ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
        } catch (...) {
          c->ClientTerminateSignal(oom ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
        }
      }
    }
  } catch (...) {
    // Failures outside the per-stage handlers are rethrown with this method's prefix.
    ReRaise(u"_tm_process_access_modes: ");
  }
}

bool TZAVServNetwork::RightsAddEmail(const std::string &text)
{
  // Returns true when the list changed. An existing entry can only be refreshed from an online
  // client's current attributes, and counts as changed only when UpdateFromContext says so. A new
  // entry starts unmarked and is filled from the online client or, offline, from the text itself
  // with its sort key.
  try {
    TAdminNet a{this};
    // The online lookup uses the text's ID form, while the list is keyed by its sort key.
    TZAVSVCContext *online = a.Online(ZAVSourceIdFromString(text));
    const std::string key = MakeTextSortKey(text);
    if (TZAVSVCAccess *e = f_RightsByEMail.FindObject(key)) {
      if (!online) return false;
      TZAVSVCClientAttrs attrs;
      online->GetClientAttrs(attrs);
      if (!e->UpdateFromContext(attrs)) return false;
      f_Pending |= znp_RightsAll;
      a.Dirty(zsd_Rights);
      return true;
    }
    // The save is requested before the insert, so a throwing insert still leaves the flag set.
    a.Dirty(zsd_Rights);
    TZAVSVCAccessData d;
    if (online) {
      TZAVSVCClientAttrs attrs;
      online->GetClientAttrs(attrs);
      FillAccessDataFromContext(d, attrs);
    } else {
      d.EA = text;
      d.Key = key;
      d.ClientType = clt_PC;
      d.Unicode = false;
    }
    d.Marked = false;
    d.Time = a.Now();
    auto e = std::make_unique<TZAVSVCAccess>(this);
    e->FillFromData(d);
    // The key is known to be absent here, so pos receives its sorted insertion point.
    // ZAVSVCInsertEntry places the entry there and adds it to the time index under its Time.
    int pos = 0;
    f_RightsByEMail.Find(e->Data.Key, pos);
    ZAVSVCInsertEntry(f_RightsByEMail, &f_RightsByTime, pos, std::move(e),
                      TZAVSVCListFields<TZAVSVCAccessData>{&TZAVSVCAccessData::Key, &TZAVSVCAccessData::Time});
    f_Pending |= znp_RightsAll;
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.RightsAddEmail: ");
  }
}

bool TZAVServNetwork::RightsDelEmail(const std::string &text)
{
  try {
    TAdminNet a{this};
    const std::string key = MakeTextSortKey(text);
    const int pos = f_RightsByEMail.IndexOf(key);
    // An unknown key changes nothing and returns false.
    if (pos < 0) return false;
    ZAVSVCTakeEntry(f_RightsByEMail, &f_RightsByTime, pos);
    a.Dirty(zsd_Rights);
    f_Pending |= znp_RightsAll;
    // Only in connect-listed-only mode does removal cut an online client off. It first loses the
    // transmitter if it held it, and all participants get the end of transmission, before it is
    // signalled with the admin-block cause.
    if (f_AccessListEnabled) {
      if (TZAVSVCContext *c = a.Online(ZAVSourceIdFromString(text))) {
        if (ReleaseTX_IfEqual(c)) a.SendTxEnd();
        c->ClientTerminateSignal(zsdc_AdminBlock);
      }
    }
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.RightsDelEmail: ");
  }
}

namespace {

void MarkEntry(TZAVServNetwork *net, const std::string &text, bool mark)
{
  TAdminNet a{net};
  const std::string key = MakeTextSortKey(text);
  TZAVSVCAccess *e = net->f_RightsByEMail.FindObject(key);
  if (!e) return;
  if (e->SetMarked(mark)) {
    net->f_Pending |= znp_RightsAll | znp_ModesAll;
    a.Dirty(zsd_Rights);
  }
  if (!net->f_TalkMarkedOnly) return;
  TZAVSVCContext *c = a.Online(ZAVSourceIdFromString(text));
  if (!c || !c->SetTalkRight(mark)) return;
  net->f_Pending |= znp_StatusChanged;
  // Unmarking the client that holds the transmitter releases it and ends the transmission for all.
  if (!mark && net->ReleaseTX_IfEqual(c)) a.SendTxEnd();
}

}  // namespace

void TZAVServNetwork::RightsMarkClient(const std::string &text)
{
  try {
    MarkEntry(this, text, true);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.RightsMarkClient: ");
  }
}

void TZAVServNetwork::RightsUnmarkClient(const std::string &text)
{
  try {
    MarkEntry(this, text, false);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.RightsUnmarkClient: ");
  }
}

void TZAVServNetwork::_RebuildRightsByTime()
{
  try {
    // Refills the time index from the key-sorted list, keyed by each entry's Time. The index holds
    // the same entry pointers as f_RightsByEMail.
    f_RightsByTime.Clear();
    for (int i = f_RightsByEMail.Count() - 1; i >= 0; --i) {
      TZAVSVCAccess *e = f_RightsByEMail.Object(i);
      f_RightsByTime.Add(e->Data.Time, e);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._RebuildRightsByTime: ");
  }
}

namespace {

// The client switches of the two modes: the requester gets the modes
// message (and for connect-listed-only the access list) in any case.
void ClientModeSwitch(TZAVServNetwork *net, TZAVSVCNetQueueRecord *rec, bool connect, bool value)
{
  TZAVSVCContext *r = net->RecordClient(rec);
  // The requester is enrolled and the Due bits set before the change, so it gets the lists even
  // when the mode already had this value and nothing else is sent.
  JoinDue(net, net->f_DummModes, r);
  if (connect) {
    JoinDue(net, net->f_DummRights, r);
    net->f_Pending |= znp_ModesDue | znp_RightsDue;
  } else {
    net->f_Pending |= znp_ModesDue;
  }
  // The Set call rechecks all clients itself when the value flips. A change then sends modes and
  // rights to everyone and saves the modes.
  const bool changed = connect ? net->SetAccessListEnabled(value) : net->SetTalkMarkedOnly(value);
  if (changed) {
    net->f_Pending |= znp_ModesAll | znp_RightsAll;
    TAdminNet{net}.Dirty(zsd_Modes);
  }
}

// The client list operations: the requester gets the access list.
void ClientRightsOp(TZAVServNetwork *net, TZAVSVCNetQueueRecord *rec, int op)
{
  JoinDue(net, net->f_DummRights, net->RecordClient(rec));
  // The requester gets the access list even when the text is empty and the operation is skipped.
  net->f_Pending |= znp_RightsDue;
  const std::string &text = ZAVCmdAccessEMail(*rec);
  if (text.empty()) return;
  // 0 adds, 1 deletes, 2 marks, and any other value unmarks. Each list method sets its own All
  // bits and save flag.
  switch (op) {
    case 0: net->RightsAddEmail(text); break;
    case 1: net->RightsDelEmail(text); break;
    case 2: net->RightsMarkClient(text); break;
    default: net->RightsUnmarkClient(text); break;
  }
}

// The channel's mode request: -1 asks, 1 and 0 set.
void ChannelMode(TZAVServNetwork *net, TZAVSVCNetQueueRecord *rec, bool connect)
{
  const int32_t v = rec->f_Arg1;
  if (v == -1) {
    const bool on = connect ? net->f_AccessListEnabled : net->f_TalkMarkedOnly;
    // The answer is "+1" followed by one line, 1 or 0, for the mode's current state.
    net->AdminChannelAnswer(rec, on ? "+1\r\n1\r\n" : "+1\r\n0\r\n");
    return;
  }
  // Any other value is ignored, and setting a mode sends no answer.
  if (v != 0 && v != 1) return;
  const bool changed = connect ? net->SetAccessListEnabled(v == 1) : net->SetTalkMarkedOnly(v == 1);
  if (changed) {
    TAdminNet{net}.Dirty(zsd_Modes);
    net->f_Pending |= znp_ModesAll | znp_RightsAll;
  }
}

}  // namespace

// The four client mode commands differ only in the two flags passed to ClientModeSwitch: connect
// rather than talk, and the new value.
void TZAVServNetwork::_CmdRightsEnableConnectMarkedOnly(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientModeSwitch(this, rec, true, true);
  } catch (...) {
    ReRaise(u"_CmdRightsEnableConnectMarkedOnly: ");
  }
}

void TZAVServNetwork::_CmdRightsDisableConnectMarkedOnly(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientModeSwitch(this, rec, true, false);
  } catch (...) {
    ReRaise(u"_CmdRightsDisableConnectMarkedOnly: ");
  }
}

void TZAVServNetwork::_CmdRightsEnableTalkMarkedOnly(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientModeSwitch(this, rec, false, true);
  } catch (...) {
    ReRaise(u"_CmdRightsEnableTalkMarkedOnly: ");
  }
}

void TZAVServNetwork::_CmdRightsDisableTalkMarkedOnly(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientModeSwitch(this, rec, false, false);
  } catch (...) {
    ReRaise(u"_CmdRightsDisableTalkMarkedOnly: ");
  }
}

// The op numbers pick ClientRightsOp's branch: 0 add, 1 delete, 2 mark, 3 unmark.
void TZAVServNetwork::_CmdRightsAddClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientRightsOp(this, rec, 0);
  } catch (...) {
    ReRaise(u"_CmdRightsAddClient: ");
  }
}

void TZAVServNetwork::_CmdRightsDelClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientRightsOp(this, rec, 1);
  } catch (...) {
    ReRaise(u"_CmdRightsDelClient: ");
  }
}

void TZAVServNetwork::_CmdRightsMarkClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientRightsOp(this, rec, 2);
  } catch (...) {
    ReRaise(u"_CmdRightsMarkClient: ");
  }
}

void TZAVServNetwork::_CmdRightsUnmarkClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientRightsOp(this, rec, 3);
  } catch (...) {
    ReRaise(u"_CmdRightsUnmarkClient: ");
  }
}

void TZAVServNetwork::_CmdChannelRight(TZAVSVCNetQueueRecord *rec)
{
  try {
    // Arg1 nonzero adds Text1 to the access list, zero deletes it. Nobody is enrolled, no answer
    // is sent and the result is not used. The list methods raise the pending bits and save flag on
    // their own.
    if (rec->f_Arg1 != 0)
      RightsAddEmail(rec->f_Text1);
    else
      RightsDelEmail(rec->f_Text1);
  } catch (...) {
    ReRaise(u"_CmdChannelRight: ");
  }
}

void TZAVServNetwork::_CmdChannelRightMark(TZAVSVCNetQueueRecord *rec)
{
  try {
    // Arg1 nonzero marks Text1, zero unmarks it, with no answer to the channel.
    if (rec->f_Arg1 != 0)
      RightsMarkClient(rec->f_Text1);
    else
      RightsUnmarkClient(rec->f_Text1);
  } catch (...) {
    ReRaise(u"_CmdChannelRightMark: ");
  }
}

void TZAVServNetwork::_CmdChannelConnectMarkedOnly(TZAVSVCNetQueueRecord *rec)
{
  try {
    // Connect-listed-only through the channel; -1 asks, 0 and 1 set.
    ChannelMode(this, rec, true);
  } catch (...) {
    ReRaise(u"_CmdChannelConnectMarkedOnly: ");
  }
}

void TZAVServNetwork::_CmdChannelTalkMarkedOnly(TZAVSVCNetQueueRecord *rec)
{
  try {
    ChannelMode(this, rec, false);
  } catch (...) {
    ReRaise(u"_CmdChannelTalkMarkedOnly: ");
  }
}

// ---------------------------------------------------------------------------
// Mutes and blocks

void TZAVServNetwork::_CmdMuteClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TAdminNet a{this};
    // The requester is enrolled before anything can return, so it gets the mute list whatever
    // happens.
    TZAVSVCContext *r = RecordClient(rec);
    JoinDue(this, f_DummMutes, r);
    f_Pending |= znp_MutesDue;
    const std::string &id = ZAVCmdClientId(*rec);
    const int32_t seconds = ZAVMuteBlockDuration(ZAVCmdDurationSeconds(*rec));
    // A snapshot taken when the command was held wins over the live client, so a requester that
    // has since left still counts with its old privilege.
    const TZAVSVCClientAttrs maker = MakerAttrs(rec, r);
    bool changed;
    if (TZAVSVCContext *t = a.Online(id)) {
      // A client muted already may still have its entry lengthened.
      if (t->SetMuted(true)) {
        f_Pending |= znp_StatusChanged;
        if (t->Status() & zcs_TxIgnored) {
          // A fake grant: only the client itself believes it transmits.
          static const char end = 0;
          // Clearing the bit and sending the single zero byte to this client alone ends a
          // transmission that no other participant saw.
          t->StatusAnd(~zcs_TxIgnored);
          t->vSendBytes(&end, 1);
        } else if (ReleaseTX_IfEqual(t)) {
          a.SendTxEnd();
        }
      } else if (!(t->Status() & zcs_Muted)) {
        // SetMuted refused the change and the client is not muted, so no entry is recorded.
        return;
      }
      TZAVSVCClientAttrs target;
      t->GetClientAttrs(target);
      // changed is false when the entry needed no change. Then the list is neither resent nor
      // saved.
      changed = AddMuteBlockFromContext(f_MutesByHash, &f_MutesByTime, target, maker, seconds, this);
    } else {
      TZAVSVCMuteBlockData d;
      a.MakeMuteBlockData(d, id, maker, seconds);
      changed = AddMuteBlockFromRequest(f_MutesByHash, &f_MutesByTime, d, this);
    }
    if (changed) {
      f_Pending |= znp_MutesAll;
      a.Dirty(zsd_Mutes);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdMuteClient: ");
  }
}

void TZAVServNetwork::_CmdChannelMuteClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TAdminNet a{this};
    // Command-channel form: the server owner is the maker, Text2 is the ID and Arg1 the seconds,
    // and nobody is enrolled. A holder goes straight to ReleaseTX_IfEqual, with no separate
    // fake-grant step.
    const std::string &id = rec->f_Text2;
    TZAVSVCClientAttrs maker;
    a.ServerOwnerMaker(maker);
    const int32_t seconds = ZAVMuteBlockDuration(rec->f_Arg1);
    bool changed;
    if (TZAVSVCContext *t = a.Online(id)) {
      // A client muted already may still have its entry lengthened.
      if (t->SetMuted(true)) {
        if (ReleaseTX_IfEqual(t)) a.SendTxEnd();
        f_Pending |= znp_StatusChanged;
      } else if (!(t->Status() & zcs_Muted)) {
        return;
      }
      TZAVSVCClientAttrs target;
      t->GetClientAttrs(target);
      changed = AddMuteBlockFromContext(f_MutesByHash, &f_MutesByTime, target, maker, seconds, this);
    } else {
      TZAVSVCMuteBlockData d;
      a.MakeMuteBlockData(d, id, maker, seconds);
      changed = AddMuteBlockFromRequest(f_MutesByHash, &f_MutesByTime, d, this);
    }
    if (changed) {
      f_Pending |= znp_MutesAll;
      a.Dirty(zsd_Mutes);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdChannelMuteClient: ");
  }
}

namespace {

void Unmute(TZAVServNetwork *net, const std::string &id, const TZAVSVCClientAttrs &remover)
{
  TAdminNet a{net};
  // DeleteMuteBlock gets the remover's ID and privilege. When it returns false nothing else
  // happens, and an online client stays muted.
  if (!DeleteMuteBlock(net->f_MutesByHash, &net->f_MutesByTime, id, remover.ID, remover.Privilege, net)) return;
  a.Dirty(zsd_Mutes);
  net->f_Pending |= znp_MutesAll;
  TZAVSVCContext *t = a.Online(id);
  // An online client's flag is cleared only after its entry is gone, and the status list is resent
  // only when SetMuted reports a change.
  if (t && t->SetMuted(false)) net->f_Pending |= znp_StatusChanged;
}

}  // namespace

void TZAVServNetwork::_CmdUnmuteClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    // The requester gets the mute list even when the removal is refused.
    TZAVSVCContext *r = RecordClient(rec);
    JoinDue(this, f_DummMutes, r);
    f_Pending |= znp_MutesDue;
    Unmute(this, ZAVCmdClientId(*rec), MakerAttrs(rec, r));
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdUnmuteClient: ");
  }
}

void TZAVServNetwork::_CmdChannelUnmuteClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCClientAttrs remover;
    // The server owner is the remover, and Text2 is the ID.
    TAdminNet{this}.ServerOwnerMaker(remover);
    Unmute(this, rec->f_Text2, remover);
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdChannelUnmuteClient: ");
  }
}

void TZAVServNetwork::_CmdBlockClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TAdminNet a{this};
    TZAVSVCContext *r = RecordClient(rec);
    JoinDue(this, f_DummBlocks, r);
    f_Pending |= znp_BlocksDue;
    const std::string &id = ZAVCmdClientId(*rec);
    const int32_t seconds = ZAVMuteBlockDuration(ZAVCmdDurationSeconds(*rec));
    const TZAVSVCClientAttrs maker = MakerAttrs(rec, r);
    TZAVSVCContext *t = a.Online(id);
    bool changed;
    if (t) {
      // An online owner or parrot cannot be blocked; the handler returns after only the
      // requester's list is due.
      if (IsOwnerOrParrot(t)) return;
      TZAVSVCClientAttrs target;
      t->GetClientAttrs(target);
      changed = AddMuteBlockFromContext(f_BlocksByHash, &f_BlocksByTime, target, maker, seconds, this);
    } else {
      // Offline, the network and server owner IDs are refused by hash instead.
      if (IsNetOrServerOwnerByHash(id)) return;
      TZAVSVCMuteBlockData d;
      a.MakeMuteBlockData(d, id, maker, seconds);
      changed = AddMuteBlockFromRequest(f_BlocksByHash, &f_BlocksByTime, d, this);
    }
    if (!changed) return;
    a.Dirty(zsd_Blocks);
    f_Pending |= znp_BlocksAll;
    // The block does not release the transmitter: the holder's disconnect
    // does.
    if (t) t->ClientTerminateSignal(zsdc_AdminBlock);
  } catch (...) {
    ReRaise(u"_CmdBlockClient: ");
  }
}

void TZAVServNetwork::_CmdChannelBlockClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TAdminNet a{this};
    // Command-channel form: server owner as maker, Text2 the ID, Arg1 the seconds. The same owner
    // and parrot refusals apply, and no requester is enrolled.
    const std::string &id = rec->f_Text2;
    TZAVSVCClientAttrs maker;
    a.ServerOwnerMaker(maker);
    const int32_t seconds = ZAVMuteBlockDuration(rec->f_Arg1);
    TZAVSVCContext *t = a.Online(id);
    bool changed;
    if (t) {
      if (IsOwnerOrParrot(t)) return;
      TZAVSVCClientAttrs target;
      t->GetClientAttrs(target);
      changed = AddMuteBlockFromContext(f_BlocksByHash, &f_BlocksByTime, target, maker, seconds, this);
    } else {
      if (IsNetOrServerOwnerByHash(id)) return;
      TZAVSVCMuteBlockData d;
      a.MakeMuteBlockData(d, id, maker, seconds);
      changed = AddMuteBlockFromRequest(f_BlocksByHash, &f_BlocksByTime, d, this);
    }
    if (!changed) return;
    if (t) t->ClientTerminateSignal(zsdc_AdminBlock);
    a.Dirty(zsd_Blocks);
    f_Pending |= znp_BlocksAll;
  } catch (...) {
    ReRaise(u"_CmdChannelBlockClient: ");
  }
}

void TZAVServNetwork::_CmdUnblockClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *r = RecordClient(rec);
    JoinDue(this, f_DummBlocks, r);
    f_Pending |= znp_BlocksDue;
    const TZAVSVCClientAttrs remover = MakerAttrs(rec, r);
    // Only the list and its save change; no connected client is touched.
    if (DeleteMuteBlock(f_BlocksByHash, &f_BlocksByTime, ZAVCmdClientId(*rec), remover.ID, remover.Privilege, this)) {
      TAdminNet{this}.Dirty(zsd_Blocks);
      f_Pending |= znp_BlocksAll;
    }
  } catch (...) {
    ReRaise(u"_CmdUnblockClient: ");
  }
}

void TZAVServNetwork::_CmdChannelUnblockClient(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCClientAttrs remover;
    TAdminNet{this}.ServerOwnerMaker(remover);
    // Same removal with the server owner as remover and Text2 as the ID.
    if (DeleteMuteBlock(f_BlocksByHash, &f_BlocksByTime, rec->f_Text2, remover.ID, remover.Privilege, this)) {
      TAdminNet{this}.Dirty(zsd_Blocks);
      f_Pending |= znp_BlocksAll;
    }
  } catch (...) {
    ReRaise(u"_CmdChannelUnblockClient: ");
  }
}

void TZAVServNetwork::_RebuildMutesByTime()
{
  try {
    // The mute and block indexes are keyed by each entry's Start, while rights and admins are
    // keyed by Time.
    f_MutesByTime.Clear();
    for (int i = 0; i < f_MutesByHash.Count(); ++i) {
      TZAVSVCMuteBlock *e = f_MutesByHash.Object(i);
      f_MutesByTime.Add(e->Data.Start, e);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._RebuildMutesByTime: ");
  }
}

void TZAVServNetwork::_RebuildBlocksByTime()
{
  try {
    // Same refill as the mute index, over the block list.
    f_BlocksByTime.Clear();
    for (int i = 0; i < f_BlocksByHash.Count(); ++i) {
      TZAVSVCMuteBlock *e = f_BlocksByHash.Object(i);
      f_BlocksByTime.Add(e->Data.Start, e);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._RebuildBlocksByTime: ");
  }
}

// ---------------------------------------------------------------------------
// Administrators

namespace {

// Makes the ID an administrator; Requester (none for the command channel)
// is named in the log line.
void MakeAdmin(TZAVServNetwork *net, const std::string &id, const TZAVSVCCommandMaker *requester, bool logIt)
{
  TAdminNet a{net};
  // Refused without a trace for an owner or the parrot, online or offline. The online path copies
  // the live client's attributes, while the offline one stores only time and ID with fixed type
  // fields.
  TZAVSVCContext *t = a.Online(id);
  bool changed;
  if (!t) {
    if (net->IsNetOrServerOwnerByHash(id)) return;
    if (net->f_Svc && id == net->f_Svc->NetParrotId()) return;
    TZAVSVCAdminData d;
    d.Time = a.Now();
    d.ID = id;
    d.ClientType = clt_PC;
    d.Unicode = false;
    changed = AddAdminFromData(net->f_AdminsByHash, &net->f_AdminsByTime, d, net);
  } else {
    if (IsOwnerOrParrot(t)) return;
    TZAVSVCClientAttrs attrs;
    t->GetClientAttrs(attrs);
    changed = AddAdminFromContext(net->f_AdminsByHash, &net->f_AdminsByTime, attrs, net);
  }
  if (!changed) return;
  net->f_Pending |= znp_AdminsAll;
  a.Dirty(zsd_Admins);
  // An offline admin is only saved and sent; there is nothing to log or disconnect.
  if (!t) return;
  // Logged only when asked to, with a requester known, admin logging on in the options and a
  // service to write to.
  if (logIt && requester && net->f_Options.LogAdmin && net->f_Svc) {
    // Privileges of 4 and above use index 0 of ZAVClientPrivilegeText, e.g. privilege 6 prints the
    // text for 0.
    const uint8_t p = uint8_t(requester->Attrs.Privilege) < 4 ? uint8_t(requester->Attrs.Privilege) : 0;
    TStringBldU b;
    StringBldUInit(b, 512);
    StringBldUAddString(b, t->f_LogPrefix);
    StringBldUAddString(b, u" ADDED_INTO_ADMINS: by=");
    StringBldUAddString(b, ZAVClientPrivilegeText[p]);
    StringBldUAddString(b, u" byCall=`");
    StringBldUAddString(b, requester->LogCallsign);
    StringBldUAddString(b, u"` byEMail=`");
    StringBldUAddString(b, requester->LogEMail);
    StringBldUAddString(b, u"` ");
    t->AppendClientDescription(b);
    net->f_Svc->NetLog(StringBldUToString(b));
  }
  // The new admin is disconnected with the change-role cause once its entry is stored.
  t->ClientTerminateSignal(zsdc_ChangeRole);
}

void DeleteAdminEntry(TZAVServNetwork *net, const std::string &id)
{
  // An ID that is not an admin changes nothing. Otherwise the list is resent and saved, and a
  // connected client with that ID is disconnected.
  if (!DeleteAdmin(net->f_AdminsByHash, net->f_AdminsByTime, id)) return;
  net->f_Pending |= znp_AdminsAll;
  TAdminNet{net}.Dirty(zsd_Admins);
  net->TerminateContextOnChangeAttributesIfConnected(id);
}

}  // namespace

void TZAVServNetwork::_CmdMakeAdmin(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *r = RecordClient(rec);
    JoinDue(this, f_DummAdmins, r);
    f_Pending |= znp_AdminsDue;
    TZAVSVCCommandMaker scratch;
    // scratch lives in this frame, so the maker pointer stays valid for the whole MakeAdmin call,
    // which logs with it.
    MakeAdmin(this, ZAVCmdClientId(*rec), RecordMaker(rec, r, scratch), true);
  } catch (...) {
    ReRaise(u"_CmdMakeAdmin: ");
  }
}

void TZAVServNetwork::_CmdChannelAdminAdd(TZAVSVCNetQueueRecord *rec)
{
  try {
    // No requester and no log line for the command channel.
    MakeAdmin(this, rec->f_Text1, nullptr, false);
  } catch (...) {
    ReRaise(u"_CmdChannelAdminAdd: ");
  }
}

void TZAVServNetwork::_CmdDeleteAdmin(TZAVSVCNetQueueRecord *rec)
{
  try {
    JoinDue(this, f_DummAdmins, RecordClient(rec));
    f_Pending |= znp_AdminsDue;
    DeleteAdminEntry(this, ZAVCmdClientId(*rec));
  } catch (...) {
    ReRaise(u"_CmdDeleteAdmin: ");
  }
}

void TZAVServNetwork::_CmdChannelAdminDel(TZAVSVCNetQueueRecord *rec)
{
  try {
    DeleteAdminEntry(this, rec->f_Text1);
  } catch (...) {
    ReRaise(u"_CmdChannelAdminDel: ");
  }
}

void TZAVServNetwork::_RebuildAdminsByTime()
{
  try {
    // Refill keyed by each admin's Time.
    f_AdminsByTime.Clear();
    for (int i = f_AdminsByHash.Count() - 1; i >= 0; --i) {
      TZAVSVCAdmin *e = f_AdminsByHash.Object(i);
      f_AdminsByTime.Add(e->Data.Time, e);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._RebuildAdminsByTime: ");
  }
}

// ---------------------------------------------------------------------------
// Notices

bool TZAVServNetwork::SetAccessNotice(const std::string &text8, const std::string &textUTF8)
{
  try {
    // Both texts are trimmed and must pass ZAVNoticeTextAcceptable. A rejected or unchanged pair
    // returns false and leaves the stored texts and built messages as they were.
    std::string a = TrimA(text8);
    std::string u = TrimA(textUTF8);
    if (!ZAVNoticeTextAcceptable(a) || !ZAVNoticeTextAcceptable(u)) return false;
    if (a == f_NoticeText && u == f_NoticeTextUTF8) return false;
    f_NoticeText = std::move(a);
    f_NoticeTextUTF8 = std::move(u);
    // Both messages are rebuilt only after both texts are stored.
    BuildNoticeMessage();
    BuildNoticeMessageExt();
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.SetAccessNotice: ");
  }
}

namespace {

bool NoticeInAnswer(const TZAVServNetwork *net)
{
  // zsaim_Always and zsaim_Never decide outright. Any other mode shows the notice only while one
  // of the two access modes is on.
  switch (net->f_Options.AccessInfoMode) {
    case zsaim_Always: return true;
    case zsaim_Never: return false;
    default: return net->f_AccessListEnabled || net->f_TalkMarkedOnly;
  }
}

void NoticeRef(const std::string &text, bool on, const char *&data, int32_t &len)
{
  // An empty or switched-off notice gives null data and length 0. Otherwise the pointer aims into
  // the stored string and stays valid only until the notice next changes.
  if (on && !text.empty()) {
    data = text.data();
    len = int32_t(text.size());
  } else {
    data = nullptr;
    len = 0;
  }
}

}  // namespace

void TZAVServNetwork::GetNoticeActualInfoANSI(const char *&data, int32_t &len) const
{
  try {
    // The 8-bit notice under the same show rule as the UTF-8 one below.
    NoticeRef(f_NoticeText, NoticeInAnswer(this), data, len);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.GetNoticeActualInfoANSI: ");
  }
}

void TZAVServNetwork::GetNoticeActualInfoUTF8(const char *&data, int32_t &len) const
{
  try {
    NoticeRef(f_NoticeTextUTF8, NoticeInAnswer(this), data, len);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.GetNoticeActualInfoUTF8: ");
  }
}

namespace {

void ClientNotice(TZAVServNetwork *net, TZAVSVCNetQueueRecord *rec, bool ext)
{
  // The requester gets the notice even when the text is refused or unchanged.
  JoinDue(net, net->f_DummNotices, net->RecordClient(rec));
  net->f_Pending |= znp_NoticeDue;
  static const std::string none;
  // The plain command passes an empty UTF-8 text, so any stored UTF-8 notice differs from it and
  // is cleared. The static empty string gives the ternary a lasting reference.
  if (net->SetAccessNotice(ZAVCmdNoticeText(*rec), ext ? ZAVCmdNoticeTextUTF8(*rec) : none)) {
    net->f_Pending |= znp_NoticeAll;
    TAdminNet{net}.Dirty(zsd_Notices);
  }
}

}  // namespace

void TZAVServNetwork::_CmdNetworkNotice(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientNotice(this, rec, false);
  } catch (...) {
    ReRaise(u"_CmdNetworkNotice: ");
  }
}

void TZAVServNetwork::_CmdNetworkNoticeExt(TZAVSVCNetQueueRecord *rec)
{
  try {
    ClientNotice(this, rec, true);
  } catch (...) {
    ReRaise(u"_CmdNetworkNoticeExt: ");
  }
}

void TZAVServNetwork::_CmdChannelRightNoticeSet(TZAVSVCNetQueueRecord *rec)
{
  try {
    // Text1 is the 8-bit notice and Text2 the UTF-8 one; no answer is sent.
    if (SetAccessNotice(rec->f_Text1, rec->f_Text2)) {
      f_Pending |= znp_NoticeAll;
      TAdminNet{this}.Dirty(zsd_Notices);
    }
  } catch (...) {
    ReRaise(u"_CmdChannelRightNoticeSet: ");
  }
}

// ---------------------------------------------------------------------------
// Internal flags

namespace {

// The full classic list with its talker field set, to one client.
void SendFullClassicList(TZAVServNetwork *net, TZAVSVCContext *c)
{
  std::string &list = net->f_ClientsV0;
  // Lists under three bytes are skipped because bytes 1 and 2 are written.
  if (list.size() < 3) return;
  const uint16_t talker = net->TalkerPosition();
  // The talker position is stored high byte first into the shared list itself, e.g. 0x0102 makes
  // byte 1 0x01 and byte 2 0x02.
  list[1] = char(talker >> 8);
  list[2] = char(talker & 0xFF);
  c->vSendBytes(list.data(), int32_t(list.size()));
}

// The aggregated list and the client's own line, to one client.
void SendAggregatedList(TZAVServNetwork *net, TZAVSVCContext *c)
{
  std::string &list = net->f_ClientsV0S;
  if (list.size() < 3) return;
  // Byte 2 is 1 while anyone holds the transmitter. The list is queued and the client's own line
  // sent after it, so the client gets them in that order.
  list[1] = 0;
  list[2] = net->f_TxHolder ? 1 : 0;
  c->vQueueBytes(list.data(), int32_t(list.size()));
  c->vSendBytes(c->f_ListLineV0.data(), int32_t(c->f_ListLineV0.size()));
}

}  // namespace

void TZAVServNetwork::_ClearIntFlags(TZAVSVCContext *client, uint32_t flags, uint32_t notFlags, bool silent)
{
  (void)notFlags;
  (void)silent;
  try {
    // Each bit in flags clears the matching client setting and keeps the per-format counters in
    // step. The no-list bit acts only when the client really is in the no-list format. Example: a
    // no-list client with aggregate status moves from f_Cntr_List_None to f_Cntr_List_ZAV_Aggr and
    // receives the aggregated list.
    if (flags & ZAVIntFlag_NoList) {
      if ((client->Flags2() & zcf2_NoList) && (client->Status() & zcs_ListFormatMask) == zcs_ListNOLIST) {
        --f_Cntr_List_None;
        client->StatusSetBits(zcs_ListFormatMask, 0);
        client->f_Flags2.fetch_and(~zcf2_NoList);
        // An aggregated client goes back to the aggregated list, the others
        // to the full one: the counters follow the same rule as admission.
        if (client->Status() & zcs_AggregateList) {
          ++f_Cntr_List_ZAV_Aggr;
          SendAggregatedList(this, client);
        } else {
          ++f_Cntr_List_ZAV_Full;
          SendFullClassicList(this, client);
        }
      }
    }
    if (flags & ZAVIntFlag_AggregateList) {
      if (client->Status() & zcs_AggregateList) {
        client->StatusAnd(~zcs_AggregateList);
        // Counters move and the full list is sent only when no other list format is set, since
        // only then does the client read the aggregated list.
        if ((client->Status() & zcs_ListFormatMask) == 0) {
          --f_Cntr_List_ZAV_Aggr;
          ++f_Cntr_List_ZAV_Full;
          SendFullClassicList(this, client);
        }
      }
    }
    if (flags & ZAVIntFlag_IgnoreClientMessages) client->f_Flags2.fetch_and(~zcf2_IgnoreClientMessages);
    if (flags & ZAVIntFlag_IgnoreClientSounds) {
      client->f_Flags2.fetch_and(~zcf2_IgnoreClientSounds);
      // Clearing sound-ignoring also drops any fake transmission grant.
      if (client->Status() & zcs_TxIgnored) client->StatusAnd(~zcs_TxIgnored);
    }
    if (flags & ZAVIntFlag_NoServerMessages) {
      // The counter drops only when the bit was set, so a repeated clear does not count twice.
      if (client->Status() & zcs_NoServerMessages) {
        client->StatusAnd(~zcs_NoServerMessages);
        --f_Cntr_MessagesNo;
      }
    }
    if (flags & ZAVIntFlag_NoServerSounds) client->StatusAnd(~zcs_NoServerSounds);
  } catch (...) {
    ReRaise(u"TZAVServNetwork._ClearIntFlags: ");
  }
}

void TZAVServNetwork::_CmdChannelInternalFlags(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *client = nullptr;
    // The target is the visible client whose f_Id equals Text1, skipping leaving clients and the
    // parrot. Arg1 picks the operation: 0 clears and 1 sets the Arg2 bits with Arg3 as mask, and 2
    // lists the mode words.
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (c->f_Id == rec->f_Text1 && !(c->Status() & (zcs_Leaving | zcs_Parrot))) {
        client = c;
        break;
      }
    }
    if (!client) {
      AdminChannelAnswer(rec, "-NOCLIENT\r\n");
      return;
    }
    const uint32_t flags = uint32_t(rec->f_Arg2), mask = uint32_t(rec->f_Arg3);
    switch (rec->f_Arg1) {
      case 0:
        _ClearIntFlags(client, flags, mask, false);
        AdminChannelAnswer(rec, "+OK\r\n");
        break;
      case 1:
        _SetIntFlags(client, flags, mask, false);
        AdminChannelAnswer(rec, "+OK\r\n");
        break;
      case 2: {
        TStringBldA &b = ScratchA();
        // The shared scratch builder is cleared before use and again after, so its next user finds
        // it empty.
        StringBldAClear(b);
        client->AppendModeWords(b);
        std::string answer = "+1\r\n";
        if (b.Len > 0)
          answer.append(b.Data, size_t(b.Len));
        else
          answer += "No any internal flags are set";
        answer += "\r\n";
        StringBldAClear(b);
        AdminChannelAnswer(rec, answer);
        break;
      }
      default:
        // An unknown operation is refused rather than left unanswered.
        AdminChannelAnswer(rec, "-ERROR\r\n");
        break;
    }
  } catch (...) {
    ReRaise(u"_CmdChannelInternalFlags: ");
  }
}

void TZAVServNetwork::_CmdApplyNetIntFlags(TZAVSVCNetQueueRecord *rec)
{
  // The record's list is taken over and its pointer cleared, so the record no longer refers to it.
  // The list is disposed on the error path before the rethrow and after the loop otherwise. Each
  // key's client is disconnected with the change-int-flags cause.
  auto *list = static_cast<TZAVSVCIntFlagsList *>(rec->f_Second);
  rec->f_Second = nullptr;
  try {
    if (list) {
      for (int i = list->Count() - 1; i >= 0; --i) _tmDisconnectClientById(list->Key(i), zsdc_ChangeIntFlags);
    }
  } catch (...) {
    DisposeNetIntFlagsList(list);
    ReRaise(u"_CmdApplyNetIntFlags: ");
  }
  DisposeNetIntFlagsList(list);
}

// ---------------------------------------------------------------------------
// Command-channel listing and test sound

int32_t TZAVServNetwork::PrepareChannelListInfo()
{
  try {
    // Writes one line per non-null client in f_VisualBias into the shared scratch builder and
    // returns the count. The caller reads the text from ScratchA before its next use. A line holds
    // the privilege digit, hex-encoded peer text and e-mail, four manager fields, flag and mode
    // letters, then CRLF.
    TStringBldA &b = ScratchA();
    StringBldAClear(b);
    int32_t lines = 0;
    for (int i = 0; i < f_VisualBias.Count(); ++i) {
      TZAVSVCContext *c = f_VisualBias.Get(i);
      if (!c) continue;
      // Privileges of 4 and above print as '0', e.g. privilege 5 writes '0'.
      const uint8_t p = c->f_Privilege < 4 ? c->f_Privilege : 0;
      StringBldAAddChar(b, char('0' + p));
      StringBldAAddHexBer(b, c->f_PeerText);
      StringBldAAddHexBer(b, c->f_EMail);
      StringBldAAddString(b, "04");
      for (int m = 0; m < 4; ++m) {
        const TZAVSVCContextManagerInfo &info = c->f_Managers[size_t(m)];
        // A manager's access text appears only when bit m of f_EffectiveManagersMask is set and
        // its state is 2, otherwise "00". Example: mask 0b0101 lets managers 0 and 2 through.
        if ((f_EffectiveManagersMask & (1 << m)) && info.f_State == 2)
          StringBldAAddHexBer(b, info.f_AccessText);
        else
          StringBldAAddString(b, "00");
      }
      c->AppendExtFlagLetters(b);
      c->AppendModeLetters(b);
      StringBldAAddCRLF(b);
      ++lines;
    }
    return lines;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.PrepareChannelListInfo: ");
  }
}

void TZAVServNetwork::_CmdChannelSendHugeSound(TZAVSVCNetQueueRecord *rec)
{
  try {
    // The message carries the current holder's list position, so it cannot be built without a
    // talker.
    if (!f_TxHolder) {
      AdminChannelAnswer(rec, "-NOSPEAKER\r\n");
      return;
    }
    TZAVSVCContext *t = f_EMailHash.FindObject(rec->f_Text1);
    // Only a visible client that is not the parrot takes the test sound:
    // the parrot would replay it to everybody, and a client still on its
    // way in would get it before its handshake answer.
    if (!t || (t->Status() & zcs_Parrot) || f_VisualOper.IndexOfObject(t) < 0) {
      AdminChannelAnswer(rec, "-NOCLIENT\r\n");
      return;
    }
    // The holder itself is refused as busy.
    if (t == f_TxHolder) {
      AdminChannelAnswer(rec, "-BUSY\r\n");
      return;
    }
    if (t->Status() & (zcs_NoServerSounds | zcs_Leaving)) {
      AdminChannelAnswer(rec, "-DENIED\r\n");
      return;
    }
    // Type byte 0x02, then the holder's position high byte first (f_ListPos 7 gives 0x00 and
    // 0x07), then five copies of ZAVSilenceBlock. It is queued ZAVTestSoundRepeat times and the
    // worker woken once to send them.
    char msg[ZAVTestSoundMessageSize];
    const uint16_t talker = f_TxHolder->f_ListPos;
    msg[0] = 0x02;
    msg[1] = char(talker >> 8);
    msg[2] = char(talker & 0xFF);
    for (int i = 0; i < 5; ++i) memcpy(msg + 3 + i * 65, ZAVSilenceBlock, 65);
    for (int i = 0; i < ZAVTestSoundRepeat; ++i) t->vQueueBytes(msg, ZAVTestSoundMessageSize);
    t->WakeWorker();
    AdminChannelAnswer(rec, "+OK\r\n");
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdChannelSendHugeSound: ");
  }
}
