/*
 * Tests the functions that turn a per-network option text of semicolon-separated "Name=value"
 * items into a network options record, write such a record back as text, fill fixed defaults,
 * derive server-wide defaults from the service configuration and copy records. Parsing always
 * starts from the fixed defaults overlaid with the server-wide values, then applies each item in
 * order, clamping numbers and falling back on bad values in ways that differ per option.
 * Formatting writes, in one fixed order, only the options whose value differs from the server-wide
 * default, or from the fixed default where there is no server-wide value. Parse and Format must be
 * given the same server defaults so that "differs" is judged the same way in both directions. Dump
 * flattens every field into one string, so whole records compare with one equality.
 */
#include "qen_zav_svc_netoptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "qen_ansi_unicode_converter.h"
#include "qen_utf8.h"
#include "qen_zav_svc_setup_t.h"

namespace {

// Server-wide defaults that differ from every fixed default, so that a test
// tells "the server-wide value" from "the fixed default" and from "no change".
TZAVServiceNetOptions ServerDefaults()
{
  // The numbers are milliseconds where the option text uses seconds: MaxSpeechTime 120000 here is
  // what "MaxSpeechTime=120" parses to, and that text formats to nothing.
  TZAVServiceNetOptions d;
  d.CharsetName = u"BIN";
  d.ManagerMode = smm_Notify;
  d.OutputBufferLimit = 65536;
  d.OutputBufferFactor = 5;
  d.LogClientLevel = 4;
  d.ClientSessionMaxTime = 3600;
  d.MaxSpeechTime = 120000;
  d.SpeechPause = 50;
  // Seven is what "QuarantineTime=x" falls back to, which shows that a bad value keeps the
  // server-wide value here and not a fixed one.
  d.QuarantineTime = 7;
  // Each switch here is the opposite of its fixed default: ShortFrames is true in the fixed
  // defaults and false here, LevelMuteBlock the reverse.
  d.ShortFrames = false;
  d.SpeechLimit = false;
  d.LogAdmin = false;
  d.TempMuteBlock = false;
  d.LevelMuteBlock = true;
  d.ExactMuteBlock = true;
  d.UniqCallsign = true;
  d.AlwaysAllowServerOwner = false;
  d.AlwaysAllowNetworkOwner = true;
  d.AlwaysAllowAdmin = true;
  d.ServerInfo = false;
  d.NetChangeInfo = false;
  return d;
}

// The default argument builds a fresh copy of the server defaults on every call. The result is
// filled through the output parameter, which the parse resets first, so the empty record declared
// here never leaks into the outcome.
TZAVSVCNetworkOptions Parse(std::u16string_view text, const TZAVServiceNetOptions &d = ServerDefaults())
{
  TZAVSVCNetworkOptions o;
  // The converter context is needed to check CharsetName; an unknown name throws out of this call.
  ParseNetworkOptions(d, text, o, GetConverterContext());
  return o;
}

// The text is converted to UTF-8 so that expectations can be plain narrow literals. An empty
// result means nothing differed from the defaults passed in.
std::string Format(const TZAVSVCNetworkOptions &o, const TZAVServiceNetOptions &d = ServerDefaults())
{
  std::u16string text;
  FormatNetworkOptions(text, d, o);
  return Utf16ToUtf8(text);
}

// Every field, in one comparable text.
std::string Dump(const TZAVSVCNetworkOptions &o)
{
  std::string s;
  // Every integer, boolean and enum field is widened to int64_t and written as "name=value ", so a
  // mismatch in the compared dumps names the field that differs.
  auto add = [&s](const char *name, int64_t v) {
    s += name;
    s += '=';
    s += std::to_string(v);
    s += ' ';
  };
  const TZAVSVCParrotOptions &p = o.Parrot;
  add("PE", p.ParrotEnable);
  add("PSS", p.ParrotStartStopEnable);
  add("PME", p.ParrotMuteEnable);
  add("PMRT", p.ParrotMaxRecordTime);
  add("PP", p.ParrotPause);
  add("PRC", p.ParrotRepeatCount);
  add("PMD", p.ParrotMessageDisable);
  // The file name is inserted as text and is not widened like the numbers.
  s += "PPFN=" + Utf16ToUtf8(p.ParrotPrefixFileName) + ' ';
  add("PPMT", p.ParrotPrefixMaxTime);
  add("PPRE", p.ParrotPrefixRepeatEach);
  add("MC", o.MaxClients);
  s += "OE=";
  // Each address is followed by a comma, so an empty list gives "OE= " and a list of one differs
  // from a list with an empty second entry.
  for (const auto &e : o.OwnerEMail) s += Utf16ToUtf8(e) + ',';
  // CharsetNameA is already narrow and is appended as it stands; both charset forms are dumped
  // because the parser sets both.
  s += " CN=" + Utf16ToUtf8(o.CharsetName) + " CNA=" + o.CharsetNameA + ' ';
  add("MST", o.MaxSpeechTime);
  add("SP", o.SpeechPause);
  add("QT", o.QuarantineTime);
  add("MM", o.ManagerMode);
  add("MMS", o.ManagerModeSet);
  add("OBL", o.OutputBufferLimit);
  add("OBF", o.OutputBufferFactor);
  add("AIM", o.AccessInfoMode);
  add("LCL", o.LogClientLevel);
  add("MMask", o.ManagersMask);
  add("SF", o.ShortFrames);
  add("SL", o.SpeechLimit);
  add("CSMT", o.ClientSessionMaxTime);
  add("H", o.Hidden);
  add("LA", o.LogAdmin);
  add("TMB", o.TempMuteBlock);
  add("LMB", o.LevelMuteBlock);
  add("EMB", o.ExactMuteBlock);
  add("UC", o.UniqCallsign);
  add("AASO", o.AlwaysAllowServerOwner);
  add("AANO", o.AlwaysAllowNetworkOwner);
  add("AAA", o.AlwaysAllowAdmin);
  add("SI", o.ServerInfo);
  add("NCI", o.NetChangeInfo);
  return s;
}

// What InitNetworkOptions must give: the fixed defaults with the server-wide
// values in the fields that have one.
TZAVSVCNetworkOptions Expected()
{
  const TZAVServiceNetOptions d = ServerDefaults();
  TZAVSVCNetworkOptions o;  // fixed defaults
  o.CharsetName = d.CharsetName;
  // The narrow charset name is expected to mirror the wide server-wide name.
  o.CharsetNameA = "BIN";
  o.MaxSpeechTime = d.MaxSpeechTime;
  o.SpeechPause = d.SpeechPause;
  o.QuarantineTime = d.QuarantineTime;
  o.ManagerMode = d.ManagerMode;
  o.OutputBufferLimit = d.OutputBufferLimit;
  o.OutputBufferFactor = d.OutputBufferFactor;
  o.LogClientLevel = d.LogClientLevel;
  o.ShortFrames = d.ShortFrames;
  o.SpeechLimit = d.SpeechLimit;
  o.ClientSessionMaxTime = d.ClientSessionMaxTime;
  o.LogAdmin = d.LogAdmin;
  o.TempMuteBlock = d.TempMuteBlock;
  o.LevelMuteBlock = d.LevelMuteBlock;
  o.ExactMuteBlock = d.ExactMuteBlock;
  o.UniqCallsign = d.UniqCallsign;
  o.AlwaysAllowServerOwner = d.AlwaysAllowServerOwner;
  o.AlwaysAllowNetworkOwner = d.AlwaysAllowNetworkOwner;
  o.AlwaysAllowAdmin = d.AlwaysAllowAdmin;
  o.ServerInfo = d.ServerInfo;
  o.NetChangeInfo = d.NetChangeInfo;
  return o;
}

TEST(NetOptions, FixedDefaultsAreThoseOfTheTable)
{
  // Fields are first set away from their defaults so the test proves the initializer overwrites
  // them, empties the address list and clears the charset name.
  TZAVSVCNetworkOptions o;
  o.MaxClients = 1;
  o.OwnerEMail.push_back(u"x");
  o.CharsetName = u"X";
  o.Parrot.ParrotPause = 1;
  InitNetworkOptionsDefaults(o);
  EXPECT_EQ(o.MaxClients, 65533);
  EXPECT_TRUE(o.OwnerEMail.empty());
  EXPECT_TRUE(o.CharsetName.empty());
  EXPECT_EQ(o.Parrot.ParrotPause, 2000);
  EXPECT_EQ(o.Parrot.ParrotMaxRecordTime, 120000);
  EXPECT_EQ(o.Parrot.ParrotRepeatCount, 1);
  EXPECT_EQ(o.Parrot.ParrotPrefixMaxTime, 10);
  EXPECT_EQ(o.MaxSpeechTime, 300000);
  EXPECT_EQ(o.OutputBufferLimit, 131072);
  EXPECT_EQ(o.OutputBufferFactor, 3);
  EXPECT_EQ(o.LogClientLevel, 2);
  EXPECT_EQ(o.ManagersMask, 15);
  EXPECT_EQ(o.AccessInfoMode, zsaim_Original);
  // These switches are on in the fixed defaults and the next group is off; ServerDefaults inverts
  // each of them.
  EXPECT_TRUE(o.ShortFrames && o.SpeechLimit && o.LogAdmin && o.TempMuteBlock &&
              o.AlwaysAllowServerOwner && o.ServerInfo && o.NetChangeInfo);
  EXPECT_FALSE(o.LevelMuteBlock || o.ExactMuteBlock || o.UniqCallsign || o.AlwaysAllowNetworkOwner ||
               o.AlwaysAllowAdmin || o.Hidden || o.ManagerModeSet);

  // InitServNetworkRec resets both the record's name and its nested options, here MaxClients from
  // 5 back to 65533.
  TZAVServNetworkRec rec;
  rec.Name = u"Lobby";
  rec.Options.MaxClients = 5;
  InitServNetworkRec(rec);
  EXPECT_TRUE(rec.Name.empty());
  EXPECT_EQ(rec.Options.MaxClients, 65533);
}

TEST(NetOptions, EmptyTextGivesTheDefaultsAndFormatsToNothing)
{
  // The texts are empty, only separators and blanks, and items that are unknown, nameless or lack
  // '='; none may change a field, not even the switch "Hidden" given without a value.
  for (std::u16string_view text : {u"", u" ; ;; ", u"Bogus=1; =5; Hidden; ParrotRepeatCount"}) {
    const TZAVSVCNetworkOptions o = Parse(text);
    EXPECT_EQ(Dump(o), Dump(Expected())) << Utf16ToUtf8(text);
    // Nothing is written because every field equals the server-wide value or, where there is none,
    // the fixed default.
    EXPECT_EQ(Format(o), "") << Utf16ToUtf8(text);
  }
}

TEST(NetOptions, ParseAlwaysStartsFromFreshDefaults)
{
  TZAVSVCNetworkOptions o = Parse(u"MaxClients=5; Hidden=yes; ManagerMode=Z");
  // Reparsing into the same record with empty text must undo what the first parse set, so parsing
  // replaces the record and never merges into it.
  ParseNetworkOptions(ServerDefaults(), u"", o, GetConverterContext());
  EXPECT_EQ(Dump(o), Dump(Expected()));
}

// One option text and the value of the field it should set.
struct OptionCase {
  const char16_t *Text;
  std::function<int64_t(const TZAVSVCNetworkOptions &)> Field;
  int64_t Want;
};

// Wraps a field expression in a lambda returning int64_t so booleans, enums and sizes all compare
// against one integer Want.
#define F(expr) [](const TZAVSVCNetworkOptions &o) -> int64_t { return (expr); }

TEST(NetOptions, EveryOptionParsesClampsAndFallsBack)
{
  // "No change" keeps what an earlier item or the defaults gave, while some fields reset on a bad
  // value even after a valid item. For example, "MaxSpeechTime=5" becomes 5 s, is clamped up to 10
  // s and is stored as 10000 ms. "MaxSpeechTime=0" gives the fixed 300000 ms, while the non-number
  // "1m" keeps the server-wide 120000. "OutputBufferFactor=0" is clamped to 1, but -1 gives the
  // fixed 3. "ClientSessionMaxTime=1d1s" is 86400 + 1 = 86401, and "100y" saturates at 2147483647.
  const OptionCase cases[] = {
      // MaxClients: 1..65533 taken, anything else no change.
      {u"MaxClients=100", F(o.MaxClients), 100},
      {u"maxclients = 1", F(o.MaxClients), 1},
      {u"MaxClients=0", F(o.MaxClients), 65533},
      {u"MaxClients=65534", F(o.MaxClients), 65533},
      {u"MaxClients=x", F(o.MaxClients), 65533},
      {u"MaxClients=7; MaxClients=x", F(o.MaxClients), 7},
      // MaxSpeechTime: seconds through the clamp, kept in ms; not a number: no change.
      {u"MaxSpeechTime=60", F(o.MaxSpeechTime), 60000},
      {u"MaxSpeechTime=5", F(o.MaxSpeechTime), 10000},
      {u"MaxSpeechTime=0", F(o.MaxSpeechTime), 300000},
      {u"MaxSpeechTime=5000", F(o.MaxSpeechTime), 1800000},
      {u"MaxSpeechTime=1m", F(o.MaxSpeechTime), 120000},
      {u"SpeechPause=20000", F(o.SpeechPause), 10000},
      {u"SpeechPause=-5", F(o.SpeechPause), 0},
      {u"SpeechPause=x", F(o.SpeechPause), 50},
      {u"QuarantineTime=-1", F(o.QuarantineTime), 0},
      {u"QuarantineTime=5000", F(o.QuarantineTime), 4000},
      {u"QuarantineTime=100", F(o.QuarantineTime), 100},
      {u"QuarantineTime=x", F(o.QuarantineTime), 7},
      {u"AccessInfoMode=A", F(o.AccessInfoMode), zsaim_Always},
      {u"AccessInfoMode=never", F(o.AccessInfoMode), zsaim_Never},
      {u"AccessInfoMode=2", F(o.AccessInfoMode), zsaim_Never},
      {u"AccessInfoMode=Always; AccessInfoMode=zz", F(o.AccessInfoMode), zsaim_Original},
      // ServerInfo, NetChangeInfo, Hidden, parrot switches: a boolean or no change.
      {u"ServerInfo=yes", F(o.ServerInfo), 1},
      {u"ServerInfo=maybe", F(o.ServerInfo), 0},
      {u"ServerInfo=1; ServerInfo=maybe", F(o.ServerInfo), 1},
      {u"NetChangeInfo=on", F(o.NetChangeInfo), 1},
      {u"Hidden=yes", F(o.Hidden), 1},
      {u"Hidden=y; Hidden=maybe", F(o.Hidden), 1},
      {u"ParrotEnable=1", F(o.Parrot.ParrotEnable), 1},
      {u"ParrotEnable=maybe", F(o.Parrot.ParrotEnable), 0},
      {u"ParrotStartStopEnable=T", F(o.Parrot.ParrotStartStopEnable), 1},
      {u"ParrotMuteEnable=TRUE", F(o.Parrot.ParrotMuteEnable), 1},
      // ParrotMaxRecordTime: seconds 10..300 in ms; not a number or below 1: 120 s.
      {u"ParrotMaxRecordTime=5", F(o.Parrot.ParrotMaxRecordTime), 10000},
      {u"ParrotMaxRecordTime=0", F(o.Parrot.ParrotMaxRecordTime), 120000},
      {u"ParrotMaxRecordTime=301", F(o.Parrot.ParrotMaxRecordTime), 300000},
      {u"ParrotMaxRecordTime=60", F(o.Parrot.ParrotMaxRecordTime), 60000},
      {u"ParrotMaxRecordTime=60; ParrotMaxRecordTime=x", F(o.Parrot.ParrotMaxRecordTime), 120000},
      {u"ParrotPause=50", F(o.Parrot.ParrotPause), 100},
      {u"ParrotPause=0", F(o.Parrot.ParrotPause), 2000},
      {u"ParrotPause=20000", F(o.Parrot.ParrotPause), 10000},
      {u"ParrotPause=500", F(o.Parrot.ParrotPause), 500},
      {u"ParrotRepeatCount=0", F(o.Parrot.ParrotRepeatCount), 1},
      {u"ParrotRepeatCount=99", F(o.Parrot.ParrotRepeatCount), 50},
      {u"ParrotRepeatCount=3", F(o.Parrot.ParrotRepeatCount), 3},
      {u"ParrotRepeatCount=3; ParrotRepeatCount=x", F(o.Parrot.ParrotRepeatCount), 1},
      {u"ParrotMessageDisable=yes", F(o.Parrot.ParrotMessageDisable), 1},
      {u"ParrotMessageDisable=yes; ParrotMessageDisable=maybe", F(o.Parrot.ParrotMessageDisable), 0},
      {u"ParrotPrefixMaxTime=-1", F(o.Parrot.ParrotPrefixMaxTime), 0},
      {u"ParrotPrefixMaxTime=31", F(o.Parrot.ParrotPrefixMaxTime), 30},
      {u"ParrotPrefixMaxTime=5", F(o.Parrot.ParrotPrefixMaxTime), 5},
      {u"ParrotPrefixMaxTime=5; ParrotPrefixMaxTime=x", F(o.Parrot.ParrotPrefixMaxTime), 10},
      {u"ParrotPrefixRepeatEach=t", F(o.Parrot.ParrotPrefixRepeatEach), 1},
      {u"ParrotPrefixRepeatEach=t; ParrotPrefixRepeatEach=?", F(o.Parrot.ParrotPrefixRepeatEach), 0},
      // ManagerMode: a valid mode sets the flag; anything else the server's mode.
      {u"ManagerMode=L", F(o.ManagerMode), smm_Light},
      {u"ManagerMode=L", F(o.ManagerModeSet), 1},
      {u"ManagerMode=3", F(o.ManagerMode), smm_ZAV},
      {u"ManagerMode=Q", F(o.ManagerMode), smm_Notify},
      {u"ManagerMode=Q", F(o.ManagerModeSet), 0},
      {u"ManagerMode=Z; ManagerMode=Q", F(o.ManagerMode), smm_Notify},
      {u"ManagerMode=Z; ManagerMode=Q", F(o.ManagerModeSet), 1},
      {u"OutputBufferLimit=100", F(o.OutputBufferLimit), 4096},
      {u"OutputBufferLimit=20000000", F(o.OutputBufferLimit), 16777216},
      {u"OutputBufferLimit=8192", F(o.OutputBufferLimit), 8192},
      {u"OutputBufferLimit=x", F(o.OutputBufferLimit), 65536},
      {u"OutputBufferFactor=0", F(o.OutputBufferFactor), 1},
      {u"OutputBufferFactor=-1", F(o.OutputBufferFactor), 3},
      {u"OutputBufferFactor=11", F(o.OutputBufferFactor), 10},
      {u"OutputBufferFactor=2; OutputBufferFactor=x", F(o.OutputBufferFactor), 5},
      {u"LogClientLevel=9", F(o.LogClientLevel), 7},
      {u"LogClientLevel=-2", F(o.LogClientLevel), 0},
      {u"LogClientLevel=1; LogClientLevel=x", F(o.LogClientLevel), 1},
      {u"ManagersMask=16", F(o.ManagersMask), 15},
      {u"ManagersMask=5", F(o.ManagersMask), 5},
      {u"ManagersMask=0", F(o.ManagersMask), 0},
      {u"ManagersMask=5; ManagersMask=-1", F(o.ManagersMask), 5},
      // Switches with a server-wide value: a boolean, anything else the server's.
      {u"ShortFrames=yes", F(o.ShortFrames), 1},
      {u"ShortFrames=yes; ShortFrames=maybe", F(o.ShortFrames), 0},
      {u"SpeechLimit=1", F(o.SpeechLimit), 1},
      {u"AlwaysAllowServerOwner=on", F(o.AlwaysAllowServerOwner), 1},
      {u"AlwaysAllowNetworkOwner=off", F(o.AlwaysAllowNetworkOwner), 0},
      {u"AlwaysAllowNetworkOwner=off; AlwaysAllowNetworkOwner=?", F(o.AlwaysAllowNetworkOwner), 1},
      {u"AlwaysAllowAdmin=n", F(o.AlwaysAllowAdmin), 0},
      {u"LogAdmin=yes", F(o.LogAdmin), 1},
      {u"LogAdmin=yes; LogAdmin=maybe", F(o.LogAdmin), 0},
      {u"TempMuteBlock=1", F(o.TempMuteBlock), 1},
      {u"LevelMuteBlock=no", F(o.LevelMuteBlock), 0},
      {u"LevelMuteBlock=no; LevelMuteBlock=x", F(o.LevelMuteBlock), 1},
      {u"ExactMuteBlock=F", F(o.ExactMuteBlock), 0},
      {u"UniqCallsign=0", F(o.UniqCallsign), 0},
      // ClientSessionMaxTime: a time interval; invalid: no change.
      {u"ClientSessionMaxTime=2h", F(o.ClientSessionMaxTime), 7200},
      {u"ClientSessionMaxTime=90", F(o.ClientSessionMaxTime), 90},
      {u"ClientSessionMaxTime=1d1s", F(o.ClientSessionMaxTime), 86401},
      {u"ClientSessionMaxTime=bad", F(o.ClientSessionMaxTime), 3600},
      {u"ClientSessionMaxTime=100y", F(o.ClientSessionMaxTime), 2147483647},
      // Owner list: replaced by each OwnerEMail item; empty parts dropped.
      {u"OwnerEMail= a , ,b", F(o.OwnerEMail.size()), 2},
      {u"OwnerEMail=a; OwnerEMail=", F(o.OwnerEMail.size()), 0},
      // Items without '=' change nothing.
      {u"MaxClients=9; MaxClients", F(o.MaxClients), 9},
      {u"ParrotRepeatCount=3; ParrotRepeatCount", F(o.Parrot.ParrotRepeatCount), 3},
  };
  // Each case is parsed alone from fresh defaults, so no case affects another; the streamed text
  // names the case that failed.
  for (const OptionCase &c : cases) {
    const TZAVSVCNetworkOptions o = Parse(c.Text);
    EXPECT_EQ(c.Field(o), c.Want) << Utf16ToUtf8(c.Text);
  }
}

#undef F

TEST(NetOptions, TextValuedOptions)
{
  // Addresses and the file name are trimmed at both ends but keep inner blanks, as in "pre
  // fix.gsm", and the empty middle address is dropped.
  TZAVSVCNetworkOptions o = Parse(u"OwnerEMail= a@b.cc , ,d@e.ff ; ParrotPrefixFileName = pre fix.gsm ");
  ASSERT_EQ(o.OwnerEMail.size(), 2u);
  EXPECT_EQ(o.OwnerEMail[0], u"a@b.cc");
  EXPECT_EQ(o.OwnerEMail[1], u"d@e.ff");
  EXPECT_EQ(o.Parrot.ParrotPrefixFileName, u"pre fix.gsm");
  // The list is written comma-joined without blanks, and the file name is written as stored.
  EXPECT_EQ(Format(o), "OwnerEMail=a@b.cc,d@e.ff; ParrotPrefixFileName=pre fix.gsm");

  // A second OwnerEMail item replaces the list rather than adding to it, leaving only "c".
  o = Parse(u"OwnerEMail=a; OwnerEMail=c");
  ASSERT_EQ(o.OwnerEMail.size(), 1u);
  EXPECT_EQ(o.OwnerEMail[0], u"c");
}

TEST(NetOptions, CharsetName)
{
  // A valid name sets both the wide CharsetName and its narrow CharsetNameA.
  TZAVSVCNetworkOptions o = Parse(u"CharsetName=ISO-8859-1");
  EXPECT_EQ(o.CharsetName, u"ISO-8859-1");
  EXPECT_EQ(o.CharsetNameA, "ISO-8859-1");
  EXPECT_EQ(Format(o), "CharsetName=ISO-8859-1");

  // An empty value takes the charset back to the server-wide "BIN" in both forms, undoing the
  // earlier item.
  o = Parse(u"CharsetName=ISO-8859-1; CharsetName=");
  EXPECT_EQ(o.CharsetName, u"BIN");
  EXPECT_EQ(o.CharsetNameA, "BIN");

  try {
    // The earlier valid MaxClients item does not stop the exception; the whole parse fails, and
    // FAIL() is reached only if nothing was thrown.
    Parse(u"MaxClients=5; CharsetName=NO-SUCH-SET-42");
    FAIL() << "no exception";
  } catch (const EAnsiUnicodeConverterInvalidCharsetName &e) {
    // The converter's message is prefixed with the option name so the user can see which option
    // was rejected.
    EXPECT_EQ(Utf16ToUtf8(e.Message()),
              "Network option \"CharsetName\": Invalid or unknown charset name: NO-SUCH-SET-42");
  }
}

TEST(NetOptions, WritesBackTheExampleOfTheFormat)
{
  // Option names match without regard to case, while the written names use their canonical
  // spelling.
  const TZAVSVCNetworkOptions o = Parse(u"maxclients=100; hidden=yes; ParrotEnable=1; ParrotMaxRecordTime=5");
  EXPECT_EQ(o.MaxClients, 100);
  EXPECT_TRUE(o.Hidden);
  EXPECT_TRUE(o.Parrot.ParrotEnable);
  EXPECT_EQ(o.Parrot.ParrotMaxRecordTime, 10000);
  // Switches are written as "Yes", and the record time, stored as 10000 ms after clamping 5 s up
  // to 10 s, is written back in seconds as 10.
  EXPECT_EQ(Format(o), "MaxClients=100; Hidden=Yes; ParrotEnable=Yes; ParrotMaxRecordTime=10");
}

TEST(NetOptions, WritesEveryOptionInItsOrderAndReadsItBack)
{
  // The items are given in roughly the reverse of the written order, so the expected output shows
  // that the formatter's own fixed order decides placement and the input order does not.
  const std::u16string text =
      u"ParrotPrefixRepeatEach=1; ParrotPrefixMaxTime=5; ParrotPrefixFileName=p.gsm; "
      u"ParrotMessageDisable=1; ParrotRepeatCount=3; ParrotPause=500; ParrotMaxRecordTime=60; "
      u"ParrotStartStopEnable=1; ParrotEnable=1; NetChangeInfo=1; ServerInfo=1; "
      u"CharsetName=UTF-8; UniqCallsign=0; ExactMuteBlock=0; LevelMuteBlock=0; TempMuteBlock=1; "
      u"LogAdmin=1; Hidden=1; ClientSessionMaxTime=90; AlwaysAllowAdmin=0; "
      u"AlwaysAllowNetworkOwner=0; AlwaysAllowServerOwner=1; SpeechLimit=1; AccessInfoMode=NEVER; "
      u"LogClientLevel=6; OutputBufferFactor=2; OutputBufferLimit=8192; ShortFrames=1; "
      u"QuarantineTime=9; SpeechPause=30; MaxSpeechTime=60; MaxClients=10; "
      u"OwnerEMail=a@b.cc,d@e.ff; ManagersMask=3; ManagerMode=ZAV";
  const TZAVSVCNetworkOptions o = Parse(text);
  const std::string written = Format(o);
  // AccessInfoMode is written in capitals ("NEVER") whatever case it was given in, and every value
  // here differs from the server-wide or fixed default, so all items appear except
  // ParrotMuteEnable, which is absent from the input.
  EXPECT_EQ(written,
            "ManagerMode=ZAV; ManagersMask=3; OwnerEMail=a@b.cc,d@e.ff; MaxClients=10; "
            "MaxSpeechTime=60; SpeechPause=30; QuarantineTime=9; ShortFrames=Yes; "
            "OutputBufferLimit=8192; OutputBufferFactor=2; LogClientLevel=6; AccessInfoMode=NEVER; "
            "SpeechLimit=Yes; AlwaysAllowServerOwner=Yes; AlwaysAllowNetworkOwner=No; "
            "AlwaysAllowAdmin=No; ClientSessionMaxTime=90; Hidden=Yes; LogAdmin=Yes; "
            "TempMuteBlock=Yes; LevelMuteBlock=No; ExactMuteBlock=No; UniqCallsign=No; "
            "CharsetName=UTF-8; ServerInfo=Yes; NetChangeInfo=Yes; ParrotEnable=Yes; "
            "ParrotStartStopEnable=Yes; ParrotMaxRecordTime=60; ParrotPause=500; ParrotRepeatCount=3; "
            "ParrotMessageDisable=Yes; ParrotPrefixFileName=p.gsm; ParrotPrefixMaxTime=5; "
            "ParrotPrefixRepeatEach=Yes");
  // What was written reads back to the same options.
  EXPECT_EQ(Dump(Parse(Utf8ToUtf16(written))), Dump(o));
}

TEST(NetOptions, WritesOnlyWhatDiffersFromTheServerDefaults)
{
  struct Case {
    const char16_t *Text;
    const char *Written;
  };
  // Fields without a server-wide value are compared with their fixed defaults, so ManagersMask=15
  // and MaxClients=65533 are omitted just like the server-equal ones; "ClientSessionMaxTime=1h" is
  // 3600 s, equal to the server's value. The mode needs both the set flag and a value unlike the
  // server's smm_Notify: "ManagerMode=Q" is invalid and leaves the flag clear. MaxSpeechTime=1799
  // lies inside the upper clamp of 1800 s and is kept.
  const Case cases[] = {
      // Values equal to the server's are not written, even when given.
      {u"ShortFrames=No; MaxSpeechTime=120; SpeechPause=50; LogClientLevel=4; CharsetName=BIN", ""},
      {u"OutputBufferLimit=65536; OutputBufferFactor=5; ClientSessionMaxTime=1h", ""},
      {u"LogAdmin=No; TempMuteBlock=No; LevelMuteBlock=Yes; ServerInfo=No; NetChangeInfo=No", ""},
      {u"ManagersMask=15; MaxClients=65533; AccessInfoMode=ORIGINAL; Hidden=No", ""},
      {u"ParrotMaxRecordTime=120; ParrotPause=2000; ParrotRepeatCount=1; ParrotPrefixMaxTime=10", ""},
      // The mode is written only when the text set it and it differs.
      {u"ManagerMode=N", ""},
      {u"ManagerMode=Q", ""},
      {u"ManagerMode=s", "ManagerMode=STANDALONE"},
      {u"ManagerMode=2", "ManagerMode=LIGHT"},
      // The parrot's mute switch is never written.
      {u"ParrotMuteEnable=Yes", ""},
      {u"AccessInfoMode=a", "AccessInfoMode=ALWAYS"},
      {u"MaxSpeechTime=1799", "MaxSpeechTime=1799"},
      {u"ShortFrames=1", "ShortFrames=Yes"},
  };
  // Each text is parsed and formatted against the same fresh server defaults.
  for (const Case &c : cases) EXPECT_EQ(Format(Parse(c.Text)), c.Written) << Utf16ToUtf8(c.Text);
}

TEST(NetOptions, ServerDefaultsComeFromTheConfiguration)
{
  TZAVServiceConfig config;
  config.ServerCharsetName = u"ISO-8859-1";
  config.ManagerMode = smm_Light;
  config.OutputBufferLimit = 8192;
  config.OutputBufferFactor = 7;
  config.LogClientLevel = 6;
  config.ClientSessionMaxTime = 99;
  // The configuration gives this in seconds; GetConfigNetOptions stores it as 45000 ms, while the
  // other values are carried over unchanged.
  config.MaxSpeechTime = 45;  // seconds
  config.SpeechPause = 11;
  config.QuarantineTime = 12;
  config.ShortFrames = false;
  config.SpeechLimit = false;
  config.LogAdmin = false;
  config.TempMuteBlock = false;
  config.LevelMuteBlock = true;
  config.ExactMuteBlock = true;
  config.UniqCallsign = true;
  config.AlwaysAllowServerOwner = false;
  config.AlwaysAllowNetworkOwner = true;
  config.AlwaysAllowAdmin = true;
  config.ServerInfo = false;
  config.NetChangeInfo = false;
  TZAVServiceNetOptions d;
  GetConfigNetOptions(d, config);
  EXPECT_EQ(d.CharsetName, u"ISO-8859-1");
  EXPECT_EQ(d.ManagerMode, smm_Light);
  EXPECT_EQ(d.OutputBufferLimit, 8192);
  EXPECT_EQ(d.OutputBufferFactor, 7);
  EXPECT_EQ(d.LogClientLevel, 6);
  EXPECT_EQ(d.ClientSessionMaxTime, 99);
  EXPECT_EQ(d.MaxSpeechTime, 45000);
  EXPECT_EQ(d.SpeechPause, 11);
  EXPECT_EQ(d.QuarantineTime, 12);
  EXPECT_FALSE(d.ShortFrames || d.SpeechLimit || d.LogAdmin || d.TempMuteBlock || d.AlwaysAllowServerOwner ||
               d.ServerInfo || d.NetChangeInfo);
  EXPECT_TRUE(d.LevelMuteBlock && d.ExactMuteBlock && d.UniqCallsign && d.AlwaysAllowNetworkOwner &&
              d.AlwaysAllowAdmin);

  // A network without options takes exactly these values.
  TZAVSVCNetworkOptions o;
  // With empty text the record takes the configured values, and ManagerModeSet stays false because
  // no item named the mode.
  ParseNetworkOptions(d, u"", o, GetConverterContext());
  EXPECT_EQ(o.CharsetName, u"ISO-8859-1");
  EXPECT_EQ(o.MaxSpeechTime, 45000);
  EXPECT_EQ(o.ManagerMode, smm_Light);
  EXPECT_FALSE(o.ManagerModeSet);
  std::u16string text;
  // Nothing is written because every field equals the defaults the record was parsed from.
  FormatNetworkOptions(text, d, o);
  EXPECT_EQ(text, u"");
}

TEST(NetOptions, CopyKeepsEveryField)
{
  // The source holds ParrotMuteEnable, which is never formatted, and a two-address list, so the
  // copy is checked through Dump rather than through Format.
  const TZAVSVCNetworkOptions src =
      Parse(u"OwnerEMail=a,b; MaxClients=3; ParrotEnable=1; ParrotMuteEnable=1; CharsetName=UTF-8; Hidden=1");
  TZAVSVCNetworkOptions dst;
  CopyNetworkOptions(dst, src);
  EXPECT_EQ(Dump(dst), Dump(src));
  TZAVSVCParrotOptions parrot;
  // The parrot options can also be copied on their own, without the rest of the network record.
  CopyParrotOptions(parrot, src.Parrot);
  EXPECT_TRUE(parrot.ParrotEnable && parrot.ParrotMuteEnable);
}

} // namespace
