// Text messages between the clients of a network, and the administration
// lists (blocks, mutes, administrators, access modes, access list, notice)
// sent to the privileged clients.
#include "qen_exception.h"
#include "qen_types.h"
#include "qen_zav_svc_client_cmds.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_receivers.h"
#include "qen_zav_svc_network_tx.h"
#include "qen_zav_svc_server_types.h"

namespace {

// One bit per slot, 32 slots per word; slot 37 is bit 5 of word 1. A slot past the vector, or a
// negative one (it converts to a huge index), reads as not received.
bool HasCacheBit(const TZAVSVCContext *c, int32_t slot)
{
  const size_t word = size_t(slot) >> 5;
  return word < c->f_CacheReceived.size() && (c->f_CacheReceived[word] & (1u << (uint32_t(slot) & 31))) != 0;
}

void SetCacheBit(TZAVSVCContext *c, int32_t slot)
{
  const size_t word = size_t(slot) >> 5;
  // A slot past the vector is not recorded, so HasCacheBit stays false for it.
  if (word < c->f_CacheReceived.size()) c->f_CacheReceived[word] |= 1u << (uint32_t(slot) & 31);
}

// The layout of a message record as this network reads it.
struct TMessageParts {
  char *Data8 = nullptr;
  int32_t Len8 = 0;
  int32_t Marker8 = 0;  // from Data8
  char *DataU = nullptr;
  int32_t LenU = 0;
  int32_t MarkerU = 0;  // from DataU
};

}  // namespace

TStringBldA &TZAVServNetwork::ScratchA()
{
  // Every caller shares this one builder, so each use overwrites the last. For example, the copy
  // built by PutServerIdIntoMessage must be read before the next build.
  if (f_ScratchA) return *f_ScratchA;
  if (!f_LocalScratch.Data) StringBldAInit(f_LocalScratch, 256);
  return f_LocalScratch;
}

// ---------------------------------------------------------------------------
// Text messages

void TZAVServNetwork::PutServerIdIntoMessage(const char *bytes, int32_t len)
{
  // Copies the message into the scratch builder and overwrites bytes 4 to 27 with up to 24 bytes
  // of the aggregate id, clipped to both lengths. For a 20-byte message only bytes 4 to 19 change;
  // with no id the copy is unchanged.
  TStringBldA &b = ScratchA();
  StringBldAClear(b);
  StringBldAAddBuf(b, bytes, len);
  const std::string empty;
  const std::string &id = f_Svc ? f_Svc->NetAggregateId() : empty;
  for (int32_t i = 0; i < 24 && i < int32_t(id.size()) && 4 + i < b.Len; ++i) b.Data[4 + i] = id[size_t(i)];
}

void TZAVServNetwork::_tm_ActivateCacheMessengerPublic(TZAVSVCContext *sender)
{
  try {
    const int32_t s = _ActivateCacheContext(sender);
    // The selection message is rebuilt only when the slot changes, so f_MessengerSelMsg always
    // names f_MessengerSlot.
    if (s != f_MessengerSlot) {
      f_MessengerSlot = s;
      ZAVBuildCacheSelMsg(f_MessengerSelMsg, zsm_MessengerSel, s);
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._tm_ActivateCacheMessengerPublic: ");
  }
}

void TZAVServNetwork::_SendMessage(const TMessageSpec &spec)
{
  try {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *c = f_VisualOper.Object(i);
      if (!c || c == spec.Except) continue;
      const uint32_t w = c->Status();
      try {
        // A cache-capable receiver gets the sender's cache definition queued once per slot,
        // tracked by its bit. It gets the selection queued whenever its current messenger slot
        // differs. Both go ahead of the message itself.
        if (spec.Slot >= 0 && (w & spec.CacheMask) == spec.CacheValue) {
          if (!HasCacheBit(c, spec.Slot)) {
            SetCacheBit(c, spec.Slot);
            c->vQueueBytes(f_CacheDefMsg.data(), int32_t(f_CacheDefMsg.size()));
          }
          if (c->f_CacheMessengerSlot != spec.Slot) {
            c->f_CacheMessengerSlot = spec.Slot;
            c->vQueueBytes(f_MessengerSelMsg.data(), int32_t(f_MessengerSelMsg.size()));
          }
        }
        // Every entry whose mask and value match is sent, so more than one form can reach the same
        // client.
        for (const TMessageSend &s : spec.Sends)
          if ((w & s.Mask) == s.Value) c->vSendBytes(s.Data, s.Len);
      } catch (...) {
        // A failing write ends that client alone; the other receivers still get the message.
        TerminateOnSendError(c, u"TZAVServNetwork._SendMessage: ");
      }
    }
  } catch (...) {
    ReRaise(u"TZAVServNetwork._SendMessage: ");
  }
}

namespace {

// Splits the record's bytes; false when the offsets do not fit them.
bool SplitMessage(TZAVSVCNetQueueRecord &rec, bool ext, TMessageParts &m)
{
  // The parts point into the record's own bytes, so writes through Data8 or DataU change the
  // record.
  std::string &bytes = ZAVCmdMessageBytes(rec);
  const int32_t size = int32_t(bytes.size());
  m.Data8 = bytes.data();
  m.Marker8 = ZAVCmdMessageMarker8(rec);
  if (!ext) {
    // Without the extended layout the whole record is the 8-bit message, and the marker must lie
    // strictly inside it.
    m.Len8 = size;
    return m.Marker8 > 0 && m.Marker8 < m.Len8;
  }
  // In the extended layout the 8-bit part is the first Len8 bytes and the UTF-8 part runs from its
  // offset to the end, with its marker made relative to that part. For example, size 100, Len8 40,
  // offset 40 and marker 45 give LenU 60 and MarkerU 5.
  m.Len8 = ZAVCmdMessageLength8(rec);
  const int32_t offU = ZAVCmdMessageUtf8Offset(rec);
  if (m.Len8 <= 0 || m.Len8 > offU || offU >= size) return false;
  m.DataU = bytes.data() + offU;
  m.LenU = size - offU;
  m.MarkerU = ZAVCmdMessageMarkerUtf8(rec) - offU;
  return m.Marker8 > 0 && m.Marker8 < m.Len8 && m.MarkerU > 0 && m.MarkerU < m.LenU;
}

}  // namespace


void TZAVServNetwork::_CmdMessageV0(TZAVSVCNetQueueRecord *rec)
{
  try {
    DeliverMessage(rec, false, u"TZAVServNetwork._CmdMessageV0: ");
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdMessageV0: ");
  }
}

void TZAVServNetwork::_CmdMessageV1(TZAVSVCNetQueueRecord *rec)
{
  try {
    DeliverMessage(rec, true, u"TZAVServNetwork._CmdMessageV1: ");
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdMessageV1: ");
  }
}

void TZAVServNetwork::DeliverMessage(TZAVSVCNetQueueRecord *rec, bool ext, const char16_t *name)
{
  TZAVServNetwork *const net = this;
  auto *sender = RecordClient(rec);
  // A sender that has moved on to another network is not this network's.
  if (!sender || (sender->f_Network && sender->f_Network != net)) return;
  if (sender->Flags2() & zcf2_IgnoreClientMessages) return;
  TMessageParts m;
  // A record whose offsets fail the split throws and delivers to nobody.
  if (!SplitMessage(*rec, ext, m)) throw Exception("Malformed message record");

  const std::string &target = ZAVCmdMessageTarget(*rec);
  // An empty target means a public message.
  bool isPrivate = !target.empty();
  if (isPrivate && net->f_Svc) {
    const std::string &aggr = net->f_Svc->NetAggregateId();
    // A target whose first 24 bytes match the aggregate id is treated as public, with the marker
    // set to 'A' in both forms.
    if (target.size() >= 24 && aggr.size() >= 24 && target.compare(0, 24, aggr, 0, 24) == 0) {
      isPrivate = false;
      m.Data8[m.Marker8] = 'A';
      if (ext) m.DataU[m.MarkerU] = 'A';
    }
  }

  if (isPrivate) {
    // An unknown, leaving or opted-out receiver is skipped without notice.
    TZAVSVCContext *to = net->f_EMailHash.FindObject(target);
    if (!to) return;
    const uint32_t w = to->Status();
    if (w & (zcs_Leaving | zcs_NoServerMessages)) return;
    // Nothing may reach a client before its handshake answer.
    if (net->f_AttachHold.IndexOf(to) >= 0) return;
    try {
      const int32_t s = sender->f_CacheSlot;
      bool selected = false;
      // A cache-list receiver that already holds the sender's definition only needs the sender's
      // slot selected. The prebuilt message is reused when the slot is the public messenger slot.
      if ((w & zcs_CacheList) && s >= 0 && HasCacheBit(to, s) && to->f_CacheMessengerSlot != s) {
        to->f_CacheMessengerSlot = s;
        if (net->f_MessengerSlot == s) {
          to->vQueueBytes(net->f_MessengerSelMsg.data(), int32_t(net->f_MessengerSelMsg.size()));
        } else {
          std::string sel;
          ZAVBuildCacheSelMsg(sel, zsm_MessengerSel, s);
          to->vQueueBytes(sel.data(), int32_t(sel.size()));
        }
        selected = true;
      }
      // Otherwise the info byte and the sender's UTF-8 list line identify the sender. For a V0
      // message the receiver's slot becomes -1, which matches no slot, so a later cache selection
      // is sent again.
      if (!selected && zmr_MessengerInfo.Has(w)) {
        static const char info = char(zsm_MessengerInfo);
        to->vQueueBytes(&info, 1);
        to->vQueueBytes(sender->f_ListLineV1U.data(), int32_t(sender->f_ListLineV1U.size()));
        if (!ext) to->f_CacheMessengerSlot = -1;
      }
      // The first matching form wins. The UTF-8 form is offered only for extended records.
      // Aggregated receivers get the scratch copy carrying the server id, with the marker set
      // there so the record is left as it is.
      if (ext && zmr_ExtendedUTF8.Has(w)) {
        to->vSendBytes(m.DataU, m.LenU);
      } else if (zmr_Extended.Has(w) || zmr_Classic.Has(w)) {
        to->vSendBytes(m.Data8, m.Len8);
      } else if (zmr_Aggregated.Has(w)) {
        net->PutServerIdIntoMessage(m.Data8, m.Len8);
        TStringBldA &b = net->ScratchA();
        b.Data[m.Marker8] = 'A';
        to->vSendBytes(b.Data, b.Len);
      }
    } catch (...) {
      TerminateOnSendError(to, name);
    }
    return;
  }

  // Public path: the aggregate copy built in scratch stays valid through _SendMessage. Extended
  // records split the UTF-8 and 8-bit receivers; V0 records give all extended receivers the 8-bit
  // form.
  net->_tm_ActivateCacheMessengerPublic(sender);
  net->PutServerIdIntoMessage(m.Data8, m.Len8);
  TStringBldA &aggr = net->ScratchA();
  TZAVServNetwork::TMessageSpec spec;
  spec.CacheMask = zmr_Cache.Mask;
  spec.CacheValue = zmr_Cache.Value;
  spec.Slot = sender->f_CacheSlot;
  if (ext) {
    spec.Sends[0] = {zmr_ExtendedUTF8.Mask, zmr_ExtendedUTF8.Value, m.DataU, m.LenU};
    spec.Sends[1] = {zmr_Extended8.Mask, zmr_Extended8.Value, m.Data8, m.Len8};
  } else {
    spec.Sends[1] = {zmr_Extended.Mask, zmr_Extended.Value, m.Data8, m.Len8};
  }
  spec.Sends[2] = {zmr_Classic.Mask, zmr_Classic.Value, m.Data8, m.Len8};
  spec.Sends[3] = {zmr_Aggregated.Mask, zmr_Aggregated.Value, aggr.Data, aggr.Len};
  net->_SendMessage(spec);
}

// ---------------------------------------------------------------------------
// List messages

namespace {

// Appends the code byte, the entry count with CRLF, and then each entry's stored line in the
// chosen form. It does not clear the builder, so two forms can be built back to back.
template <class TList>
void BuildListMessage(TStringBldA &b, const TList &list, uint8_t code, bool utf8)
{
  StringBldAAddChar(b, char(code));
  StringBldAAddIntCRLF(b, list.Count());
  for (int i = 0; i < list.Count(); ++i) {
    const auto *e = list.Object(i);
    StringBldAAddString(b, utf8 ? e->TlvLine : e->ClassicLine);
  }
}

}  // namespace

void TZAVServNetwork::BuildMuteBlockListMessage(TStringBldA &b, const TZAVSVCMuteBlockByTime &list, uint8_t code)
{
  BuildListMessage(b, list, code, false);
}

void TZAVServNetwork::BuildMuteBlockListMessageUTF8(TStringBldA &b, const TZAVSVCMuteBlockByTime &list,
                                                     uint8_t code)
{
  BuildListMessage(b, list, code, true);
}

void TZAVServNetwork::BuildAdminsListMessage(TStringBldA &b, const TZAVSVCAdminsByTime &list)
{
  BuildListMessage(b, list, zsm_AdminsV0, false);
}

void TZAVServNetwork::BuildAdminsListMessageUTF8(TStringBldA &b, const TZAVSVCAdminsByTime &list)
{
  BuildListMessage(b, list, zsm_AdminsU, true);
}

void TZAVServNetwork::BuildRightsListMessage(TStringBldA &b) { BuildListMessage(b, f_RightsByTime, zsm_RightsV0, false); }

void TZAVServNetwork::BuildRightsListMessageUTF8(TStringBldA &b)
{
  BuildListMessage(b, f_RightsByTime, zsm_RightsU, true);
}

void TZAVServNetwork::BuildModesMessage(TStringBldA &b)
{
  // Enabled connect mode and disabled talk mode give the code byte followed by "2\r\n1\r\n0\r\n".
  StringBldAClear(b);
  StringBldAAddChar(b, char(zsm_Modes));
  StringBldAAddString(b, "2\r\n");
  StringBldAAddCharCRLF(b, f_AccessListEnabled ? '1' : '0');
  StringBldAAddCharCRLF(b, f_TalkMarkedOnly ? '1' : '0');
}

// One list message to its receivers: with ToAll every entitled client of
// the network, else the newbies and then the clients of the pending set
// Due. The UTF-8 form (none: one form for all) goes to (status AND Mask) =
// ValueU, the 8-bit form to ValueA.
void TZAVServNetwork::SendListMessage(const char *pA, int32_t lenA, const char *pU, int32_t lenU, bool toAll,
                                      uint32_t mask, uint32_t valueU, uint32_t valueA, TContextHold &due,
                                      const char16_t *name)
{
  // For everyone, SendData applies the relay mask, and the UTF-8 form goes first.
  if (toAll) {
    if (pU) SendData(nullptr, mask, valueU, pU, lenU);
    SendData(nullptr, mask, valueA, pA, lenA);
    return;
  }
  auto one = [&](TZAVSVCContext *c) {
    // A failing write ends that client alone; the others still get the list.
    try {
      const uint32_t w = c->Status();
      // The UTF-8 form is preferred where it exists and matches. A client matching neither value
      // gets nothing.
      if (pU && (w & mask) == valueU) c->vSendBytes(pU, lenU);
      else if ((w & mask) == valueA) c->vSendBytes(pA, lenA);
    } catch (...) {
      TerminateOnSendError(c, name);
    }
  };
  // Newbies are served first, then the pending set.
  for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) one(f_NewbieHold.Get(i));
  for (int i = due.Count() - 1; i >= 0; --i) one(due.Get(i));
}

void TZAVServNetwork::_hb_Blocked()
{
  static const char16_t name[] = u"TZAVServNetwork._hb_Blocked: ";
  try {
    TStringBldA &b = ScratchA();
    StringBldAClear(b);
    // Both forms share one builder; lenA splits them. For example, an 8-bit part of 50 bytes and a
    // total of 130 put the UTF-8 form at Data+50 with length 80.
    BuildMuteBlockListMessage(b, f_BlocksByTime, zsm_BlocksV0);
    const int32_t lenA = b.Len;
    BuildMuteBlockListMessageUTF8(b, f_BlocksByTime, zsm_BlocksU);
    // The pending bit sends to every entitled client instead of only the newbies and the pending
    // set.
    SendListMessage(b.Data, lenA, b.Data + lenA, b.Len - lenA, (f_Pending & znp_BlocksAll) != 0,
                    zlm_MutesBlocks8.Mask, zlm_MutesBlocksUTF8.Value, zlm_MutesBlocks8.Value, f_DummBlocks, name);
    // The pending set is emptied once its members have been served.
    ClearHold(f_DummBlocks);
  } catch (...) {
    ReRaise(name);
  }
}

void TZAVServNetwork::_hb_Muted()
{
  static const char16_t name[] = u"TZAVServNetwork._hb_Muted: ";
  try {
    TStringBldA &b = ScratchA();
    StringBldAClear(b);
    BuildMuteBlockListMessage(b, f_MutesByTime, zsm_MutesV0);
    const int32_t lenA = b.Len;
    BuildMuteBlockListMessageUTF8(b, f_MutesByTime, zsm_MutesU);
    SendListMessage(b.Data, lenA, b.Data + lenA, b.Len - lenA, (f_Pending & znp_MutesAll) != 0,
                    zlm_MutesBlocks8.Mask, zlm_MutesBlocksUTF8.Value, zlm_MutesBlocks8.Value, f_DummMutes, name);
    ClearHold(f_DummMutes);
  } catch (...) {
    ReRaise(name);
  }
}

void TZAVServNetwork::_hb_Admins()
{
  static const char16_t name[] = u"TZAVServNetwork._hb_Admins: ";
  try {
    TStringBldA &b = ScratchA();
    StringBldAClear(b);
    BuildAdminsListMessage(b, f_AdminsByTime);
    const int32_t lenA = b.Len;
    BuildAdminsListMessageUTF8(b, f_AdminsByTime);
    SendListMessage(b.Data, lenA, b.Data + lenA, b.Len - lenA, (f_Pending & znp_AdminsAll) != 0,
                    zlm_Owner8.Mask, zlm_OwnerUTF8.Value, zlm_Owner8.Value, f_DummAdmins, name);
    ClearHold(f_DummAdmins);
  } catch (...) {
    ReRaise(name);
  }
}

void TZAVServNetwork::_hb_Modes()
{
  static const char16_t name[] = u"TZAVServNetwork._hb_Modes: ";
  try {
    TStringBldA &b = ScratchA();
    // BuildModesMessage clears the builder itself. There is no UTF-8 form, so valueU 0 is never
    // tested.
    BuildModesMessage(b);
    SendListMessage(b.Data, b.Len, nullptr, 0, (f_Pending & znp_ModesAll) != 0, zlm_Modes.Mask, 0,
                    zlm_Modes.Value, f_DummModes,
                    name);
  } catch (...) {
    ReRaise(name);
  }
}

void TZAVServNetwork::_hb_Rights()
{
  static const char16_t name[] = u"TZAVServNetwork._hb_Rights: ";
  try {
    TStringBldA &b = ScratchA();
    StringBldAClear(b);
    BuildRightsListMessage(b);
    const int32_t lenA = b.Len;
    BuildRightsListMessageUTF8(b);
    SendListMessage(b.Data, lenA, b.Data + lenA, b.Len - lenA, (f_Pending & znp_RightsAll) != 0,
                    zlm_Owner8.Mask, zlm_OwnerUTF8.Value, zlm_Owner8.Value, f_DummRights, name);
  } catch (...) {
    ReRaise(name);
  }
}

void TZAVServNetwork::_hb_Notices()
{
  static const char16_t name[] = u"TZAVServNetwork._hb_Notices: ";
  try {
    // Without extended text the UTF-8 receivers get the plain notice too.
    const std::string &ext = f_NoticeMsgExt.empty() ? f_NoticeMsg : f_NoticeMsgExt;
    SendListMessage(f_NoticeMsg.data(), int32_t(f_NoticeMsg.size()), ext.data(), int32_t(ext.size()),
                    (f_Pending & znp_NoticeAll) != 0, zlm_Owner8.Mask, zlm_OwnerUTF8.Value, zlm_Owner8.Value,
                    f_DummNotices, name);
    ClearHold(f_DummNotices);
  } catch (...) {
    ReRaise(name);
  }
}
