// The client context: defaults, status word and its setters, the sort key,
// the rights evaluation, the manager slots and the description texts.
#include <gtest/gtest.h>

#include <memory>

#include <nettle/sha2.h>

#include "qen_ansi_unicode_converter.h"
#include "qen_hex.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_handshake.h"
#include "zav_fake_ctx_env.h"

namespace {

// Every test gets a fresh environment with a single network, "Test", made the default, plus a
// context that has been through no handshake at all.
class ClientContextTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    net = env.AddNet("Test");
    // Making "Test" the default lets the Client helper's line, which carries no NT tag, land on
    // this network.
    env.Default = net;
    ctx = std::make_unique<TRecordingCtx>(&env);
  }
  // A client accepted by the handshake parser.
  std::unique_ptr<TRecordingCtx> Client(const std::string &email = "op@example.org", const std::string &extra = "")
  {
    // Each call makes a new context. The line has every field a handshake demands except NT, so
    // the network comes from the default, and "PC Only" as the band makes it a PC client. Extra
    // tags such as CEF or DS are appended at the end.
    auto c = std::make_unique<TRecordingCtx>(&env);
    c->Handshake("<EA>" + email + "</EA><VX>2014004</VX><PW>pw</PW><ON>Call</ON><BC>PC Only</BC><CT>Town</CT>"
                 "<NN>Land</NN>" + extra);
    // A refusal is reported as a failure here, but the context is still returned, so the calling
    // test runs on and shows its own mismatches too.
    EXPECT_EQ(c->f_HandshakeResult, zhr_Accepted);
    return c;
  }
  TFakeCtxEnv env;
  TFakeNet *net = nullptr;
  std::unique_ptr<TRecordingCtx> ctx;
};

TEST_F(ClientContextTest, NewContextDefaults)
{
  // The whole status word is compared, so a change to any default bit shows up here first.
  EXPECT_EQ(ctx->Status(), 0x700820u);
  EXPECT_EQ(ctx->f_HandshakeState, zhs_Reading);
  EXPECT_EQ(ctx->f_InputState, zis_Nothing);
  EXPECT_EQ(ctx->f_ClientVersion, 2014004);
  EXPECT_EQ(ctx->f_ProtoVersion, 2014004);
  // All 17 Unicode text slots exist from the start, so indexes such as zct_City can be read before
  // any field is converted.
  EXPECT_EQ(ctx->f_TextsU.size(), 17u);
  EXPECT_EQ(ctx->f_TxApproval[0], 1);
  // Slot and speaker fields start at -1, the same value InitCacheMask puts back into f_CacheSlot.
  EXPECT_EQ(ctx->f_CacheSlot, -1);
  EXPECT_EQ(ctx->f_CacheSpeakerSlot, -1);
  EXPECT_EQ(ctx->f_CacheMessengerSlot, -1);
  EXPECT_EQ(ctx->f_LastSpeakerId, -1);
  EXPECT_EQ(ctx->f_Priority, 0);
  // The four manager slots are labelled "0" to "3" by their index, one character each.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ctx->f_Managers[size_t(i)].f_IndexText, std::u16string(1, char16_t(u'0' + i)));
  EXPECT_EQ(ctx->f_RequestId, 1) << "a context without a server";
}

// The clients come from identical lines and differ only in f_RequestId, so the request id bytes at
// the end of the key decide.
TEST_F(ClientContextTest, SortKeyOrdersByFieldsThenRequestIdBytes)
{
  auto a = Client();
  auto b = Client();
  // The id is stored low byte first and compared byte by byte. 257 is 0x0101, giving 01 01, and 2
  // gives 02 00, so the larger number sorts first because its first byte is smaller.
  a->f_RequestId = 257;
  b->f_RequestId = 2;
  a->BuildSortKey();
  b->BuildSortKey();
  EXPECT_LT(CompareTextSortKeys(a->f_SortKey, b->f_SortKey), 0) << "257 = 01 01 sorts before 2 = 02 00";
  // Type, then country, city, callsign, band.
  auto c = Client();
  // Country comes before the request id in the key, so "Aland" puts c ahead of b ("Land") whatever
  // their ids.
  c->f_Country = "Aland";
  c->BuildSortKey();
  EXPECT_LT(CompareTextSortKeys(c->f_SortKey, b->f_SortKey), 0);
  c->f_ClientType = clt_CROSSLINK;
  // Both end with the country "Zland", so the client type, the key's first field, decides: a
  // crosslink sorts before a gateway.
  b->f_Country = "Zland";
  b->f_ClientType = clt_CROSSLINK;
  b->BuildSortKey();
  c->f_Country = "Zland";
  c->f_ClientType = clt_GATEWAY;
  c->BuildSortKey();
  EXPECT_LT(CompareTextSortKeys(b->f_SortKey, c->f_SortKey), 0);
}

// ---------------------------------------------------------------------------
// Status setters

TEST_F(ClientContextTest, SetVisibleStatusPatchesLinesAndListTexts)
{
  // v0 and v1 are list texts that hold this client's lines after a 2-byte and a 3-byte prefix. The
  // offsets tell the setter where inside them to patch.
  auto c = Client();
  std::string v0 = "xx" + c->f_ListLineV0;
  std::string v1 = "yyy" + c->f_ListLineV1U;
  c->f_ListV0Text = &v0;
  c->f_ListV0Offset = 2;
  c->f_ListV1Text = &v1;
  c->f_ListV1Offset = 3;
  // Available is the visible status a new client already has, so nothing changes, false comes back
  // and no change mark is set.
  EXPECT_FALSE(c->SetVisibleStatus(vs_Available));
  EXPECT_EQ(c->Status() & zcs_StatusChanged, 0u) << "no change, no mark";
  // Absent is stored as 2 in the visible bits, and the change is marked.
  EXPECT_TRUE(c->SetVisibleStatus(vs_Absent));
  EXPECT_EQ(c->Status() & (zcs_VisibleMask | zcs_StatusChanged), 2u | zcs_StatusChanged);
  // The classic line opens with a fixed 16-character "<S>d</S><M>d</M>" head, so the status digit
  // is overwritten in place without moving the rest. The copy at v0's offset gets the same bytes.
  EXPECT_EQ(c->f_ListLineV0.substr(0, 16), "<S>2</S><M>0</M>");
  EXPECT_EQ(v0.substr(2, 16), "<S>2</S><M>0</M>");
  // In the Unicode TLV line the second character carries the visible status: "20" becomes "22",
  // both in the client's line and in v1 after its 3-byte prefix.
  EXPECT_EQ(c->f_ListLineV1U.substr(0, 2), "22");
  EXPECT_EQ(v1.substr(3, 2), "22");
  EXPECT_EQ(c->f_ListLineV1.substr(0, 2), "20") << "the 8-bit TLV line is not patched";
}

TEST_F(ClientContextTest, StatusSettersTable)
{
  struct TCase {
    const char *Name;
    bool Parrot;
    bool ParrotMuteEnable;
    int Op;  // 0 SetMuted(true), 1 SetMuted(false), 2 SetTalkRight(false), 3 SetTalkRight(true)
    uint32_t Before;
    bool Result;
    uint32_t After;
  };
  // 0x20 is the client-type bits of a PC client, as the handshake tests show for "PC Only", so the
  // ordinary rows start from a plain PC client with nothing else set.
  const uint32_t base = 0x20;
  // Muting a parrot is refused unless ParrotMuteEnable is on, while unmuting always works. Taking
  // a parrot's talk right returns true yet leaves its status as it was. Unmuting also drops
  // zcs_LineChanged, and a call that changes nothing returns false without a mark.
  const TCase cases[] = {
      {"mute", false, false, 0, base, true, base | zcs_Muted | zcs_StatusChanged},
      {"mute again", false, false, 0, base | zcs_Muted, false, base | zcs_Muted},
      {"unmute clears both marks", false, false, 1, base | zcs_Muted | zcs_LineChanged, true,
       base | zcs_StatusChanged},
      {"parrot not mutable", true, false, 0, zcs_ParrotInitial, false, zcs_ParrotInitial},
      {"parrot mutable", true, true, 0, zcs_ParrotInitial, true, zcs_ParrotInitial | zcs_Muted | zcs_StatusChanged},
      {"parrot can always be unmuted", true, false, 1, zcs_ParrotInitial | zcs_Muted, true,
       zcs_ParrotInitial | zcs_StatusChanged},
      {"listen only", false, false, 2, base, true, base | zcs_ListenOnly | zcs_StatusChanged},
      {"parrot keeps its talk right", true, false, 2, zcs_ParrotInitial, true, zcs_ParrotInitial},
      {"talk again", false, false, 3, base | zcs_ListenOnly, true, base | zcs_StatusChanged},
      {"talk unchanged", false, false, 3, base, false, base},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // A new context per row, since each row writes the whole status word and the setters read the
    // parrot options through f_Network.
    TRecordingCtx x(&env);
    x.f_Network = net->Ptr();
    // The option lives on the shared network, so every row sets it explicitly instead of
    // inheriting the previous row's value.
    net->Options.Parrot.ParrotMuteEnable = c.ParrotMuteEnable;
    // store replaces the entire word, so After can be compared for exact equality.
    x.f_Status.store(c.Before);
    bool r = false;
    switch (c.Op) {
      case 0: r = x.SetMuted(true); break;
      case 1: r = x.SetMuted(false); break;
      case 2: r = x.SetTalkRight(false); break;
      default: r = x.SetTalkRight(true); break;
    }
    EXPECT_EQ(r, c.Result);
    EXPECT_EQ(x.Status(), c.After);
  }
}

TEST_F(ClientContextTest, MutedAndListenOnlyShowInTheClassicLine)
{
  auto c = Client();
  // Each setter patches the lines as it goes. The result, visible status 6 with M set, must match
  // what a full rebuild makes from the status word.
  c->SetMuted(true);
  c->SetTalkRight(false);
  c->SetVisibleStatus(vs_NotAvailable);
  EXPECT_EQ(c->f_ListLineV0.substr(0, 16), "<S>6</S><M>1</M>");
  EXPECT_EQ(c->f_ListLineV1U.substr(0, 2), "2D");
  c->BuildListLineV0();
  EXPECT_EQ(c->f_ListLineV0.substr(0, 16), "<S>6</S><M>1</M>") << "rebuilding gives the same digits";
}

TEST_F(ClientContextTest, TxApproval)
{
  auto c = Client();
  // The approval is 3 bytes: a leading 01, then f_ListPos high byte first, so 0x0103 gives 01 01
  // 03.
  c->f_ListPos = 0x0103;
  c->SendTxApproval();
  EXPECT_TRUE(c->Sent.empty()) << "only once the handshake line was seen";
  c->f_InputState = zis_HandshakeSeen;
  c->SendTxApproval();
  EXPECT_EQ(c->Sent, std::string("\x01\x01\x03", 3));
  c->Sent.clear();
  // With an aggregate list, the position bytes become 00 02 instead of the client's own position.
  c->StatusOr(zcs_AggregateList);
  c->SendTxApproval();
  EXPECT_EQ(c->Sent, std::string("\x01\x00\x02", 3));
  c->Sent.clear();
  // zcs_ListDIFF brings the real position back while the aggregate bit is still set, so DIFF
  // outweighs the aggregate list.
  c->StatusOr(zcs_ListDIFF);
  c->SendTxApproval();
  EXPECT_EQ(c->Sent, std::string("\x01\x01\x03", 3));
}

TEST_F(ClientContextTest, AbortSetsLeavingAndAbortedState)
{
  // One call counts the abort once, sets the leaving bit and moves both state fields to their
  // aborted values.
  ctx->AbortConnection();
  EXPECT_EQ(ctx->Aborts, 1);
  EXPECT_NE(ctx->Status() & zcs_Leaving, 0u);
  EXPECT_EQ(ctx->f_InputState, zis_Aborted);
  EXPECT_EQ(ctx->f_HandshakeState, zhs_Aborted);
  // The handshake state is forced back to Online. The second SetAbortedState must still leave it
  // alone, although it no longer reads aborted.
  ctx->f_HandshakeState = zhs_Online;
  ctx->SetAbortedState();
  EXPECT_EQ(ctx->f_HandshakeState, zhs_Online) << "aborted once only";
}

TEST_F(ClientContextTest, CacheMask)
{
  // A slot is set first so that the reset to -1 can be seen.
  ctx->f_CacheSlot = 3;
  // The received mask grows in elements of 32 slots: 33 slots round up to 2 elements and a
  // capacity of 64, while 32 slots give a capacity of exactly 32.
  ctx->InitCacheMask(33);
  EXPECT_EQ(ctx->f_CacheReceived.size(), 2u);
  EXPECT_EQ(ctx->f_CacheCapacity, 64);
  EXPECT_EQ(ctx->f_CacheSlot, -1);
  ctx->InitCacheMask(32);
  EXPECT_EQ(ctx->f_CacheCapacity, 32);
}

// ---------------------------------------------------------------------------
// Rights

// The hex SHA-256 of salt and password, as the setting holds it.
std::string PasswordHash(const std::string &salt, const std::string &password)
{
  // SHA-256 over the salt bytes followed by the password bytes, with nothing between them, then
  // the 32-byte digest as hex text. The setting pairs it with its salt as "salt:hash", as the
  // rights table below builds it.
  sha256_ctx h;
  sha256_init(&h);
  sha256_update(&h, salt.size(), reinterpret_cast<const uint8_t *>(salt.data()));
  sha256_update(&h, password.size(), reinterpret_cast<const uint8_t *>(password.data()));
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&h, SHA256_DIGEST_SIZE, d);
  return HexEncode(std::string_view(reinterpret_cast<const char *>(d), sizeof d));
}

// One row of the rights table: network mode, whether the environment carries a password hash,
// which network lists hold the client, and the expected privilege, handshake result, disconnect
// cause and class and entitlement bits.
struct TRightsCase {
  const char *Name;
  int Who;  // 0 user, 1 admin, 2 network owner, 3 server owner
  TZAVSystemManagerMode Mode;
  bool WithHash;
  bool Blocked, NotListed, Muted, NotMarked;
  bool OverAddress;
  uint8_t Privilege;
  uint8_t Result;
  TZAVSVCDisconnectCause Cause;
  uint32_t Bits;  // class and entitlements
};

TEST_F(ClientContextTest, EvaluateNetworkRightsTable)
{
  // The three bit sets a successful evaluation can leave in the class and entitlement masks.
  // Network owners and the server owner get the same owner bits.
  const uint32_t user = zcs_EntitleUser, admin = zcs_ClassAdmin | zcs_EntitleAdmin,
                 owner = zcs_ClassOwner | zcs_EntitleOwner;
  // Blocked stops only a plain user, NotListed stops an admin but not a network owner, and the
  // address limit closes a user's connection but not the server owner's. In standalone mode a role
  // counts only with the matching password hash.
  const TRightsCase cases[] = {
      {"user", 0, smm_ZAV, false, false, false, false, false, false, clpr_USER, zhr_Accepted, zsdc_DisconnectWithoutAuth, user},
      {"admin", 1, smm_ZAV, false, false, false, false, false, false, clpr_ADMIN, zhr_Accepted, zsdc_DisconnectWithoutAuth, admin},
      {"net owner", 2, smm_ZAV, false, false, false, false, false, false, clpr_NETOWNER, zhr_Accepted, zsdc_DisconnectWithoutAuth, owner},
      {"server owner", 3, smm_ZAV, false, false, false, false, false, false, clpr_SERVOWNER, zhr_Accepted, zsdc_DisconnectWithoutAuth, owner},
      // STANDALONE: the e-mail address alone grants nothing.
      {"standalone admin without hash", 1, smm_Standalone, false, false, false, false, false, false, clpr_USER, zhr_Accepted, zsdc_DisconnectWithoutAuth, user},
      {"standalone owner without hash", 3, smm_Standalone, false, false, false, false, false, false, clpr_USER, zhr_Accepted, zsdc_DisconnectWithoutAuth, user},
      {"standalone owner with password", 3, smm_Standalone, true, false, false, false, false, false, clpr_SERVOWNER, zhr_Accepted, zsdc_DisconnectWithoutAuth, owner},
      {"blocked user", 0, smm_ZAV, false, true, false, false, false, false, clpr_USER, zhr_Blocked, zsdc_AdminBlock, user},
      {"blocked admin is admitted", 1, smm_ZAV, false, true, false, false, false, false, clpr_ADMIN, zhr_Accepted, zsdc_DisconnectWithoutAuth, admin},
      {"unlisted admin", 1, smm_ZAV, false, false, true, false, false, false, clpr_ADMIN, zhr_Blocked, zsdc_AdminBlock, admin},
      {"unlisted owner", 2, smm_ZAV, false, false, true, false, false, false, clpr_NETOWNER, zhr_Accepted, zsdc_DisconnectWithoutAuth, owner},
      {"over address limit", 0, smm_ZAV, false, false, false, false, false, true, clpr_USER, zhr_Close, zsdc_MaxClientConnectionsPerAddress, user},
      {"owner always allowed", 3, smm_ZAV, false, false, false, false, false, true, clpr_SERVOWNER, zhr_Accepted, zsdc_DisconnectWithoutAuth, owner},
  };
  const std::string salt = "pepper";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // The id is derived from the e-mail, and the network lists below are keyed by that id.
    auto x = Client(std::string("who") + char('0' + c.Who) + "@example.org");
    net->Mode = c.Mode;
    // The network is shared by all rows, so every list is emptied before the row fills what it
    // needs.
    net->Admins.clear();
    net->Owners.clear();
    net->Blocked.clear();
    net->NotListed.clear();
    net->Muted.clear();
    net->NotMarked.clear();
    // Only the last entry is true; the "owner always allowed" row relies on it to get past the
    // address limit.
    net->AlwaysAllow = {false, false, false, true};
    env.OwnerId.clear();
    // The hash is over "pw", the password the Client helper sends, so the standalone row with a
    // hash matches. Without a hash the setting is empty.
    env.PrivHash = c.WithHash ? BytesToUnicode(salt + ":" + PasswordHash(salt, "pw")) : u"";
    // An admin entry with the value false; the extension test below uses true and checks
    // f_AdminDiffers.
    if (c.Who == 1) net->Admins[x->f_Id] = false;
    if (c.Who == 2) net->Owners.insert(x->f_Id);
    if (c.Who == 3) env.OwnerId = x->f_Id;
    if (c.Blocked) net->Blocked.insert(x->f_Id);
    if (c.NotListed) net->NotListed.insert(x->f_Id);
    x->f_OverAddressLimit = c.OverAddress;
    // Transmitter and Leaving are set beforehand, so the checks below can show which bit the
    // evaluation clears and which it keeps.
    x->f_Status.store(x->Status() | zcs_Transmitter | zcs_Leaving);
    TStringBldA sb;
    StringBldAInit(sb, 64);
    x->EvaluateNetworkRights(sb);
    EXPECT_EQ(x->f_Privilege, c.Privilege);
    EXPECT_EQ(x->f_HandshakeResult, c.Result);
    EXPECT_EQ(x->GetDisconnectCause(), c.Cause);
    EXPECT_EQ(x->Status() & (zcs_ClassMask | zcs_EntitleMask), c.Bits);
    EXPECT_EQ(x->Status() & zcs_Transmitter, 0u) << "not kept by the evaluation";
    EXPECT_NE(x->Status() & zcs_Leaving, 0u) << "the worker's leaving bit survives";
    // Every row ends with the member or the newbie bit set, whatever the privilege.
    EXPECT_NE(x->Status() & (zcs_Member | zcs_Newbie), 0u);
  }
}

TEST_F(ClientContextTest, StandalonePasswordMustMatch)
{
  // The environment's hash is for "other" while the client sends "pw", so the server owner's
  // address alone gains nothing.
  const std::string salt = "s";
  env.PrivHash = BytesToUnicode(salt + ":" + PasswordHash(salt, "other"));
  auto x = Client();
  env.OwnerId = x->f_Id;
  TStringBldA sb;
  StringBldAInit(sb, 64);
  x->EvaluateNetworkRights(sb);
  EXPECT_EQ(x->f_Privilege, clpr_USER) << "a wrong password makes an owner a user";
}

TEST_F(ClientContextTest, MuteTalkAndExtensionGrants)
{
  // smm_ZAV is set once for all rows, so the standalone password rule plays no part here.
  net->Mode = smm_ZAV;
  struct TCase {
    const char *Name;
    int Who;  // 0 user, 1 admin, 2 net owner
    std::string CEF;
    bool ShortFramesOption;
    uint32_t SEF;
    uint32_t StatusBits;
  };
  const uint32_t sbits = zcs_ShortFrames | zcs_NoServerMessages;
  // CEF is the decimal request and SEF the grant. 17 (0x11) keeps 0x10 only with the ShortFrames
  // option, and 65 (0x41) keeps 0x40. 257 (0x101) keeps 0x100 only for an admin, and 1025 (0x401)
  // keeps 0x400 for an owner but not for an admin. 513 (0x201) loses 0x200 for a client without
  // UTF-8. Bit 0x1 is granted in every row.
  const TCase cases[] = {
      {"short frames", 0, "17", true, 0x11, zcs_ShortFrames},
      {"short frames off", 0, "17", false, 0x1, 0},
      {"no server messages", 0, "65", true, 0x41, zcs_NoServerMessages},
      {"temp mute for users", 0, "257", true, 0x1, 0},
      {"temp mute for admins", 1, "257", true, 0x101, 0},
      {"move for admins", 1, "1025", true, 0x1, 0},
      {"move for owners", 2, "1025", true, 0x401, 0},
      {"net change info needs UTF8", 0, "513", true, 0x1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // A distinct e-mail per role, with the requested flags appended as a CEF tag.
    auto x = Client("g" + std::to_string(c.Who) + "@x", "<CEF>" + c.CEF + "</CEF>");
    net->Options.ShortFrames = c.ShortFramesOption;
    net->Admins.clear();
    net->Owners.clear();
    // This time the admin entry is true, which makes f_AdminDiffers come out true.
    if (c.Who == 1) net->Admins[x->f_Id] = true;
    if (c.Who == 2) net->Owners.insert(x->f_Id);
    TStringBldA sb;
    StringBldAInit(sb, 64);
    x->EvaluateNetworkRights(sb);
    EXPECT_EQ(x->SEF(), c.SEF);
    EXPECT_EQ(x->Status() & sbits, c.StatusBits);
    if (c.Who == 1) {
      EXPECT_TRUE(x->f_AdminDiffers);
    }
  }
  // A client on both the Muted and the NotMarked lists leaves the evaluation muted and
  // listen-only.
  auto m = Client("m@x");
  net->Muted.insert(m->f_Id);
  net->NotMarked.insert(m->f_Id);
  TStringBldA sb;
  StringBldAInit(sb, 64);
  m->EvaluateNetworkRights(sb);
  EXPECT_EQ(m->Status() & (zcs_Muted | zcs_ListenOnly), zcs_Muted | zcs_ListenOnly);
}

// ---------------------------------------------------------------------------
// Manager slots

TEST_F(ClientContextTest, ManagersVerdict)
{
  // Mask 0x3 lets only slots 0 and 1 count toward the verdict.
  net->Mode = smm_Light;
  net->Mask = 0x3;
  ctx->f_Network = net->Ptr();
  // After the reset, every slot is allowed before any manager has answered.
  ctx->ResetManagerSlots(net->Ptr());
  for (const auto &m : ctx->f_Managers) EXPECT_EQ(m.f_Allowed, 1);
  // Sets a slot's answer kind and recomputes f_Allowed for the slots from the mode.
  auto answer = [&](int i, uint8_t kind) {
    ctx->f_Managers[size_t(i)].f_Kind = kind;
    ctx->UpdateManagerSlotModes(smm_Light);
  };
  // 99 is a sentinel that shows whether the verdict was written.
  uint8_t verdict = 99;
  answer(0, zhr_WrongPassword);
  answer(1, 1);  // access
  // One counted slot that grants access is enough for true.
  EXPECT_TRUE(ctx->GetManagersVerdict(verdict));
  EXPECT_EQ(verdict, 99) << "not written while the client may get in";
  // With both counted slots refusing, false comes back, and the verdict is slot 0's wrong-password
  // answer rather than slot 1's block.
  answer(1, zhr_Blocked);
  EXPECT_FALSE(ctx->GetManagersVerdict(verdict));
  EXPECT_EQ(verdict, zhr_WrongPassword);
  // Slot 1 now says duplicate and is marked not allowed. The verdict becomes the duplicate, so
  // slot 0's answer does not always win.
  answer(1, zhr_Duplicate);
  ctx->f_Managers[1].f_Allowed = 0;
  EXPECT_FALSE(ctx->GetManagersVerdict(verdict));
  EXPECT_EQ(verdict, zhr_Duplicate);
  // A slot outside the effective mask does not count.
  ctx->f_Managers[2].f_Allowed = 1;
  EXPECT_FALSE(ctx->GetManagersVerdict(verdict));
  // In standalone mode the call throws instead of giving a verdict.
  net->Mode = smm_Standalone;
  EXPECT_THROW(ctx->GetManagersVerdict(verdict), Exception);
}

TEST_F(ClientContextTest, AllowedTable)
{
  // Rows are the four manager modes by value, columns the six answer kinds. Kinds 0 and 1 are
  // allowed in every mode, mode 2 rejects kinds 3 and 4, and mode 3 rejects every kind from 2 on.
  const uint8_t expected[4][6] = {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 0, 0, 1}, {1, 1, 0, 0, 0, 0}};
  for (int mode = 0; mode < 4; ++mode)
    for (int kind = 0; kind < 6; ++kind) {
      // Only slot 0 is used; each pair is set and recomputed from scratch.
      ctx->f_Managers[0].f_Kind = uint8_t(kind);
      ctx->UpdateManagerSlotModes(TZAVSystemManagerMode(mode));
      EXPECT_EQ(ctx->f_Managers[0].f_Allowed, expected[mode][kind]) << mode << "/" << kind;
    }
}

TEST_F(ClientContextTest, UnregisterFromManagers)
{
  auto c = Client();
  // Mask 0x5 selects slots 0 and 2.
  net->Mask = 0x5;
  for (int i = 0; i < 4; ++i) {
    c->f_Managers[size_t(i)].f_AccessText = "T" + std::to_string(i);
    // Every slot starts in state 2 with kind 1; slot 2 is then lowered to state 1.
    c->f_Managers[size_t(i)].f_State = 2;
    c->f_Managers[size_t(i)].f_Kind = 1;
  }
  c->f_Managers[2].f_State = 1;
  // Only slot 0 sends an unregister, since it is inside the mask and in state 2. It is recorded as
  // index|access text|id. Slot 2 is in the mask but in state 1, and slot 1 is outside the mask and
  // keeps its state. The kind is cleared on all four slots.
  c->UnregisterFromManagers();
  ASSERT_EQ(env.Unregistered.size(), 1u);
  EXPECT_EQ(env.Unregistered[0], "0|T0|" + c->f_Id);
  EXPECT_EQ(c->f_Managers[0].f_State, 0);
  EXPECT_EQ(c->f_Managers[1].f_State, 2) << "not in the network's mask";
  for (const auto &m : c->f_Managers) EXPECT_EQ(m.f_Kind, 0);
  // With the service marked as not started, the call does nothing at all, not even clearing the
  // kinds.
  env.Started = false;
  env.Unregistered.clear();
  c->f_Managers[1].f_Kind = 3;
  c->UnregisterFromManagers();
  EXPECT_TRUE(env.Unregistered.empty());
  EXPECT_EQ(c->f_Managers[1].f_Kind, 3) << "nothing before the service started";
}

// ---------------------------------------------------------------------------
// Texts

TEST_F(ClientContextTest, ClientDescriptionHidesThePassword)
{
  // CEF 1045 asks for several extensions. The privilege, an access text in manager slot 1, a
  // granted MoveClient and listen-only are added by hand so that each shows in the text.
  auto c = Client("op@example.org", "<CEF>1045</CEF><DS>Hi</DS>");
  c->f_Privilege = clpr_NETOWNER;
  c->f_Managers[1].f_AccessText = "ACC";
  c->SEFOr(ZAVCEF_MoveClient);
  c->StatusOr(zcs_ListenOnly);
  TStringBldU b;
  StringBldUInit(b, 256);
  // Fields come in a fixed order in backticks, with the password always shown as ***. Then follow
  // the privilege, the mode words, the list format, the granted extensions and the bracketed
  // extras. MID1 carries slot 1's access text.
  c->AppendClientDescription(b);
  EXPECT_EQ(StringBldUToString(b), u" EMail=`op@example.org` Call=`Call` Net=`Test` MID1=`ACC` SID=`" + c->f_IdU +
                                       u"` City=`Town` Band=`PC Only` Descr=`Hi` Country=`Land` Pass=`***`"
                                       u" Priv=NETOWNER ListenOnly SoundAck ListFormat=NOLIST MoveClient"
                                       u" [ EXTENDED]");
  // A bare context prints only an empty description and empty brackets.
  TRecordingCtx bare(&env);
  StringBldUClear(b);
  bare.AppendClientDescription(b);
  EXPECT_EQ(StringBldUToString(b), u" Descr=`` []");
}

TEST_F(ClientContextTest, ByDescription)
{
  auto actor = Client("boss@x");
  actor->f_Privilege = clpr_ADMIN;
  auto target = Client("t@x");
  target->f_LogPrefix = u"Client: 1.2.3.4 5 ";
  TStringBldU b;
  StringBldUInit(b, 256);
  // The builder already holds "old", yet the result starts with the target's prefix, so what the
  // builder held does not survive the call.
  StringBldUAddString(b, u"old");
  TZAVSVCContext::AppendByDescription(b, actor.get(), target.get(), u"muted");
  const std::u16string s = StringBldUToString(b);
  // The prefix and the description bring their own blanks.
  EXPECT_EQ(s.substr(0, 78), u"Client: 1.2.3.4 5  muted: by=ADMIN byCall=`Call` byEMail=`boss@x`  EMail=`t@x`");
}

TEST_F(ClientContextTest, ModeAndFlagTexts)
{
  struct TCase {
    uint32_t Status, Flags2, SEF;
    const char *Words, *Modes, *Ext;
  };
  // The words list only the flags that are set, so no flags give an empty string. The two letter
  // strings keep a fixed length of 7 and 12 characters, with a dot at each clear position.
  const TCase cases[] = {
      {0, 0, 0, "", "05.....", "0A.........."},
      {zcs_NoServerMessages | zcs_NoServerSounds | zcs_AggregateList, zcf2_IgnoreClientSounds | zcf2_IgnoreClientMessages | zcf2_NoList, 0,
       "NOSERVERMESSAGES NOSERVERSOUNDS IGNORECLIENTSOUNDS IGNORECLIENTMESSAGES AGGREGATELIST NOLIST", "05ASsmF",
       "0A....M....."},
      {zcs_ListCOUNT | zcs_UTF8 | zcs_SoundAck | zcs_ShortFrames | zcs_CacheList, 0,
       ZAVCEF_TempMuteBlock | ZAVCEF_NetChangeInfo | ZAVCEF_MoveClient, "", "05.....", "0ACUAS..TGVH"},
  };
  for (const auto &c : cases) {
    // Status, Flags2 and SEF are stored straight into the bare context, so each row sees exactly
    // these bits.
    ctx->f_Status.store(c.Status);
    ctx->f_Flags2.store(c.Flags2);
    ctx->f_SEF.store(c.SEF);
    TStringBldA b;
    StringBldAInit(b, 64);
    ctx->AppendModeWords(b);
    EXPECT_EQ(std::string(b.Data, size_t(b.Len)), c.Words);
    // Each writer appends to the builder, hence the clear between calls.
    StringBldAClear(b);
    ctx->AppendModeLetters(b);
    EXPECT_EQ(std::string(b.Data, size_t(b.Len)), c.Modes);
    StringBldAClear(b);
    ctx->AppendExtFlagLetters(b);
    EXPECT_EQ(std::string(b.Data, size_t(b.Len)), c.Ext);
  }
}

TEST_F(ClientContextTest, ClientAttrsView)
{
  auto c = Client();
  TZAVSVCClientAttrs a;
  c->f_Privilege = clpr_ADMIN;
  // The attributes copy the identity fields. For a client without a Unicode part, ONU stays empty
  // and Unicode is false.
  c->GetClientAttrs(a);
  EXPECT_EQ(a.ID, c->f_Id);
  EXPECT_EQ(a.NN, "Land");
  EXPECT_EQ(a.ON, "Call");
  EXPECT_TRUE(a.ONU.empty());
  EXPECT_FALSE(a.Unicode);
  EXPECT_EQ(a.Privilege, clpr_ADMIN);
}

TEST_F(ClientContextTest, ConvertFieldsToUnicode)
{
  auto c = Client();
  // Without a converter, the ASCII city comes through unchanged.
  c->ConvertFieldsToUnicode(nullptr);
  EXPECT_EQ(c->f_TextsU[zct_City], u"Town");
  TAnsiUnicodeConverter conv;
  // With ISO-8859-1, the byte 0xF6 in the city becomes ö.
  conv.SetCharset(u"ISO-8859-1");
  c->f_City = "T\xf6wn";
  c->ConvertFieldsToUnicode(&conv);
  EXPECT_EQ(c->f_TextsU[zct_City], u"Töwn");
}

}  // namespace
