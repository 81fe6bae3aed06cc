// Admission of clients to a network, the holds they pass through, their
// removal, the parrot's entry and the first messages of a new client.
#include <memory>

#include "qen_exception.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_ctx_registry.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_handshake.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_receivers.h"
#include "qen_zav_svc_server_types.h"

namespace {

std::u16string EscapedBuf(const TStringBldA &sb) { return EscapeControlCharsBuf(sb.Data, sb.Len); }

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

void TZAVServNetwork::HoldAdd(TContextHold &hold, TZAVSVCContext *client, const char16_t *name)
{
  // Find both tests membership and yields the position InsertAt uses, so a hold keeps each client
  // at most once; a second add throws an Exception naming the hold, such as "Already in <NEWBIE>
  // hold".
  int pos = 0;
  if (hold.Find(client, pos)) throw Exception(std::u16string(u"Already in ") + name + u" hold");
  hold.InsertAt(pos, client);
}

// Called with +1 at admission and -1 in _CleaningFromDupl, so the status must read the same both
// times; _SetIntFlags moves the counters itself whenever it changes list or message bits. Example:
// AggregateList with list format COUNT counts in neither Full nor Aggr, only in List_Count.
void TZAVServNetwork::CountClient(TZAVSVCContext *client, int32_t delta)
{
  const uint32_t s = client->Status();
  if (s & zcs_NoServerMessages) f_Cntr_MessagesNo += delta;
  // Both bits must be set, not either one.
  if ((s & (zcs_SpeakerInfo | zcs_UTF8)) == (zcs_SpeakerInfo | zcs_UTF8)) f_Cntr_SpeakerInfoUTF8 += delta;
  if (s & zcs_CacheList) f_Cntr_Cache += delta;
  if ((s & (zcs_ListFormatMask | zcs_UTF8)) == (zcs_ListDIFF | zcs_UTF8)) f_Cntr_List_DiffUTF8 += delta;
  // Full counts only when neither the aggregate bit nor any list format bit is set; Aggr counts
  // only when the aggregate bit is set and the format bits are all zero.
  if ((s & (zcs_AggregateList | zcs_ListFormatMask)) == 0) f_Cntr_List_ZAV_Full += delta;
  else if ((s & (zcs_AggregateList | zcs_ListFormatMask)) == zcs_AggregateList) f_Cntr_List_ZAV_Aggr += delta;
  if ((s & zcs_ListFormatMask) == zcs_ListCOUNT) f_Cntr_List_Count += delta;
  else if ((s & zcs_ListFormatMask) == zcs_ListNOLIST) f_Cntr_List_None += delta;
}

// Returns nullptr both for an unknown id and for a client already marked zcs_Leaving by the delete
// or dispose holds, so the terminate and mute helpers below skip clients on their way out.
TZAVSVCContext *TZAVServNetwork::FindOnline(const std::string &clientId) const
{
  TZAVSVCContext *c = f_EMailHash.FindObject(clientId);
  if (!c || (c->Status() & zcs_Leaving)) return nullptr;
  return c;
}

// ---------------------------------------------------------------------------
// Admission

void TZAVServNetwork::_CmdHandshakeClient(TZAVSVCContext *client, int32_t kind, int32_t tempSeconds)
{
  // Order of checks: log, capacity, duplicate id or callsign, rights evaluation, and only then
  // entry into the indexes. Every refusal goes through _CmdBaseRegAnswerErrorAddDelHold before the
  // client is indexed.
  try {
    client->ConvertFieldsToUnicode(nullptr);
    // Only kinds 1 and 2 (move, and move back) rebind the client to this network; kind 0 is a
    // fresh handshake.
    if (kind == 1 || kind == 2) client->f_Network = this;
    if (f_Options.LogClientLevel > 4 && f_Svc) {
      TStringBldU b;
      StringBldUInit(b, 256);
      StringBldUAddString(b, client->f_LogPrefix);
      if (kind == 0) {
        StringBldUAddString(b, u" HANDSHAKE_STR_OK: ");
        // The kept line carries the client's password: it is masked.
        StringBldUAddString(b, client->DisconnectDataForLog());
      } else {
        // Kind 1 with tempSeconds of 0 or less logs a plain move; a positive value logs a
        // temporary move with its time.
        if (kind == 1 && tempSeconds <= 0) {
          StringBldUAddString(b, u" MOVE NetTo=`");
        } else if (kind == 1) {
          StringBldUAddString(b, u" MOVE_TEMP Time=`");
          StringBldUAddInt(b, tempSeconds);
          StringBldUAddString(b, u"` NetTo=`");
        } else {
          StringBldUAddString(b, u" MOVE_AUTO_BACK NetTo=`");
        }
        StringBldUAddString(b, f_Name);
        StringBldUAddChar(b, u'`');
        client->AppendClientDescription(b);
      }
      f_Svc->NetLog(StringBldUToString(b));
    }

    // Capacity is measured on f_VisualBias, which AttachParrot fills with the parrot too. With
    // MaxClients 10 and ten entries, the eleventh client is refused as blocked with
    // zsdc_NetMaxClients.
    if (f_VisualBias.Count() >= f_Options.MaxClients) {
      _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Block, zsdc_NetMaxClients);
      return;
    }
    int pos = 0;
    // The callsign is checked only when UniqCallsign is on; pos is only an out value of Find here.
    if (f_EMailHash.Find(client->f_Id, pos) ||
        (f_Options.UniqCallsign && f_Callsigns.Find(client->f_CallKey, pos))) {
      _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Dupl, zsdc_ServerDuplicate);
      return;
    }

    TStringBldA scratch;
    // Uses the network's shared scratch builder when one exists, else a local one.
    TStringBldA &sb = f_ScratchA ? *f_ScratchA : scratch;
    client->EvaluateNetworkRights(sb);
    switch (client->f_HandshakeResult) {
      case zhr_Accepted: break;
      // The evaluation closes a connection admitted inside the slack of a
      // limit: refused as blocked, with the limit's cause it set first.
      case zhr_Close:
      case zhr_Error: _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Block, zsdc_ServerError); return;
      case zhr_WrongPassword:
        _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Wrong, zsdc_ServerWrongPasssword);
        return;
      case zhr_Blocked: _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Block, zsdc_AdminBlock); return;
      case zhr_Duplicate: _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Dupl, zsdc_ServerDuplicate); return;
      // An unknown result is logged and refused like a server error.
      default:
        if (f_Svc)
          f_Svc->NetLog(u"ERROR: " + f_LogPrefixName +
                        u"Processing client attributes ended with unknown error code " +
                        IntToStrU(client->f_HandshakeResult));
        _CmdBaseRegAnswerErrorAddDelHold(client, zhak_Block, zsdc_ServerError);
        return;
    }

    // Admitted.
    client->InitCacheMask(CacheSlots);
    // Id first, then callsign. If the callsign add throws, the id entry is taken out again before
    // rethrowing, so both indexes keep the same clients, which _CleaningFromDupl checks.
    f_EMailHash.Add(client->f_Id, client);
    if (f_Options.UniqCallsign) {
      try {
        f_Callsigns.Add(client->f_CallKey, client);
      } catch (...) {
        const int k = f_EMailHash.IndexOfObject(client);
        if (k >= 0) f_EMailHash.Delete(k);
        throw;
      }
    }
    // Tells PutToDispHold that the indexes and counters must be cleaned for this client.
    client->f_InIndex = true;
    CountClient(client, +1);
    // The network's stored flags win; the server's store is searched only when the network has
    // none. They are applied silently, so no list or sound bytes are sent yet.
    TZAVSVCInternalFlagsStore *flags = netIntFlags ? netIntFlags->FindObject(client->f_Id) : nullptr;
    if (!flags && f_Svc) flags = f_Svc->NetFindServerIntFlags(client->f_Id);
    if (flags) _SetIntFlags(client, flags->Flags, flags->NotFlags, true);
    client->f_LastActivity = f_Now;

    // Standalone: a fresh client gets the OK answer and waits in the approved hold. A moved client
    // gets no answer and is attached at once, to quarantine or newbie.
    if (f_EffManagerMode == smm_Standalone) {
      client->ResetManagerSlots(this);
      HoldAdd(f_ApprovedHold, client, u"<APPROVED>");
      if (kind == 0) {
        _tm_CmdBaseRegAnswerOK(client);
      } else {
        client->f_ArrivedByMove = true;
        _CmdAttachNetwork(client);
      }
    } else {
      // A moved client still carries the answers of its old network.
      client->ResetManagerSlots(this);
      // With managers the client waits in the attach hold while the service registers it on them.
      HoldAdd(f_AttachHold, client, u"<ATTACH>");
      if (kind != 0) client->f_ArrivedByMove = true;
      if (f_Svc) f_Svc->NetRegisterClientOnManagers(client, this);
    }
  } catch (...) {
    ReRaise(u"_CmdHandshakeClient: ");
  }
}

// Sets the cause, parks the client in the delete hold, which releases TX and cache and marks it
// leaving, then sends the error answer and closes. The client was never indexed, so no index
// cleaning is needed.
void TZAVServNetwork::_CmdBaseRegAnswerErrorAddDelHold(TZAVSVCContext *client, int32_t answerKind, uint8_t cause)
{
  try {
    client->SetDisconnectCause(TZAVSVCDisconnectCause(cause));
    PutToDelHold(client);
    TStringBldA scratch;
    TStringBldA &sb = f_ScratchA ? *f_ScratchA : scratch;
    M2_ZAV_BuildHandshakeErrorAnswer(client, sb, f_Options.ServerInfo, answerKind);
    client->vSendBytesAndClose(sb.Data, sb.Len);
    if (f_Options.LogClientLevel > 4 && f_Svc)
      f_Svc->NetLog(client->f_LogPrefix + u" HANDSHAKE_ANSWER_NOT_OK: " + EscapedBuf(sb));
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdBaseRegAnswerErrorAddDelHold: ");
  }
}

// Sends the OK answer without closing; the connection stays open for the attach that follows.
void TZAVServNetwork::_tm_CmdBaseRegAnswerOK(TZAVSVCContext *client)
{
  try {
    TStringBldA scratch;
    TStringBldA &sb = f_ScratchA ? *f_ScratchA : scratch;
    M2_ZAV_BuildHandshakeOkAnswer(client, sb, f_Options.ServerInfo);
    client->vSendHandshakeAnswer(sb.Data, sb.Len);
    if (f_Options.LogClientLevel > 4 && f_Svc)
      f_Svc->NetLog(client->f_LogPrefix + u" HANDSHAKE_ANSWER_OK: " + EscapedBuf(sb));
  } catch (...) {
    ReRaise(u"_tm_CmdBaseRegAnswerOK: ");
  }
}

// A client no longer in the approved hold, for example one already disconnected, is ignored.
// Otherwise it goes to quarantine with its start stamped when QuarantineTime is nonzero, else
// straight to the newbie hold.
void TZAVServNetwork::_CmdAttachNetwork(TZAVSVCContext *client)
{
  try {
    const int k = f_ApprovedHold.IndexOf(client);
    if (k < 0) return;
    f_ApprovedHold.Delete(k);
    if (f_Options.QuarantineTime != 0) {
      client->f_QuarantineStart = f_Now;
      HoldAdd(f_QuarantineHold, client, u"<QUARANTINE>");
    } else {
      _put_to_newbie(client);
    }
  } catch (...) {
    ReRaise(u"_CmdAttachNetwork: ");
  }
}

// Raises one pending bit by the client's class, then points its list texts at the network's shared
// lists before it waits for the heartbeat's newbie step.
void TZAVServNetwork::_put_to_newbie(TZAVSVCContext *client)
{
  try {
    const uint32_t cls = client->Status() & zcs_ClassMask;
    if (cls == zcs_ClassOwner) f_Pending |= znp_NewOwner;
    else if (cls == zcs_ClassAdmin) f_Pending |= znp_NewAdmin;
    else f_Pending |= znp_NewUser;
    client->f_ListV0Text = &f_ClientsV0;
    client->f_ListV1Text = &f_ClientsV1FU;
    client->f_ListV1DText = &f_ClientsV1DU;
    HoldAdd(f_NewbieHold, client, u"<NEWBIE>");
  } catch (...) {
    ReRaise(u"TZAVServNetwork._put_to_newbie: ");
  }
}

// Heartbeat step. Each newbie gets the networks list in its format, then the parrot's state
// message when it accepts server messages and is not leaving. Then the newbie bit and the move
// mark are cleared, and the TX approval is sent if allowed.
void TZAVServNetwork::_hb_Newbies()
{
  try {
    if (f_NewbieHold.Count() == 0) return;
    const std::string *parrotMsg = nullptr;
    // No parrot, or a disabled parrot message, means no parrot message for anyone this round.
    if (f_Parrot && !f_Options.Parrot.ParrotMessageDisable) parrotMsg = f_Parrot->_GetStateMessage();
    std::string messengerInfo;
    for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_NewbieHold.Get(i);
      // A failing write ends that client alone; the others still get theirs.
      try {
        const uint32_t s = c->Status();
        if (f_NetworksList) {
          if (zbr_NetworksUTF8.Has(s)) {
            const std::string &t = f_NetworksList->NetworkListTextUTF8();
            c->vSendBytes(t.data(), int32_t(t.size()));
          } else if (zbr_Networks8.Has(s)) {
            const std::string &t = f_NetworksList->NetworkListText();
            c->vSendBytes(t.data(), int32_t(t.size()));
          }
        }
        if (parrotMsg && (s & (zcs_NoServerMessages | zcs_Leaving)) == 0) {
          if (zbr_ParrotMessenger.Has(s)) {
            c->f_CacheMessengerSlot = -1;
            // The messenger line is built once per call, from the first client that needs it, and
            // reused for the rest.
            if (messengerInfo.empty()) {
              messengerInfo = '\x8F';
              messengerInfo += f_Parrot->f_ListLineV1U;
            }
            c->vQueueBytes(messengerInfo.data(), int32_t(messengerInfo.size()));
          }
          c->vSendBytes(parrotMsg->data(), int32_t(parrotMsg->size()));
        }
        c->StatusAnd(~zcs_Newbie);
        c->f_ArrivedByMove = false;
        if (zbr_TxApproval.Has(c->Status())) c->SendTxApproval();
      } catch (...) {
        // The same bits are cleared as on success, so a failed client does not stay a newbie.
        c->StatusAnd(~zcs_Newbie);
        c->f_ArrivedByMove = false;
        TerminateOnSendError(c, u"_hb_Newbies: ");
      }
    }
    // Emptied after the loop, so failed clients leave the hold as well.
    ClearHold(f_NewbieHold);
  } catch (...) {
    ReRaise(u"TZAVServNetwork._hb_Newbies: ");
  }
}

// Must run inside a catch block: the bare throw rethrows the current exception, and outside a
// handler it would call std::terminate. Memory exhaustion ends the client with
// zsdc_ServOutOfMemory, anything else with zsdc_ServInternalError. An exception of unknown type
// leaves the message empty.
void TZAVServNetwork::TerminateOnSendError(TZAVSVCContext *client, const std::u16string &where)
{
  // Called in a catch block.
  std::u16string text = CurrentExceptionText();
  bool outOfMemory = false;
  std::string message;
  try {
    throw;
  } catch (const EOutOfMemory &e) {
    outOfMemory = true;
    message = e.what();
  } catch (const std::bad_alloc &) {
    outOfMemory = true;
    message = "Out of memory";
  } catch (const std::exception &e) {
    message = e.what();
  } catch (...) {
  }
  LogError(where + text);
  client->SetErrorText(message);
  client->ClientTerminateSignal(outOfMemory ? zsdc_ServOutOfMemory : zsdc_ServInternalError);
}

// ---------------------------------------------------------------------------
// Removal

void TZAVServNetwork::_CmdDisconnectClient(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCContext *client = RecordClient(rec);
  // A record without a client is an error, not a silent skip.
  if (!client) throw Exception("_CmdDisconnectClient: no client context");
  _CmdDisconnectClientCtx(client);
}

void TZAVServNetwork::_CmdDisconnectClientCtx(TZAVSVCContext *client)
{
  try {
    client->SetDisconnectCause(zsdc_GracefullDisconnect);
    // A visible client changes the published list, hence the rebuild.
    const int v = f_VisualOper.IndexOfObject(client);
    if (v >= 0) {
      f_Pending |= znp_Rebuild;
      f_VisualOper.Delete(v);
      // A client made visible by a run that failed before the newbie step
      // may still be in the newbie hold.
      const int k = f_NewbieHold.IndexOf(client);
      if (k >= 0) f_NewbieHold.Delete(k);
      client->UnregisterFromManagers();
      // Published clients go through the two-step extra dispose. A client not in f_VisualBias was
      // never in a list difference, so it goes straight to dispose.
      if (f_VisualBias.IndexOf(client) >= 0) {
        _put_to_extra_disp(client);
      } else {
        // Never published: no list difference will drop it.
        PutToDispHold(client);
      }
    } else {
      int k;
      // The holds are searched in order; k ends as the found position, or -1 when no hold has the
      // client.
      if ((k = f_AttachHold.IndexOf(client)) >= 0) {
        f_AttachHold.Delete(k);
      } else if ((k = f_ApprovedHold.IndexOf(client)) >= 0) {
        client->UnregisterFromManagers();
        f_ApprovedHold.Delete(k);
      } else if ((k = f_QuarantineHold.IndexOf(client)) >= 0) {
        client->UnregisterFromManagers();
        f_QuarantineHold.Delete(k);
      } else if ((k = f_NewbieHold.IndexOf(client)) >= 0) {
        client->UnregisterFromManagers();
        f_NewbieHold.Delete(k);
        // A newbie was already counted in the lists, hence the rebuild.
        f_Pending |= znp_Rebuild;
      } else if ((k = f_DelHold.IndexOf(client)) >= 0) {
        f_DelHold.Delete(k);
      }
      if (k >= 0) {
        PutToDispHold(client);
      } else {
        if (f_Svc)
          f_Svc->NetLog(u"ERROR: " + client->f_LogPrefix +
                        u"Client is not present on ATTACH/APPROVED/QAUARANTINE/NEWBIE/OPER holds on network \"" +
                        f_Name + u"\"");
        // Nobody here refers to it; it is disposed of like the others, so
        // that the context and its counts do not linger.
        if (f_ExtraDispHold.IndexOf(client) < 0 && f_MovedHold.IndexOf(client) < 0 &&
            f_DispHold.IndexOf(client) < 0 && f_VisualBias.IndexOf(client) < 0)
          PutToDispHold(client);
      }
    }
    // Whether the disconnect is logged depends on the cause: each cause has its own minimum log
    // level.
    if (f_Options.LogClientLevel >= ZAVDisconnectCauseMinLogLevel(client->GetDisconnectCause()) && f_Svc) {
      TStringBldU b;
      StringBldUInit(b, 256);
      client->AppendDisconnectDescription(b);
      client->AppendClientDescription(b);
      client->AppendDisconnectData(b);
      f_Svc->NetLog(StringBldUToString(b));
    }
  } catch (...) {
    ReRaise(u"_CmdDisconnectClient: ");
  }
}

// First call: marks the client leaving and parks it in the extra dispose hold. A second call for
// the same client moves it into the dispose hold. Resources are released on both calls.
void TZAVServNetwork::_put_to_extra_disp(TZAVSVCContext *client)
{
  try {
    ReleaseClientResources(client);
    const int k = f_ExtraDispHold.IndexOf(client);
    if (k >= 0) {
      f_ExtraDispHold.Delete(k);
      PutToDispHold(client);
    } else {
      client->StatusOr(zcs_Leaving);
      HoldAdd(f_ExtraDispHold, client, u"<EXTRA dispose>");
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._put_to_extra_disp: ");
  }
}

// Index cleaning runs only while f_InIndex is set, so a context refused before admission is not
// looked up.
void TZAVServNetwork::PutToDispHold(TZAVSVCContext *client)
{
  ReleaseClientResources(client);
  client->StatusOr(zcs_Leaving);
  HoldAdd(f_DispHold, client, u"<dispose>");
  if (client->f_InIndex) _CleaningFromDupl(client);
}

// Unlike PutToDispHold, no index cleaning: used for clients refused before they were indexed.
void TZAVServNetwork::PutToDelHold(TZAVSVCContext *client)
{
  ReleaseClientResources(client);
  client->StatusOr(zcs_Leaving);
  HoldAdd(f_DelHold, client, u"<DELETE>");
}

void TZAVServNetwork::PutToDelHoldAndTerminate(TZAVSVCContext *client, uint8_t cause)
{
  PutToDelHold(client);
  client->ClientTerminateSignal(TZAVSVCDisconnectCause(cause));
}

// Removes only when both indexes point at this very context. With UniqCallsign off, callIsClient
// stays true and only the id counts. One match without the other logs mismatch #1; neither logs
// #0. f_InIndex is cleared in every case, so cleaning never repeats.
void TZAVServNetwork::_CleaningFromDupl(TZAVSVCContext *client)
{
  const int byId = f_EMailHash.IndexOf(client->f_Id);
  const bool idIsClient = byId >= 0 && f_EMailHash.Object(byId) == client;
  int byCall = -1;
  bool callIsClient = true;
  if (f_Options.UniqCallsign) {
    byCall = f_Callsigns.IndexOf(client->f_CallKey);
    callIsClient = byCall >= 0 && f_Callsigns.Object(byCall) == client;
  }
  if (idIsClient && callIsClient) {
    if (byCall >= 0) f_Callsigns.Delete(byCall);
    f_EMailHash.Delete(f_EMailHash.IndexOf(client->f_Id));
    // Also drops the client from the six Dumm sets, then undoes its counts.
    for (TContextHold *set : {&f_DummMutes, &f_DummBlocks, &f_DummAdmins, &f_DummModes, &f_DummRights, &f_DummNotices})
      set->Remove(client);
    CountClient(client, -1);
  } else if (idIsClient != callIsClient) {
    LogError(u"_CleaningFromDupl: synchro mismatch #1");
  } else {
    LogError(u"_CleaningFromDupl: synchro mismatch #0");
  }
  client->f_InIndex = false;
}

// Walks backwards and takes each context out of the hold before destroying it; after Destroy the
// pointer is dead, so nothing may keep it.
void TZAVServNetwork::FlushDispHold()
{
  for (int i = f_DispHold.Count() - 1; i >= 0; --i) {
    TZAVSVCContext *c = f_DispHold.Get(i);
    f_DispHold.Delete(i);
    ReleaseTX_IfEqual(c);
    f_Svc->NetContexts().Destroy(c);
  }
}

void TZAVServNetwork::ReleaseClientResources(TZAVSVCContext *client)
{
  // Keep-alive goes out to all only when this client held TX and the release succeeded.
  if (f_TxHolder == client && ReleaseTX_IfEqual(client)) SendKAToAll(client);
  if (client->f_CacheSlot >= 0) _DeactivateCacheContext(client);
}

void TZAVServNetwork::_CmdVisibleStatus(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCContext *client = RecordClient(rec);
    // A vanished client is ignored; a status change is flagged only when SetVisibleStatus returns
    // true.
    if (!client) return;
    if (client->SetVisibleStatus(uint32_t(rec->f_Arg1))) f_Pending |= znp_StatusChanged;
  } catch (...) {
    ReRaise(u"_CmdVisibleStatus: ");
  }
}

// TX is released first. Visible clients other than the parrot get the terminate signal.
// Attach-hold clients are only signalled. Those in the other holds that are not visible are
// unregistered from managers and then signalled. f_Fast is raised afterwards.
void TZAVServNetwork::_CmdDisconnectAll(uint8_t cause)
{
  try {
    if (f_TxHolder) ReleaseTX_IfEqual(f_TxHolder);
    const auto c = TZAVSVCDisconnectCause(cause);
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *x = f_VisualOper.Object(i);
      if (x && !(x->Status() & zcs_Parrot)) x->ClientTerminateSignal(c);
    }
    for (int i = f_AttachHold.Count() - 1; i >= 0; --i) f_AttachHold.Get(i)->ClientTerminateSignal(c);
    for (TContextHold *hold : {&f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold})
      for (int i = hold->Count() - 1; i >= 0; --i) {
        TZAVSVCContext *x = hold->Get(i);
        if (f_VisualOper.IndexOfObject(x) >= 0) continue;  // done above
        x->UnregisterFromManagers();
        x->ClientTerminateSignal(c);
      }
    f_Fast = true;
  } catch (...) {
    ReRaise(u"_CmdDisconnectAll: ");
  }
}

// ---------------------------------------------------------------------------
// Internal flags of a new client (the admission applies them silently)

void TZAVServNetwork::_SetIntFlags(TZAVSVCContext *client, uint32_t flags, uint32_t notFlags, bool silent)
{
  try {
    // The words written with '!' count as set: only the first mask is used.
    (void)notFlags;
    const uint32_t set = flags;
    // Each flag acts only when its bit is not yet set, so applying the same flags twice never
    // counts twice.
    if (set & ZAVIntFlag_NoList) {
      // Only a full-list client (no aggregate, no format bits) is switched; its count moves from
      // Full to None, and when not silent it gets a fixed six-byte message.
      if ((client->Status() & (zcs_AggregateList | zcs_ListFormatMask)) == 0 && !(client->Flags2() & zcf2_NoList)) {
        --f_Cntr_List_ZAV_Full;
        ++f_Cntr_List_None;
        client->StatusSetBits(zcs_ListFormatMask, zcs_ListNOLIST);
        client->f_Flags2.fetch_or(zcf2_NoList);
        if (!silent) {
          static const char empty[6] = {0x03, 0x00, 0x00, '0', '\r', '\n'};
          client->vSendBytes(empty, 6);
        }
      }
    }
    if (set & ZAVIntFlag_AggregateList) {
      if (!(client->Status() & zcs_AggregateList)) {
        client->StatusOr(zcs_AggregateList);
        // Counts move from Full to Aggr only when no list format was set; a COUNT or NOLIST client
        // just gains the bit.
        if ((client->Status() & zcs_ListFormatMask) == 0) {
          --f_Cntr_List_ZAV_Full;
          ++f_Cntr_List_ZAV_Aggr;
          // Bytes 1 and 2 of the shared f_ClientsV0S are overwritten before queueing; byte 2 is 1
          // when someone holds TX. A buffer shorter than 3 bytes is not sent.
          if (!silent && f_ClientsV0S.size() >= 3) {
            f_ClientsV0S[1] = 0;
            f_ClientsV0S[2] = f_TxHolder ? 1 : 0;
            client->vQueueBytes(f_ClientsV0S.data(), int32_t(f_ClientsV0S.size()));
            client->vSendBytes(client->f_ListLineV0.data(), int32_t(client->f_ListLineV0.size()));
          }
        }
      }
    }
    if (set & ZAVIntFlag_IgnoreClientMessages) client->f_Flags2.fetch_or(zcf2_IgnoreClientMessages);
    if (set & ZAVIntFlag_IgnoreClientSounds) {
      if (!(client->Flags2() & zcf2_IgnoreClientSounds)) {
        client->f_Flags2.fetch_or(zcf2_IgnoreClientSounds);
        // If the client holds TX when it starts being ignored, TX is released, keep-alive goes to
        // all, and the client is marked zcs_TxIgnored.
        if (!silent && f_TxHolder == client && ReleaseTX_IfEqual(client)) {
          SendKAToAll(client);
          client->StatusOr(zcs_TxIgnored);
        }
      }
    }
    if (set & ZAVIntFlag_NoServerMessages) {
      if (!(client->Status() & zcs_NoServerMessages)) {
        client->StatusOr(zcs_NoServerMessages);
        ++f_Cntr_MessagesNo;
      }
    }
    if (set & ZAVIntFlag_NoServerSounds) {
      if (!(client->Status() & zcs_NoServerSounds)) {
        client->StatusOr(zcs_NoServerSounds);
        // A single zero byte goes only to a client that is not itself the current TX holder.
        if (!silent && f_TxHolder && f_TxHolder != client) {
          static const char ka = 0;
          client->vSendBytes(&ka, 1);
        }
      }
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._SetIntFlags: ");
  }
}

// ---------------------------------------------------------------------------
// Parrot

void TZAVServNetwork::CreateParrot()
{
  // The registry owns the parrot. If adding or attaching fails, it is destroyed and the error
  // rethrown; f_Parrot is set only after both succeed.
  TZAVSVCContextRegistry &contexts = f_Svc->NetContexts();
  auto *parrot = new TZAVSVCContextParrot(f_Service, this, f_Converter);
  try {
    contexts.Add(parrot);
    AttachParrot(parrot);
  } catch (...) {
    contexts.Destroy(parrot);
    throw;
  }
  f_Parrot = parrot;
}

void TZAVServNetwork::AttachParrot(TZAVSVCContextParrot *parrot)
{
  // inHash and inCall record which adds succeeded, so a later failure, including in f_VisualOper,
  // undoes exactly those.
  bool inHash = false, inCall = false;
  try {
    f_EMailHash.Add(parrot->f_Id, parrot);
    inHash = true;
    if (f_Options.UniqCallsign) {
      f_Callsigns.Add(parrot->f_CallKey, parrot);
      inCall = true;
    }
    f_VisualOper.Add(parrot->f_SortKey, parrot);
  } catch (...) {
    if (inCall) f_Callsigns.Delete(f_Callsigns.IndexOfObject(parrot));
    if (inHash) f_EMailHash.Delete(f_EMailHash.IndexOfObject(parrot));
    throw;
  }
  parrot->f_InIndex = true;
  // f_VisualBias is rebuilt as a full copy of f_VisualOper in its order, parrot included.
  f_VisualBias.Clear();
  for (int i = 0; i < f_VisualOper.Count(); ++i) f_VisualBias.Add(f_VisualOper.Object(i));
  parrot->f_ListV0Text = &f_ClientsV0;
  parrot->f_ListV1Text = &f_ClientsV1FU;
  parrot->f_ListV1DText = &f_ClientsV1DU;
}

void TZAVServNetwork::DestroyParrot() noexcept
{
  // f_Parrot is cleared before the removals; failures during them are swallowed, and the parrot is
  // destroyed in every case.
  TZAVSVCContextParrot *p = f_Parrot;
  f_Parrot = nullptr;
  if (!p) return;
  try {
    int k;
    if ((k = f_VisualOper.IndexOfObject(p)) >= 0) f_VisualOper.Delete(k);
    if ((k = f_VisualBias.IndexOf(p)) >= 0) f_VisualBias.Delete(k);
    if ((k = f_EMailHash.IndexOfObject(p)) >= 0) f_EMailHash.Delete(k);
    if ((k = f_Callsigns.IndexOfObject(p)) >= 0) f_Callsigns.Delete(k);
    if (f_TxHolder == p) f_TxHolder = nullptr;
  } catch (...) {
  }
  f_Svc->NetContexts().Destroy(p);
}

// ---------------------------------------------------------------------------
// Lookups of the rights evaluation and of the list loaders

bool TZAVServNetwork::IsMutedOnNetwork(TZAVSVCContext *client, bool &differs) const
{
  try {
    TZAVSVCClientAttrs attrs;
    client->GetClientAttrs(attrs);
    // differs is reset before the lookup, so a miss reports false.
    differs = false;
    return FindMuteBlockByContext(f_MutesByHash, attrs, differs);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.IsMutedOnNetwork: ");
  }
}

bool TZAVServNetwork::IsBlockedOnNetwork(TZAVSVCContext *client, bool &differs) const
{
  try {
    TZAVSVCClientAttrs attrs;
    client->GetClientAttrs(attrs);
    differs = false;
    return FindMuteBlockByContext(f_BlocksByHash, attrs, differs);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.IsBlockedOnNetwork: ");
  }
}

void TZAVServNetwork::GetRights(TZAVSVCContext *client, bool &listed, bool &marked, bool &differs) const
{
  try {
    // differs is true only when an access entry exists and its stored attributes no longer match
    // the client.
    TZAVSVCAccess *e = f_RightsByEMail.FindObject(client->f_EMailKey);
    differs = false;
    if (e) {
      TZAVSVCClientAttrs attrs;
      client->GetClientAttrs(attrs);
      differs = !e->SameAsContext(attrs);
    }
    // Only USER and ADMIN privileges are restricted; any other privilege is always listed and
    // marked. Example: access list on and a USER with no entry gives listed false; with
    // talk-marked-only on, marked is false too.
    const bool subject = client->f_Privilege == clpr_USER || client->f_Privilege == clpr_ADMIN;
    listed = (f_AccessListEnabled && subject) ? e != nullptr : true;
    marked = (f_TalkMarkedOnly && subject) ? (e != nullptr && e->Data.Marked) : true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.GetRights: ");
  }
}

// Returns 0 for the owner class or the parrot, and 2 for a client missing from an enabled access
// list. Otherwise it returns 1 when SetTalkRight returns true, else 0.
int32_t TZAVServNetwork::CheckAccessForClient(TZAVSVCContext *client)
{
  if ((client->Status() & zcs_ClassMask) == zcs_ClassOwner || (client->Status() & zcs_Parrot)) return 0;
  TZAVSVCAccess *e = f_RightsByEMail.FindObject(client->f_EMailKey);
  if (f_AccessListEnabled && !e) return 2;
  const bool allowed = !f_TalkMarkedOnly || (e && e->Data.Marked);
  return client->SetTalkRight(allowed) ? 1 : 0;
}

void TZAVServNetwork::TerminateContextOnChangeAttributesIfConnected(const std::string &clientId)
{
  if (TZAVSVCContext *c = FindOnline(clientId)) c->ClientTerminateSignal(zsdc_ChangeRole);
}

void TZAVServNetwork::TerminateContextOnBlockIfConnected(const std::string &clientId)
{
  // Network or server owners are never terminated by a block.
  if (IsNetOrServerOwnerByHash(clientId)) return;
  if (TZAVSVCContext *c = FindOnline(clientId)) c->ClientTerminateSignal(zsdc_AdminBlock);
}

void TZAVServNetwork::AutoMuteClient(const std::string &clientId)
{
  try {
    TZAVSVCContext *c = FindOnline(clientId);
    // Nothing happens unless SetMuted(true) returns true.
    if (!c || !c->SetMuted(true)) return;
    // If the muted client held TX, one end-notice byte goes to every client matching
    // ztr_EndNotice, with no source context.
    if (ReleaseTX_IfEqual(c)) {
      static const char ka = 0;
      SendData(nullptr, ztr_EndNotice.Mask, ztr_EndNotice.Value, &ka, 1);
    }
    f_Pending |= znp_StatusChanged;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.AutoMuteClient: ");
  }
}

void TZAVServNetwork::AutoUnmuteClient(const std::string &clientId)
{
  TZAVSVCContext *c = FindOnline(clientId);
  // The status change is flagged only when SetMuted(false) returns true.
  if (c && c->SetMuted(false)) f_Pending |= znp_StatusChanged;
}
