/*
 * Links the network's clients to up to four system managers. Each manager answer is written into
 * the client's slot for that manager, and once as many answers as effective managers have arrived,
 * the client is admitted or removed according to the hold or visible list it is found in. A
 * manager link, either the injected f_ManagerLink or one made over TZAVService, carries e-mail
 * confirmation, registration, unregistration and client counts. Manager online and offline records
 * re-register or release slots across visible and held clients, and a change of manager mode
 * re-decides every visible client.
 */
#include "qen_zav_svc_network_sysman.h"

#include "qen_exception.h"
#include "qen_strbld.h"
#include "qen_syscharset.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_types.h"

namespace {

// The manager links of the server object.
class TServiceManagerLink : public TZAVServNetwork::TManagerLink {
 public:
  // The link does not own the service object.
  explicit TServiceManagerLink(TZAVService *s) : f_S(s) {}
  void ConfirmEmail(const std::string &block, int32_t mask) override { f_S->ServQueue_ManagerConfirmEmail(block, mask); }
  void UnregisterClient(uint8_t index, const std::string &accessText, const std::string &clientId,
                        TZAVServNetwork *network) override
  {
    f_S->UnregisterClientOnManager(index, accessText, clientId, network);
  }
  void ClientCountToManager(int32_t index, TZAVServNetwork *network, int32_t count) override
  {
    f_S->tmNetClientCountChangedToTheManager(index, network, count);
  }
  void RegisterClient(uint8_t index, TZAVSVCContext *client, TZAVServNetwork *network) override
  {
    f_S->RegisterClientOnManager(index, client, network, 0);
  }
  int32_t PresentManagersMask() override { return f_S->f_ManagerMask; }

 private:
  TZAVService *f_S;
};

// The client of a verdict record when it is in Hold with the record's
// request id (the record names it by id: the client may be gone).
TZAVSVCContext *FindIn(TZAVServNetwork::TContextHold &hold, const TZAVSVCNetQueueRecord *rec)
{
  // The first context with the record's source id decides: if its request id differs, the answer
  // belongs to an earlier request and is dropped rather than searching further.
  for (int i = hold.Count() - 1; i >= 0; --i) {
    TZAVSVCContext *c = hold.Get(i);
    if (c->f_ContextId == rec->f_SourceId) return c->f_RequestId == rec->f_RequestId ? c : nullptr;
  }
  return nullptr;
}

}  // namespace

bool ZAVManagerRefusalIsExplicit(const TZAVSVCContext *client, int32_t effectiveMask)
{
  // Only managers 0 to 3 that are set in the mask count. A refusal is explicit when the manager
  // has answered (state 1), did not allow the client, and gave a wrong password or a block; other
  // refusals leave room for the always-allow privileges.
  for (int32_t i = 0; i < 4; ++i) {
    if ((effectiveMask & (1 << i)) == 0) continue;
    const TZAVSVCContextManagerInfo &m = client->f_Managers[size_t(i)];
    if (m.f_State == 1 && !m.f_Allowed && (m.f_Kind == zhr_WrongPassword || m.f_Kind == zhr_Blocked)) return true;
  }
  return false;
}

TZAVServNetwork::TManagerLink *TZAVServNetwork::ManagerLink()
{
  // An injected link takes precedence. Otherwise one is created once over the service and kept,
  // and without a service there is no link and callers skip manager calls.
  if (f_ManagerLink) return f_ManagerLink;
  if (!f_Service) return nullptr;
  if (!f_OwnManagerLink) f_OwnManagerLink = std::make_unique<TServiceManagerLink>(f_Service);
  return f_OwnManagerLink.get();
}

uint8_t TZAVServNetwork::ManagerAnswerKindToCause(uint8_t kind)
{
  // Kinds 3 to 5 map to their own causes; 0, 1, 2 and anything else fall back to the generic
  // manager error.
  switch (kind) {
    case 3: return zsdc_ManagerWrongPassword;
    case 4: return zsdc_ManagerBlock;
    case 5: return zsdc_ManagerDuplicate;
    default: return zsdc_ManagerError;
  }
}

void TZAVServNetwork::_UpdateManagerStatus(TZAVSVCContext *client, int32_t index, uint8_t &kind,
                                           const std::string &text, int32_t value)
{
  try {
    if (index < 0 || index > 3) throw Exception("Wrong manager index " + std::to_string(index));
    // Answers are counted, not distinct managers, and the count stops at the number of effective
    // managers.
    if (client->f_ManagerAnswers < f_EffectiveManagersCount) ++client->f_ManagerAnswers;
    TZAVSVCContextManagerInfo &m = client->f_Managers[size_t(index)];
    // The low two bits of the effective mode select the row of ZAVManagerAllowedTable.
    const int mode = int(f_EffManagerMode) & 3;
    m.f_RequestPending = 0;
    m.f_Number = value;
    // A grant (kind 1) stores the access text in both byte and Unicode form and is always allowed.
    if (kind == 1) {
      m.f_State = 2;
      m.f_AccessText = text;
      m.f_AccessTextU = BytesToUnicode(text);
      m.f_Kind = 1;
      m.f_Allowed = 1;
      return;
    }
    m.f_AccessText.clear();
    m.f_AccessTextU.clear();
    if (kind == 0) {
      m.f_State = 0;
      m.f_Allowed = ZAVManagerAllowedTable[mode][0];
      // When kind 0 is not allowed in this mode, the caller's kind is rewritten to 4 through the
      // reference.
      if (!m.f_Allowed) kind = 4;
      m.f_Kind = kind;
      return;
    }
    // Unknown kinds are treated as 2, so kind 7 becomes 2 with state 1.
    if (kind > 5) kind = 2;
    m.f_State = 1;
    m.f_Kind = kind;
    m.f_Allowed = ZAVManagerAllowedTable[mode][kind];
  } catch (...) {
    ReRaise(u"_UpdateManagerStatus: ");
  }
}

bool TZAVServNetwork::_ManagersAdmit(TZAVSVCContext *client, uint8_t &deciding)
{
  deciding = 0;
  // A client still waiting when the network went STANDALONE is let in: that
  // mode admits on the network's own checks, which it has passed.
  if (f_EffManagerMode == smm_Standalone) return true;
  // The refusing kind is clamped into the zhr_Error..zhr_Duplicate range so
  // ManagerAnswerKindToCause always gets a known value.
  if (client->GetManagersVerdict(deciding)) return true;
  if (deciding < zhr_Error || deciding > zhr_Duplicate) deciding = zhr_Error;
  const uint8_t priv = client->f_Privilege;
  // An always-allow privilege overrides refusals, except explicit ones.
  if (priv < f_AlwaysAllow.size() && f_AlwaysAllow[priv] &&
      !ZAVManagerRefusalIsExplicit(client, f_EffectiveManagersMask))
    return true;
  return false;
}

void TZAVServNetwork::_CmdManagerAnswer(TZAVSVCNetQueueRecord *rec)
{
  try {
    uint8_t kind = uint8_t(rec->ManagerAnswerKind());
    const int32_t index = rec->ManagerAnswerIndex();
    const std::string &text = rec->ManagerAnswerText();
    const int32_t value = rec->ManagerAnswerValue();
    const int32_t mask = rec->ManagerAnswerConfirmMask();
    TManagerLink *link = ManagerLink();
    auto confirm = [&](TZAVSVCContext *c) {
      if (kind == 1 && mask != 0 && link) link->ConfirmEmail(c->f_TransportBlock, mask);
    };
    uint8_t deciding = 0;

    // In the attach hold the client waits for every answer. If admitted, a moved client goes to
    // the newbies, and any other client is approved and answered OK. If refused, the cause is set
    // from the deciding kind only while it is still the default one.
    if (TZAVSVCContext *c = FindIn(f_AttachHold, rec)) {
      confirm(c);
      _UpdateManagerStatus(c, index, kind, text, value);
      if (c->f_ManagerAnswers < f_EffectiveManagersCount) return;
      const int k = f_AttachHold.IndexOf(c);
      if (_ManagersAdmit(c, deciding)) {
        if (k >= 0) f_AttachHold.Delete(k);
        if (c->f_ArrivedByMove) {
          _put_to_newbie(c);
        } else {
          HoldAdd(f_ApprovedHold, c, u"<APPROVED>");
          _tm_CmdBaseRegAnswerOK(c);
        }
      } else {
        c->UnregisterFromManagers();
        if (k >= 0) f_AttachHold.Delete(k);
        const uint8_t cause = ManagerAnswerKindToCause(deciding);
        if (c->GetDisconnectCause() == zsdc_DisconnectWithoutAuth) c->SetDisconnectCause(TZAVSVCDisconnectCause(cause));
        const uint8_t use = uint8_t(c->GetDisconnectCause());
        if (c->f_ArrivedByMove)
          PutToDelHoldAndTerminate(c, use);
        else
          _CmdBaseRegAnswerErrorAddDelHold(c, deciding, use);
      }
      return;
    }

    for (TContextHold *hold : {&f_ApprovedHold, &f_QuarantineHold, &f_NewbieHold}) {
      TZAVSVCContext *c = FindIn(*hold, rec);
      if (!c) continue;
      confirm(c);
      _UpdateManagerStatus(c, index, kind, text, value);
      if (c->f_ManagerAnswers < f_EffectiveManagersCount) return;
      // In these holds only a refusal acts: the client is removed, unregistered and terminated,
      // while an admitted client stays where it is.
      if (_ManagersAdmit(c, deciding)) return;
      const int k = hold->IndexOf(c);
      if (k >= 0) hold->Delete(k);
      if (hold == &f_NewbieHold) f_Pending |= 0x1;
      c->UnregisterFromManagers();
      PutToDelHoldAndTerminate(c, ManagerAnswerKindToCause(deciding));
      return;
    }

    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (c->f_ContextId != rec->f_SourceId) continue;
      // A visible client with a newer request id ends the search, and the answer is dropped.
      if (c->f_RequestId != rec->f_RequestId) break;
      confirm(c);
      _UpdateManagerStatus(c, index, kind, text, value);
      if (kind == 1 && f_Options.LogClientLevel >= 4 && f_Svc) {
        TStringBldU b;
        StringBldUInit(b, 200);
        StringBldUAddString(b, c->f_LogPrefix);
        StringBldUAddString(b, u" MANAGER_AUTH MIDX=");
        StringBldUAddInt(b, index);
        c->AppendClientDescription(b);
        f_Svc->NetLog(StringBldUToString(b));
      }
      if (c->f_ManagerAnswers < f_EffectiveManagersCount) return;
      if (!_ManagersAdmit(c, deciding))
        c->ClientTerminateSignal(TZAVSVCDisconnectCause(ManagerAnswerKindToCause(deciding)));
      return;
    }

    // Gone, or a newer connection: a granting manager learns that the
    // client left.
    if (kind == 1 && link && index >= 0 && index < 4) {
      // The client's ID is not known any more; the access text names it.
      link->UnregisterClient(uint8_t(index), text, std::string(), this);
    }
  } catch (...) {
    ReRaise(u"_CmdManagerAnswer: ");
  }
}

void TZAVServNetwork::_CmdManagerOnOffLine(TZAVSVCNetQueueRecord *rec)
{
  // A nonzero Arg2 means the manager came online.
  if (rec->f_Arg2 != 0)
    _CmdManagerOnline(rec);
  else
    _CmdManagerOffline(rec);
}

void TZAVServNetwork::_CmdManagerOnline(TZAVSVCNetQueueRecord *rec)
{
  try {
    if (f_EffManagerMode == smm_Standalone) return;
    if (uint8_t(f_EffManagerMode) > 3) throw Exception("Wrong f_EffManagerMode");
    const int32_t index = rec->f_Arg1;
    if (index < 0 || index > 3 || (f_EffectiveManagersMask & (1 << index)) == 0) return;
    TManagerLink *link = ManagerLink();
    if (!link) return;
    // The manager first receives the count without the parrot, then registrations of every visible
    // client and every client in the quarantine, approved and newbie holds.
    link->ClientCountToManager(index, this, f_VisualBias.Count() - (f_Parrot ? 1 : 0));
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || (c->Status() & zcs_Parrot) || static_cast<TZAVSVCContext *>(f_Parrot) == c) continue;
      link->RegisterClient(uint8_t(index), c, this);
    }
    for (TContextHold *hold : {&f_QuarantineHold, &f_ApprovedHold, &f_NewbieHold})
      for (int i = hold->Count() - 1; i >= 0; --i) link->RegisterClient(uint8_t(index), hold->Get(i), this);
  } catch (...) {
    ReRaise(u"_CmdManagerOnline: ");
  }
}

void TZAVServNetwork::_CmdManagerOffline(TZAVSVCNetQueueRecord *rec)
{
  try {
    if (f_EffManagerMode == smm_Standalone) return;
    const int32_t index = rec->f_Arg1;
    // A manager this network does not use holds no slot of its clients.
    if (index < 0 || index > 3 || (f_EffectiveManagersMask & (1 << index)) == 0) return;
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || (c->Status() & zcs_Parrot) || static_cast<TZAVSVCContext *>(f_Parrot) == c) continue;
      c->ReleaseManagerSlot(index, f_EffManagerMode);
    }
    for (TContextHold *hold : {&f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold})
      for (int i = hold->Count() - 1; i >= 0; --i) hold->Get(i)->ReleaseManagerSlot(index, f_EffManagerMode);
  } catch (...) {
    ReRaise(u"_CmdManagerOffline: ");
  }
}

void TZAVServNetwork::_CmdChannelManagerMode(TZAVSVCNetQueueRecord *rec)
{
  try {
    // Values outside 0..3, or equal to the configured mode, are ignored. If none of the configured
    // managers is present the mode falls back to standalone, and each visible client's slots then
    // take the new mode. Outside standalone, any client the managers no longer admit is
    // terminated.
    if (rec->f_Arg1 < 0 || rec->f_Arg1 > 3) return;
    TZAVSystemManagerMode m = TZAVSystemManagerMode(uint8_t(rec->f_Arg1));
    if (m == f_Options.ManagerMode) return;
    TManagerLink *link = ManagerLink();
    const int32_t present = link ? link->PresentManagersMask() : f_EffectiveManagersMask;
    if ((f_Options.ManagersMask & present) == 0) m = smm_Standalone;
    if (m == f_EffManagerMode) return;
    f_EffManagerMode = m;
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || (c->Status() & zcs_Parrot) || static_cast<TZAVSVCContext *>(f_Parrot) == c) continue;
      c->UpdateManagerSlotModes(m);
      if (m == smm_Standalone) continue;
      uint8_t deciding = 0;
      if (!_ManagersAdmit(c, deciding))
        c->ClientTerminateSignal(TZAVSVCDisconnectCause(ManagerAnswerKindToCause(deciding)));
    }
  } catch (...) {
    ReRaise(u"_CmdChannelManagerMode: ");
  }
}
