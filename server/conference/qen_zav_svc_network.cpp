// The network object: construction and destruction, name and number,
// options and owners, the start's list loaders and the memory report.
#include "qen_zav_svc_network.h"

#include <bit>
#include <initializer_list>
#include <memory>

#include "qen_ansi_unicode_converter.h"
#include "qen_exception.h"
#include "qen_utf8.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_proto.h"

// Builds a network from its record, tears it down, and keeps its derived texts (log prefixes,
// manager line heads, notice messages, network line) in step with its name, number and notice. The
// constructor runs Init, which in order builds the notice messages, copies the options, sets up
// the indexes, the character converter, the owner index, the cache slot arrays, the silence
// buffers and the network line, and then renumbers and rebuilds the client list. FreeAll undoes
// this and also runs when Init fails. The start's loaders pass each record to a helper that files
// it in a by-hash list and its by-time twin.
const uint8_t ZAVSilenceBlock[65] = {
    0x20, 0x48, 0x17, 0xd6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92,
    0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82,
    0x74, 0x61, 0x4d, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92,
    0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};

// Minimum digit count for the number in the log prefixes: with a width of 3, index 7 prints as
// "Net #007: ".
int32_t TZAVServNetwork::NetIndexWidth = 1;

void TZAVServNetwork::GetNetworkConfig(TZAVSVCNetworkOptions &options) const { options = f_Options; }
// Each report line is the log prefix, the label and the value, passed to the service; nothing is
// reported without a service, and any exception is re-raised with this method's name in front.
void TZAVServNetwork::_CmdMemoryReport()
{
  try {
    if (!f_Svc) return;
    const std::string prefix = Utf16ToUtf8(f_NetLogPrefix);
    auto line = [&](const char *label, int64_t value) {
      f_Svc->NetMemoryReportLine(prefix + label + std::to_string(value));
    };
    line(" f_VisualBias=", f_VisualBias.Capacity());
    line(" f_VisualOper=", f_VisualOper.Capacity());
    line(" f_EMailHash=", f_EMailHash.Capacity());
    line(" f_Callsigns=", f_Callsigns.Capacity());
    line(" netIntFlags=", netIntFlags ? netIntFlags->Capacity() : 0);
    line(" f_DelHold=", f_DelHold.Capacity());
    line(" f_AttachHold=", f_AttachHold.Capacity());
    line(" f_ApprovedHold=", f_ApprovedHold.Capacity());
    line(" f_NewbieHold=", f_NewbieHold.Capacity());
    line(" f_QuarantineHold=", f_QuarantineHold.Capacity());
    line(" f_ExtraDispHold=", f_ExtraDispHold.Capacity());
    line(" f_DispHold=", f_DispHold.Capacity());
    line(" f_MovedHold=", f_MovedHold.Capacity());
    line(" f_DummMutes=", f_DummMutes.Capacity());
    line(" f_DummBlocks=", f_DummBlocks.Capacity());
    line(" f_DummAdmins=", f_DummAdmins.Capacity());
    line(" f_DummModes=", f_DummModes.Capacity());
    line(" f_DummRights=", f_DummRights.Capacity());
    line(" f_DummNotices=", f_DummNotices.Capacity());
    line(" f_AdminsByHash=", f_AdminsByHash.Capacity());
    line(" f_AdminsByTime=", f_AdminsByTime.Capacity());
    line(" f_MutesByHash=", f_MutesByHash.Capacity());
    line(" f_MutesByTime=", f_MutesByTime.Capacity());
    line(" f_BlocksByHash=", f_BlocksByHash.Capacity());
    line(" f_BlocksByTime=", f_BlocksByTime.Capacity());
    line(" f_RightsByEMail=", f_RightsByEMail.Capacity());
    line(" f_RightsByTime=", f_RightsByTime.Capacity());
    line(" f_Owners=", f_Owners.Capacity());
    // The parrot's frame count is reported only when a parrot exists.
    if (f_Parrot) line(" ParrotFrames=", f_Parrot->f_FrameSlots);
    line(" f_ClientsV0=", int64_t(f_ClientsV0.capacity()));
    line(" f_ClientsV0S=", int64_t(f_ClientsV0S.capacity()));
    line(" f_ClientsV1FU=", int64_t(f_ClientsV1FU.capacity()));
    line(" f_ClientsV1DU=", int64_t(f_ClientsV1DU.capacity()));
    line(" f_Cntr_List_None=", f_Cntr_List_None);
    line(" f_Cntr_List_Count=", f_Cntr_List_Count);
    line(" f_Cntr_List_DiffUTF8=", f_Cntr_List_DiffUTF8);
    line(" f_Cntr_List_ZAV_Full=", f_Cntr_List_ZAV_Full);
    line(" f_Cntr_List_ZAV_Aggr=", f_Cntr_List_ZAV_Aggr);
    line(" f_Cntr_MessagesNo=", f_Cntr_MessagesNo);
    line(" f_Cntr_SpeakerInfoUTF8=", f_Cntr_SpeakerInfoUTF8);
    line(" f_Cntr_Cache=", f_Cntr_Cache);
    line(" Len(f_CacheListNetMasks)=", int64_t(f_CacheListNetMasks.size()));
    line(" Len(f_CacheListFreeArray)=", int64_t(f_CacheListFreeArray.size()));
    line(" Len(f_CacheListSortArray)=", int64_t(f_CacheListSortArray.size()));
  } catch (...) {
    ReRaise(u"TZAVServNetwork._CmdMemoryReport: ");
  }
}
Int64 TZAVServNetwork::ListUnixTime() const { return f_Svc ? f_Svc->NetUnixTime() : 0; }

// ---------------------------------------------------------------------------
// Construction and destruction

TZAVServNetwork::TZAVServNetwork(TZAVNetService *svc, const TZAVServNetworkRec &rec, TZAVService *service)
    : f_Service(service), f_Svc(svc)
{
  // The server behind the network owns the contexts' registry.
  if (svc == nullptr) throw Exception("TZAVServNetwork: no server");
  // If Init throws, the destructor will not run for a half-built object, so FreeAll releases what
  // Init had set up before the exception is passed on.
  try {
    Init(rec);
  } catch (...) {
    FreeAll();
    throw;
  }
}

TZAVServNetwork::~TZAVServNetwork() { FreeAll(); }

void TZAVServNetwork::Init(const TZAVServNetworkRec &rec)
{
  // The notice messages are built before anything else so that f_NoticeMsgExt is valid even with
  // an empty notice.
  f_NetworksList = f_Svc ? f_Svc->NetNetworksList() : nullptr;
  BuildNoticeMessage();
  BuildNoticeMessageExt();

  CopyNetworkOptions(f_Options, rec.Options);
  // The speech limit is divided by 1000 and truncated, e.g. 90500 gives 90 seconds and the text
  // "90". Without a limit, the seconds are 0 and the text is empty.
  if (f_Options.SpeechLimit) {
    f_MaxTxTimeSec = f_Options.MaxSpeechTime / 1000;
    f_MaxTxTimeText = IntToStrA(f_MaxTxTimeSec);
  } else {
    f_MaxTxTimeSec = 0;
    f_MaxTxTimeText.clear();
  }
  // Four entries: the first is always false, followed by the admin, network-owner and server-owner
  // options in that order.
  f_AlwaysAllow = {false, f_Options.AlwaysAllowAdmin, f_Options.AlwaysAllowNetworkOwner,
                   f_Options.AlwaysAllowServerOwner};

  // Allocated here and released by DisposeNetIntFlagsList in FreeAll.
  netIntFlags = new TZAVSVCIntFlagsList(false);
  // The keyed indexes come with room for 64 entries; a network starts with
  // the smallest room and lets them grow (the list texts likewise grow with
  // the clients instead of being reserved up front).
  for (TZAVSortedAnsiStringListCore *list :
       std::initializer_list<TZAVSortedAnsiStringListCore *>{&f_VisualOper, &f_EMailHash, &f_Callsigns, &f_Owners,
                                                             &f_AdminsByHash, &f_MutesByHash, &f_BlocksByHash,
                                                             &f_RightsByEMail, netIntFlags})
    list->SetCapacity(ListStartCapacity);
  f_ScratchA = f_Svc ? &f_Svc->NetScratch() : nullptr;

  f_Name = TrimU(rec.Name);
  f_NameUTF8 = Utf16ToUtf8(f_Name);

  // The 8-bit name and the converter follow the network's character set,
  // or the server's when the network names none.
  const std::u16string serverCharset = f_Svc ? f_Svc->NetServerCharsetName() : std::u16string();
  void *convContext = f_Svc ? f_Svc->NetConverterContext() : nullptr;
  // The network's own charset wins, and the server's is used otherwise. The 8-bit name is given
  // both names and makes its own choice between them.
  f_CharsetName = !f_Options.CharsetName.empty() ? f_Options.CharsetName : serverCharset;
  f_NameAnsi = MakeNetworkNameAnsi(f_Name, f_Options.CharsetName, serverCharset, convContext);
  if (!f_CharsetName.empty()) {
    // A shared converter is used when the service has one for this charset; otherwise the network
    // creates its own, and f_OwnsConverter tells FreeAll to delete it. The unique_ptr frees it if
    // AttachContext or SetCharset throws.
    f_Converter = f_Svc ? f_Svc->NetSharedConverter(f_CharsetName) : nullptr;
    if (f_Converter == nullptr) {
      auto own = std::make_unique<TAnsiUnicodeConverter>();
      own->AttachContext(convContext);
      own->SetCharset(f_CharsetName);
      f_Converter = own.release();
      f_OwnsConverter = true;
    }
  }

  // Each owner address becomes a source ID stored as a key with no object; IsNetOwnerByHash looks
  // these keys up.
  for (const std::u16string &address : f_Options.OwnerEMail) {
    std::string id = ZAVSourceIdFromString(Utf16ToUtf8(address));
    f_Owners.AddOrGet(std::move(id), nullptr);
  }

  // The free list is filled in descending order: with 4 slots it holds 3, 2, 1, 0, and the free
  // count starts at 4 with nothing sorted.
  f_CacheListNetMasks.assign(1, 0);
  f_CacheListFreeArray.assign(CacheSlots, 0);
  f_CacheListSortArray.assign(CacheSlots, 0);
  f_CacheFreeCount = CacheSlots;
  for (int32_t i = 0; i < CacheSlots; ++i) f_CacheListFreeArray[i] = CacheSlots - 1 - i;
  f_CacheSortCount = 0;

  // The long buffer gets the header byte 0x02 and five copies of the 65-byte block from offset 3,
  // covering bytes 3 to 327. The short buffer gets 0x81 and one copy at bytes 3 to 67. Bytes 1 and
  // 2 are not set here.
  f_SilenceLong[0] = 0x02;
  for (int i = 0; i < 5; ++i) std::copy(ZAVSilenceBlock, ZAVSilenceBlock + 65, f_SilenceLong.begin() + 3 + 65 * i);
  f_SilenceShort[0] = 0x81;
  std::copy(ZAVSilenceBlock, ZAVSilenceBlock + 65, f_SilenceShort.begin() + 3);
  f_SilenceLongOne = f_SilenceLong;

  // Three HexBer-encoded strings followed by CRLF; the third string is empty when there is no
  // service.
  f_NetLine = HexBerPutString(f_NameUTF8) + HexBerPutString(f_Options.CharsetNameA) +
              HexBerPutString(f_Svc ? f_Svc->NetParrotId() : std::string()) + "\r\n";

  if (f_Options.Parrot.ParrotEnable) CreateParrot();

  // The list is rebuilt for the current visual count once the clients are renumbered; the first
  // tick is taken from the service, or 0 without one.
  RenumberClients();
  _rebuild_client_list(f_VisualBias.Count());
  f_NextTick = f_Svc ? f_Svc->NetTick() : 0;
}

// Each by-time list is cleared before its by-hash twin frees the objects, so the objects are freed
// once and no list is left holding freed pointers. The converter pointer is nulled so that it is
// not deleted again.
void TZAVServNetwork::FreeAll() noexcept
{
  // Contexts still held here at the end would have been removed by the
  // stop; whatever is left is not freed twice: the holds do not own them.
  if (f_Parrot) DestroyParrot();
  f_AdminsByTime.Clear();
  f_AdminsByHash.FreeObjects();
  f_AdminsByHash.Clear();
  f_MutesByTime.Clear();
  f_MutesByHash.FreeObjects();
  f_MutesByHash.Clear();
  f_BlocksByTime.Clear();
  f_BlocksByHash.FreeObjects();
  f_BlocksByHash.Clear();
  f_RightsByTime.Clear();
  f_RightsByEMail.FreeObjects();
  f_RightsByEMail.Clear();
  DisposeNetIntFlagsList(netIntFlags);
  if (f_OwnsConverter) delete f_Converter;
  f_Converter = nullptr;
  FreeQueuedRecords(f_NetQueue);
  FreeQueuedRecords(f_NetBatch);
  f_NetQueueCount = 0;
}

// ---------------------------------------------------------------------------
// Name, number, options

void TZAVServNetwork::SetNetworkIndex(int32_t index)
{
  // For example, with a width of 2, index 5 and the name Main, this gives "Net #05: " and "Net #05
  // \"Main\": ", and the heads "ZC:", "ZD:" and "ZT:" each followed by HexBerPutInt(5).
  f_NetIndex = index;
  std::u16string digits = IntToStrU(index);
  // An index with more digits than the width is kept whole, without any truncation.
  if (int32_t(digits.size()) < NetIndexWidth) digits.insert(0, size_t(NetIndexWidth) - digits.size(), u'0');
  f_NetLogPrefix = u"Net #" + digits + u": ";
  f_LogPrefixName = u"Net #" + digits + u" \"" + f_Name + u"\": ";
  const std::string number = HexBerPutInt(index);
  f_ManagerLineHeads[0] = "ZC:" + number;
  f_ManagerLineHeads[1] = "ZD:" + number;
  f_ManagerLineHeads[2] = "ZT:" + number;
}

void TZAVServNetwork::GetNetworkConfigText(std::u16string &text) const
{
  // The text is cleared first, so it stays empty when there is no service.
  text.clear();
  if (!f_Svc) return;
  FormatNetworkOptions(text, f_Svc->NetDefaultOptions(), f_Options);
}

bool TZAVServNetwork::IsNetOwnerByHash(const std::string &clientId) const
{
  int pos = 0;
  return f_Owners.Find(clientId, pos);
}

// A network owner matches first. An empty server owner ID matches nobody, not even an empty
// clientId.
bool TZAVServNetwork::IsNetOrServerOwnerByHash(const std::string &clientId)
{
  try {
    if (IsNetOwnerByHash(clientId)) return true;
    if (!f_Svc) return false;
    const std::string &owner = f_Svc->NetServerOwnerId();
    return !owner.empty() && owner == clientId;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.IsNetOrServerOwnerByHash: ");
  }
}

// Only the low four bits count. With option mask 0b0110 and mask 0b0011 the result is 0b0010, the
// count is 1 and the option's mode is kept. With a result of 0, any mode other than standalone is
// forced to standalone, with a warning.
void TZAVServNetwork::_set_EffectiveManagersMask(int32_t mask)
{
  try {
    f_EffectiveManagersMask = f_Options.ManagersMask & mask & 0xF;
    if (f_EffectiveManagersMask == 0 && f_Options.ManagerMode != smm_Standalone) {
      f_EffManagerMode = smm_Standalone;
      Log(u"WARNING: no active managers for the net(room); switching net(room) manager mode to STANDALONE");
    } else {
      f_EffManagerMode = f_Options.ManagerMode;
    }
    f_EffectiveManagersCount = std::popcount(uint32_t(f_EffectiveManagersMask));
  } catch (...) {
    ReRaise(u"TZAVServNetwork._set_EffectiveManagersMask: ");
  }
}

// A nonzero low byte enables the access list, and a nonzero high byte sets talk-marked-only:
// 0x0100 gives false and true.
void TZAVServNetwork::SetAccessModes(uint16_t value)
{
  f_AccessListEnabled = (value & 0xFF) != 0;
  f_TalkMarkedOnly = (value >> 8) != 0;
}

// ---------------------------------------------------------------------------
// The start's list loaders

bool TZAVServNetwork::NetAddAdminFromData(const TZAVSVCAdminData &data)
{
  try {
    return AddAdminFromData(f_AdminsByHash, &f_AdminsByTime, data, this);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetAddAdminFromData: ");
  }
}

bool TZAVServNetwork::NetAddMuteFromData(const TZAVSVCMuteBlockData &data)
{
  try {
    return AddMuteBlockFromData(f_MutesByHash, &f_MutesByTime, data, this);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetAddMuteFromData: ");
  }
}

bool TZAVServNetwork::NetAddBlockFromData(const TZAVSVCMuteBlockData &data)
{
  try {
    return AddMuteBlockFromData(f_BlocksByHash, &f_BlocksByTime, data, this);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetAddBlockFromData: ");
  }
}

bool TZAVServNetwork::NetAddRightFromData(const TZAVSVCAccessData &data)
{
  try {
    return AddAccessFromData(f_RightsByEMail, &f_RightsByTime, data, this);
  } catch (...) {
    ReRaise(u"NetAddRightFromData: ");
  }
}

bool TZAVServNetwork::NetNoticeAddFromData(const std::string &notice8, const std::string &noticeUTF8)
{
  try {
    // A notice identical in both texts returns false and leaves the messages unchanged.
    if (notice8 == f_NoticeText && noticeUTF8 == f_NoticeTextUTF8) return false;
    f_NoticeText = notice8;
    f_NoticeTextUTF8 = noticeUTF8;
    BuildNoticeMessage();
    BuildNoticeMessageExt();
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetNoticeAddFromData: ");
  }
}

bool TZAVServNetwork::NetNoticeClear()
{
  try {
    if (f_NoticeText.empty() && f_NoticeTextUTF8.empty()) return false;
    f_NoticeText.clear();
    f_NoticeTextUTF8.clear();
    BuildNoticeMessage();
    BuildNoticeMessageExt();
    return true;
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetNoticeClear: ");
  }
}

// The message is 0x0B, "1\r\n", the 8-bit text and CRLF, and it is built even when the text is
// empty.
void TZAVServNetwork::BuildNoticeMessage()
{
  f_NoticeMsg.clear();
  f_NoticeMsg += '\x0B';
  f_NoticeMsg += "1\r\n";
  f_NoticeMsg += f_NoticeText;
  f_NoticeMsg += "\r\n";
}

// Without UTF-8 text this copies the 8-bit message, so it must run after BuildNoticeMessage.
void TZAVServNetwork::BuildNoticeMessageExt()
{
  if (f_NoticeTextUTF8.empty()) {
    f_NoticeMsgExt = f_NoticeMsg;
    return;
  }
  f_NoticeMsgExt.clear();
  f_NoticeMsgExt += '\x8A';
  f_NoticeMsgExt += "1\r\n";
  f_NoticeMsgExt += f_NoticeTextUTF8;
  f_NoticeMsgExt += "\r\n";
}

TZAVSVCAdmin *TZAVServNetwork::NetFindAdmin(const std::string &clientId) const
{
  try {
    return f_AdminsByHash.FindObject(clientId);
  } catch (...) {
    ReRaise(u"TZAVServNetwork.NetFindAdmin: ");
  }
}

// ---------------------------------------------------------------------------
// Logging

void TZAVServNetwork::Log(const std::u16string &text)
{
  // Without a service the text is dropped.
  if (f_Svc) f_Svc->NetLog(f_LogPrefixName + text);
}

void TZAVServNetwork::LogError(const std::u16string &text)
{
  if (f_Svc) f_Svc->NetLog(u"ERROR: " + f_LogPrefixName + text);
}

