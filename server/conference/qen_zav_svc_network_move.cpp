// Moving a visible client from one network to another without ending its
// connection, and the commands that disconnect one client by its ID or all
// clients of a network.
//
// The server object drives a move: it asks the source whether the client
// can leave and the target whether it can enter, detaches it from the
// source and attaches it to the target, whose admission then runs as for a
// new client (without a handshake answer).
#include <memory>

#include "qen_zav_command_common.h"
#include "qen_exception.h"
#include "qen_types.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_handshake.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_types.h"

bool TZAVServNetwork::MoveClient_IsOnline(TZAVSVCContext *client, int32_t requestId)
{
  if (!client || f_EMailHash.FindObject(client->f_Id) != client) return false;
  if (client->f_RequestId != requestId || (client->Status() & zcs_Leaving)) return false;
  return f_VisualOper.IndexOfObject(client) >= 0;
}

uint8_t TZAVServNetwork::MoveClient_CanDetachFromSourceByID(const std::string &clientId, TMoveInfo &info)
{
  TZAVSVCContext *c = f_EMailHash.FindObject(clientId);
  if (!c) return zsca_NoClientOnline;
  const int idx = f_VisualOper.IndexOfObject(c);
  if (idx < 0 || (c->Status() & zcs_Leaving)) return zsca_NoClientOnline;
  if (c->Status() & zcs_Parrot) return zsca_NotSupported;
  info.Index = idx;
  info.Client = c;
  return zsca_OK;
}

uint8_t TZAVServNetwork::MoveClient_CanDetachFromSourceByCtx(TZAVSVCContext *client, TMoveInfo &info)
{
  if (!client) return zsca_NoClientOnline;
  const int idx = f_VisualOper.IndexOfObject(client);
  if (idx < 0 || (client->Status() & (zcs_Leaving | zcs_Parrot))) return zsca_NoClientOnline;
  info.Index = idx;
  info.Client = client;
  return zsca_OK;
}

bool TZAVServNetwork::MoveClient_CanAttachIntoTarget(TZAVSVCContext *client)
{
  if (f_Options.MaxClients > 0 && f_VisualOper.Count() >= f_Options.MaxClients) return false;
  if (f_MovedHold.IndexOf(client) >= 0) return false;
  int pos = 0;
  if (f_EMailHash.Find(client->f_Id, pos)) return false;
  if (f_Options.UniqCallsign && f_Callsigns.Find(client->f_CallKey, pos)) return false;
  if (f_BlocksByHash.FindObject(client->f_Id)) return false;
  // Connect-listed-only without an entry (the access test of the
  // admission, without touching the client's talk right here).
  const uint32_t s = client->Status();
  if ((s & zcs_ClassMask) == zcs_ClassOwner || (s & zcs_Parrot)) return true;
  if (f_AccessListEnabled && !f_RightsByEMail.FindObject(client->f_EMailKey)) return false;
  return true;
}

void TZAVServNetwork::MoveClient_DetachFromSource(const TMoveInfo &info)
{
  try {
    TZAVSVCContext *c = info.Client;
    if (!c) throw Exception("No client to move");
    int idx = info.Index;
    if (idx < 0 || idx >= f_VisualOper.Count() || f_VisualOper.Object(idx) != c) idx = f_VisualOper.IndexOfObject(c);
    if (idx < 0) throw Exception("Client is not visible on the network");
    if (f_TxHolder == c && ReleaseTX_IfEqual(c)) SendKAToAll(nullptr);
    c->UnregisterFromManagers();
    c->ResetManagerSlots(this);
    if (c->f_InIndex) _CleaningFromDupl(c);
    f_VisualOper.Delete(idx);
    if (c->f_CacheSlot >= 0) _DeactivateCacheContext(c);
    // A listed client waits in the moved hold until the list difference
    // drops it; one that was never listed has nothing to wait for.
    if (f_VisualBias.IndexOf(c) >= 0) HoldAdd(f_MovedHold, c, u"<MOVED>");
    c->f_MoveHome = this;
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_RebuildClientListNow);
    rec->f_SourceId = c->f_ContextId;
    rec->f_Target = this;
    NetQueue_Add(rec.get());
    rec.release();
    NetHeartBeat(false);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.MoveClient_DetachFromSource: ");
  }
}

void TZAVServNetwork::MoveClient_AttachIntoTarget(TZAVSVCContext *client, int32_t kind, int32_t tempSeconds)
{
  try {
    client->f_Network = this;
    // The internal flags of the source network no longer apply.
    client->f_Status.store(client->f_StatusAtHandshake);
    client->f_Flags2.store(client->f_Flags2AtHandshake);
    _CmdHandshakeClient(client, kind, tempSeconds);
  } catch (...) {
    // The client has left its source already: rather than leave it in no
    // network, it is put where a refused client waits and its connection
    // ends; its disconnect report then finds it here.
    const std::u16string text = CurrentExceptionText();
    std::string message;
    try {
      throw;
    } catch (const std::exception &e) {
      message = e.what();
    } catch (...) {
    }
    LogError(u"TZAVServNetwork.MoveClient_AttachIntoTarget: " + text);
    try {
      int k;
      for (TContextHold *hold : {&f_AttachHold, &f_ApprovedHold, &f_QuarantineHold, &f_NewbieHold})
        if ((k = hold->IndexOf(client)) >= 0) hold->Delete(k);
      if ((k = f_VisualOper.IndexOfObject(client)) >= 0) f_VisualOper.Delete(k);
      if (f_DelHold.IndexOf(client) < 0) PutToDelHold(client);
    } catch (...) {
      LogError(u"TZAVServNetwork.MoveClient_AttachIntoTarget: " + CurrentExceptionText());
    }
    client->SetErrorText(message);
    client->ClientTerminateSignal(zsdc_ServInternalError);
  }
}

void TZAVServNetwork::tmSendNetChangeInfo(TZAVSVCContext *client)
{
  try {
    TStringBldA &b = ScratchA();
    M2_ZAV_BuildNetChangeAnswer(client, b, f_Options.ServerInfo);
    if (b.Len > 0) client->vSendBytes(b.Data, b.Len);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.tmSendNetChangeInfo: ");
  }
}

// ---------------------------------------------------------------------------
// Disconnect commands

bool TZAVServNetwork::_tmDisconnectClientById(const std::string &clientId, uint8_t cause)
{
  try {
    const auto why = TZAVSVCDisconnectCause(cause);
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || c->f_Id != clientId) continue;
      if (c->Status() & zcs_Parrot) return false;
      c->ClientTerminateSignal(why);
      return true;
    }
    for (int i = f_AttachHold.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_AttachHold.Get(i);
      if (c->f_Id != clientId) continue;
      f_AttachHold.Delete(i);
      PutToDelHoldAndTerminate(c, cause);
      return true;
    }
    for (TContextHold *hold : {&f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold}) {
      for (int i = hold->Count() - 1; i >= 0; --i) {
        TZAVSVCContext *c = hold->Get(i);
        if (c->f_Id != clientId) continue;
        c->UnregisterFromManagers();
        hold->Delete(i);
        if (hold == &f_NewbieHold) f_Pending |= znp_Rebuild;
        PutToDelHoldAndTerminate(c, cause);
        return true;
      }
    }
    return false;
  } catch (...) {
    ReRaise(u"TZAVServNetwork._tmDisconnectClientById: ");
  }
}

void TZAVServNetwork::_CmdDisconnectClientByOwner(TZAVSVCNetQueueRecord *rec)
{
  try {
    const bool found = _tmDisconnectClientById(rec->f_Text1, zsdc_ByOwner);
    if (f_Service) f_Service->ServQueue_ChannelAnswer(rec->f_SourceId, rec->f_RequestId, found ? "+OK\r\n" : "-NOCLIENT\r\n");
  } catch (...) {
    ReRaise(u"_CmdDisconnectClientByOwner: ");
  }
}
