// The command line of ZAVServerConsole (see the header).
#include "qen_zav_svc_cmdline.h"

#include "qen_exception.h"
#include "qen_syscharset.h"
#include "qen_tgetopt.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_utils.h"

// Words are compared after only A-Z are lowered, so every word here must be stored in lower case.
// Several spellings share one code, such as daemon, deamon and demon for 1. Codes 60 to 62, 91 and
// 92 have no word.
const TZAVCommandLineCommandDetectRec ZAVCommandLineCommands[] = {
    {u"daemon", 1},
    {u"deamon", 1},
    {u"demon", 1},
    {u"pidfilename", 2},
    {u"stop", 3},
    {u"deletepidfile", 4},
    {u"reopenlog", 5},
    {u"reopenlogfile", 5},
    {u"pid", 6},
    {u"servercharset", 7},
    {u"servercharsetname", 7},
    {u"rightsfilename", 8},
    {u"mutesfilename", 9},
    {u"blocksfilename", 10},
    {u"modesfilename", 11},
    {u"noticesfilename", 12},
    {u"adminsfilename", 13},
    {u"setmanpassidx", 14},
    {u"managers", 15},
    {u"managerauthenable", 16},
    {u"managerauthdisable", 17},
    {u"dsetloglevelmanidx", 18},
    {u"dsetmanpassidx", 19},
    {u"setmanemailidx", 20},
    {u"dsetmanemailidx", 21},
    {u"setmanpassaddr", 22},
    {u"dsetmanpassaddr", 23},
    {u"setmanpassaddremail", 24},
    {u"dsetmanpassaddremail", 25},
    {u"drereadadmins", 26},
    {u"drereadmutes", 28},
    {u"drereadblocks", 30},
    {u"drereadrights", 32},
    {u"drereadmodes", 34},
    {u"drereadnotices", 36},
    {u"drereadintflags", 38},
    {u"frereadadmins", 27},
    {u"frereadmutes", 29},
    {u"frereadblocks", 31},
    {u"frereadrights", 33},
    {u"frereadmodes", 35},
    {u"frereadnotices", 37},
    {u"frereadintflags", 39},
    {u"syncintflags", 40},
    {u"drereadall", 41},
    {u"memoryreport", 42},
    {u"memreport", 42},
    {u"memrep", 42},
    {u"dservmanmode", 43},
    {u"dnetmanmode", 44},
    {u"flushdata", 45},
    {u"threads", 46},
    {u"listnet", 47},
    {u"netlist", 47},
    {u"disconnectmanidx", 48},
    {u"disconnectmanaddr", 49},
    {u"setloglevel", 50},
    {u"loglevelset", 50},
    {u"setnetloglevel", 51},
    {u"netloglevelset", 51},
    {u"setloglevelnet", 51},
    {u"disconnectcli", 52},
    {u"clidisconnect", 52},
    {u"disconnectclient", 52},
    {u"clientdisconnect", 52},
    {u"disconnectnet", 53},
    {u"netdisconnect", 53},
    {u"disconnectnetwork", 53},
    {u"networkdisconnect", 53},
    {u"setintflags", 54},
    {u"intflagsset", 54},
    {u"clearintflags", 55},
    {u"intflagsclear", 55},
    {u"getintflags", 56},
    {u"intflagsget", 56},
    {u"listintflags", 57},
    {u"intflagslist", 57},
    {u"sendhugesound", 58},
    {u"disconnectall", 59},
    {u"alldisconnect", 59},
    {u"connenable", 63},
    {u"connectenable", 63},
    {u"enableconn", 63},
    {u"enableconnect", 63},
    {u"conndisable", 64},
    {u"connectdisable", 64},
    {u"disableconn", 64},
    {u"disableconnect", 64},
    {u"connstatus", 65},
    {u"connectstatus", 65},
    {u"statusconn", 65},
    {u"statusconnect", 65},
    {u"talkenable", 66},
    {u"enabletalk", 66},
    {u"talkdisable", 67},
    {u"disabletalk", 67},
    {u"talkstatus", 68},
    {u"statustalk", 68},
    {u"clientmove", 69},
    {u"moveclient", 69},
    {u"move", 69},
    {u"movetemp", 70},
    {u"tempmove", 70},
    {u"moveclienttemp", 70},
    {u"clientmovetemp", 70},
    {u"tempmoveclient", 70},
    {u"tempclientmove", 70},
    {u"rightadd", 71},
    {u"addright", 71},
    {u"rightdel", 72},
    {u"rightdelete", 72},
    {u"delright", 72},
    {u"deleteright", 72},
    {u"rightmark", 73},
    {u"markright", 73},
    {u"rightunmark", 74},
    {u"unmarkright", 74},
    {u"adminadd", 75},
    {u"addadmin", 75},
    {u"admindel", 76},
    {u"admindelete", 76},
    {u"deladmin", 76},
    {u"deleteadmin", 76},
    {u"mute", 77},
    {u"mutetemp", 78},
    {u"tempmute", 78},
    {u"unmute", 79},
    {u"block", 80},
    {u"blocktemp", 81},
    {u"tempblock", 81},
    {u"unblock", 82},
    {u"noticeset", 83},
    {u"setnotice", 83},
    {u"noticeclear", 84},
    {u"clearnotice", 84},
    {u"noticeclr", 84},
    {u"clrnotice", 84},
    {u"list", 85},
    {u"listall", 85},
    {u"alllist", 85},
    {u"dreopenlog", 86},
    {u"dreopenlogfile", 86},
    {u"dstop", 87},
    {u"uptime", 88},
    {u"logtext", 89},
    {u"dpid", 90},
    {u"cmdport", 93},
    {u"commandport", 93},
    {u"portcommand", 93},
    {u"portcmd", 93},
    {u"getparameter", 94},
    {u"getparam", 94},
    {u"parameterget", 94},
    {u"paramget", 94},
    {u"setparameter", 95},
    {u"parameterset", 95},
    {u"paramset", 95},
    {u"delparameter", 96},
    {u"delparam", 96},
    {u"deleteparameter", 96},
    {u"deleteparam", 96},
    {u"parameterdel", 96},
    {u"paramdel", 96},
    {u"parameterdelete", 96},
    {u"paramdelete", 96},
    {u"parameterclear", 97},
    {u"parameterclr", 97},
    {u"paramclear", 97},
    {u"paramclr", 97},
    {u"clearparameter", 97},
    {u"clrparameter", 97},
    {u"clearparam", 97},
    {u"clrparam", 97},
    {u"run", 98},
    {u"nostdout", 98},
    {u"debug", 99},
    {u"help", 100},
    {u"version", 101},
    {u"revision", 101},
    {u"ver", 101},
    {u"rev", 101},
    {u"serverid", 102},
    {u"clientid", 102},
    {u"logfilename", 103},
};
// Derived from the array's size, so adding a row needs no other change.
const int32_t ZAVCommandLineCommandCount =
    static_cast<int32_t>(sizeof(ZAVCommandLineCommands) / sizeof(ZAVCommandLineCommands[0]));

// Flags decode with the zclr_ constants. For example, 14 → 0x109 = ManagerIndex1 (0x1) | Config3
// (0x8) | Param2 (0x100): parameter 1 is an index 0..3, parameter 2 is required, and a
// configuration file may stand third. 95 → 0x180190 = DontReadConfig | CreateConfig | Param2 |
// Param1 | Config4. Codes 40, 93, 100 and 101 have no row, so their flags are 0. Each row sets at
// most one Config bit.
const TZAVCommandLineRuleRec ZAVCommandLineRules[] = {
    {1, 0x2},
    {2, 0x2},
    {3, 0x2},
    {4, 0x2},
    {5, 0x2},
    {6, 0x2},
    {7, 0x2},
    {8, 0x2},
    {9, 0x2},
    {10, 0x2},
    {11, 0x2},
    {12, 0x2},
    {13, 0x2},
    {14, 0x109},
    {15, 0x42},
    {16, 0x45},
    {17, 0x45},
    {18, 0x2000049},
    {19, 0x149},
    {20, 0x109},
    {21, 0x149},
    {22, 0x188},
    {23, 0x1C8},
    {24, 0x390},
    {25, 0x3D0},
    {26, 0x42},
    {28, 0x42},
    {30, 0x42},
    {32, 0x42},
    {34, 0x42},
    {36, 0x42},
    {38, 0x42},
    {27, 0x444},
    {29, 0x444},
    {31, 0x444},
    {33, 0x444},
    {35, 0x444},
    {37, 0x444},
    {39, 0x444},
    {41, 0x42},
    {42, 0x42},
    {43, 0x844},
    {44, 0x948},
    {45, 0x42},
    {46, 0x42},
    {47, 0x8044},
    {48, 0x45},
    {49, 0xC4},
    {50, 0x64},
    {51, 0x10068},
    {52, 0x8148},
    {53, 0x8044},
    {54, 0x102D0},
    {55, 0x102D0},
    {56, 0x100C8},
    {57, 0x42},
    {58, 0x1010048},
    {59, 0x42},
    {63, 0x8044},
    {64, 0x8044},
    {65, 0x8044},
    {66, 0x8044},
    {67, 0x8044},
    {68, 0x8044},
    {69, 0x300D0},
    {70, 0x63140},
    {71, 0x8148},
    {72, 0x8148},
    {73, 0x8148},
    {74, 0x8148},
    {75, 0x8148},
    {76, 0x8148},
    {77, 0x8148},
    {78, 0x11250},
    {79, 0x8148},
    {80, 0x8148},
    {81, 0x11250},
    {82, 0x8148},
    {83, 0x10048},
    {84, 0x8044},
    {85, 0x42},
    {86, 0x42},
    {87, 0x42},
    {88, 0x42},
    {89, 0x44},
    {90, 0x42},
    {94, 0x100188},
    {95, 0x180190},
    {96, 0x100188},
    {97, 0x100188},
    {98, 0x2},
    {99, 0x2},
    {102, 0x80},
    {103, 0x2},
};
const int32_t ZAVCommandLineRuleCount =
    static_cast<int32_t>(sizeof(ZAVCommandLineRules) / sizeof(ZAVCommandLineRules[0]));

namespace {

// The short options; a letter followed by ':' takes an argument.
constexpr char kShortOptions[] = "8:r:t:n:c:hlyidepmfu12";

// Built once on first use. Several long names map to one letter, such as config and cfg to 'c'.
// The third field is 1 exactly for the letters that kShortOptions marks with ':'.
const TLongopts &LongOptions()
{
  static const TLongopts opts = {
      {"heap", '8', 1},       {"email", 'e', 0},    {"deli", 'r', 1},       {"delimiter", 'r', 1},
      {"time", 't', 1},       {"net", 'n', 1},      {"network", 'n', 1},    {"cfg", 'c', 1},
      {"config", 'c', 1},     {"help", 'h', 0},     {"flat", 'l', 0},       {"empty", 'y', 0},
      {"ip", 'i', 0},         {"proto", 'p', 0},    {"manid", 'm', 0},      {"managerid", 'm', 0},
      {"id", 'd', 0},         {"serverid", 'd', 0}, {"full", 'f', 0},       {"utf8", 'u', 0},
      {"utf", 'u', 0},        {"nopidfile", '1', 0}, {"dont-verify-db", '2', 0},
  };
  return opts;
}

std::u16string ArgText(const std::string &bytes) { return Utf8ToUtf16(bytes); }

// Only a single character '0'..'3' is accepted; "03", "4" and "" fail, and Index is left
// unchanged.
bool ParseManagerIndexText(std::u16string_view text, uint8_t &index)
{
  if (text.size() != 1 || text[0] < u'0' || text[0] > u'3')
    return false;
  index = static_cast<uint8_t>(text[0] - u'0');
  return true;
}

// Position 5, and any value outside 1..4, yields Param5; the callers pass ConfigPositionOfFlags
// results (1..5).
const std::u16string &ParamByPosition(const TZAVSVCCommandLineOptions &o, int32_t k)
{
  switch (k) {
    case 1: return o.Param1;
    case 2: return o.Param2;
    case 3: return o.Param3;
    case 4: return o.Param4;
    default: return o.Param5;
  }
}

// The whole parse; a false result carries its reason in Reason (empty when
// the failure has none).
bool ParseInner(const std::vector<std::string> &args, int32_t &count, TZAVSVCCommandLineOptions &o,
                uint8_t &code, uint32_t &flags, std::u16string &reason)
{
  TGetopt opt(args, kShortOptions, LongOptions());
  bool help = false;
  // -h stops the loop, so options after it are not parsed and the command becomes "help" whatever
  // the positionals are.
  while (!help && opt.GetNextOption()) {
    const std::string &arg = opt.OptArg;
    switch (opt.OptChar) {
      case '8':
        o.Heap = ArgText(arg);
        break;
      case 'r':
        o.ListDelimiter = ParseEscapedChar(ArgText(arg), u';');
        // Set even when the parsed character is ';', so the program body can tell an explicit -r
        // apart.
        o.DelimiterGiven = true;
        break;
      case 't':
        // Recorded before the check so that a later Time1 command can refuse a time given both by
        // -t and positionally.
        o.TimeGiven = true;
        if (!ParseCommandLineTime(ArgText(arg), o.TimeSeconds)) {
          reason = ZAVClrInvalidTimeInterval;
          return false;
        }
        break;
      case 'n':
        o.NetworkGiven = true;
        o.NetworkName = ArgText(arg);
        if (o.NetworkName.empty()) {
          reason = ZAVClrEmptyNetworkName;
          return false;
        }
        break;
      case 'c':
        o.ConfigGiven = true;
        o.ConfigFile = ArgText(arg);
        break;
      case 'h':
        help = true;
        break;
      case 'l': o.FlatList = true; break;
      case 'y': o.ShowEmpty = true; break;
      case 'i': o.ShowIp = true; break;
      case 'd': o.ShowServerId = true; break;
      case 'e': o.ShowEMail = true; break;
      case 'p': o.ShowProto = true; break;
      case 'm': o.ShowManagerId = true; break;
      case 'f':
        // -f does not include -l or -y.
        o.ShowIp = o.ShowEMail = o.ShowServerId = o.ShowProto = o.ShowManagerId = true;
        break;
      case 'u':
        // A second -u is refused rather than ignored.
        if (o.Utf8Output != 0) {
          reason = ZAVClrMultipleCharsets;
          return false;
        }
        o.Utf8Output = 1;
        break;
      case '1': o.NoPidFile = true; break;
      case '2': o.DontVerifyDb = true; break;
      // An unknown option, or one missing its argument, fails with an empty reason.
      default:
        return false;
    }
  }
  if (help) {
    count = 1;
    o.Command = u"help";
  } else {
    // Count includes the command word, so Param1 is the second non-option. For example,
    // "setmanpassidx 1 pw a.ini" gives count 4.
    count = static_cast<int32_t>(opt.NonOptions.size());
    o.Command = opt.GetNonOption(0);
    o.Param1 = opt.GetNonOption(1);
    o.Param2 = opt.GetNonOption(2);
    o.Param3 = opt.GetNonOption(3);
    o.Param4 = opt.GetNonOption(4);
    o.Param5 = opt.GetNonOption(5);
  }
  // No command word at all is a successful parse with code 0 and no flags.
  if (count == 0) {
    code = 0;
    flags = 0;
    return true;
  }
  code = FindCommandLineCommand(o.Command);
  // The words of codes 40 and 93 have no operation: they are refused like
  // unknown words rather than starting a server on an unread configuration.
  if (code == 0 || code == zclc_SyncIntFlags || code == zclc_CommandPort)
    return false;
  flags = GetCommandLineFlags(code);

  // A network-name parameter is required just as a plain one is. For example, 52 (0x8148) needs
  // both Param1 (NetParam1) and Param2.
  if ((flags & (zclr_Param1 | zclr_NetParam1)) && o.Param1.empty()) return false;
  if ((flags & (zclr_Param2 | zclr_NetParam2)) && o.Param2.empty()) return false;
  if ((flags & (zclr_Param3 | zclr_NetParam3)) && o.Param3.empty()) return false;
  if ((flags & (zclr_Param4 | zclr_NetParam4)) && o.Param4.empty()) return false;

  // The configuration file counts as an optional positional at position k. With 14 (k = 3),
  // "setmanpassidx 1 pw" has count 3, so the default file is kept; "setmanpassidx 1 pw a.ini" has
  // count 4, so ConfigFile becomes Param3. Count 2 is refused. Commands with k = 0 keep the -c
  // value or the default.
  const int32_t k = ConfigPositionOfFlags(flags);
  if (k > 0) {
    if (count < k)
      return false;
    if (count > k) {
      const std::u16string &cfg = ParamByPosition(o, k);
      if (cfg.empty())
        return false;
      // A file given positionally together with -c is refused instead of one silently winning.
      if (o.ConfigGiven) {
        reason = ZAVClrAmbiguousConfig;
        return false;
      }
      o.ConfigFile = cfg;
    } else {
      o.ConfigDefaulted = true;
    }
  }
  // These commands take their network from a positional, so -n as well is ambiguous.
  if ((flags & zclr_NetParams) && o.NetworkGiven) {
    reason = ZAVClrAmbiguousNetwork;
    return false;
  }
  if (flags & zclr_ManagerIndex1) {
    if (!ParseManagerIndexText(o.Param1, o.ManagerIndex)) {
      reason = ZAVClrInvalidManagerIndex;
      return false;
    }
  }
  // LogLevel1 and LogLevel2 both write LogLevel; the reason ends with the rejected text.
  if (flags & zclr_LogLevel1) {
    if (!ParseLogLevel(o.Param1, o.LogLevel)) {
      reason = std::u16string(ZAVClrInvalidLogLevel) + o.Param1;
      return false;
    }
  }
  if (flags & zclr_LogLevel2) {
    if (!ParseLogLevel(o.Param2, o.LogLevel)) {
      reason = std::u16string(ZAVClrInvalidLogLevel) + o.Param2;
      return false;
    }
  }
  if (flags & zclr_ManagerMode1) {
    TZAVSystemManagerMode mode;
    if (!ParseManagerMode(o.Param1, mode)) {
      reason = ZAVClrInvalidManagerMode;
      return false;
    }
    o.ManagerMode = static_cast<uint8_t>(mode);
  }
  // The interval comes from Param1 (e.g. 78 mutetemp, 0x11250); an interval also given with -t is
  // refused.
  if (flags & zclr_Time1) {
    if (o.TimeGiven) {
      reason = ZAVClrAmbiguousTime;
      return false;
    }
    if (!ParseCommandLineTime(o.Param1, o.TimeSeconds)) {
      reason = ZAVClrInvalidTimeInterval;
      return false;
    }
  }
  if (flags & zclr_ClientId1) {
    // Accepted as a source ID only when the text is ASCII and valid after narrowing to bytes;
    // otherwise it must pass as an e-mail address.
    const bool asId = IsASCIIString(o.Param1) && ZAVSourceIdIsValid(UnicodeToLowBytes(o.Param1));
    if (!asId && !IsValidEmailStr(o.Param1)) {
      reason = std::u16string(ZAVClrWrongClientId) + o.Param1;
      return false;
    }
  }
  return true;
}

}  // namespace

uint8_t FindCommandLineCommand(std::u16string_view word)
{
  // Lowers a copy so the caller's view is unchanged; only ASCII letters are folded, so other
  // characters must match exactly.
  std::u16string lower(word);
  for (char16_t &c : lower)
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c + 32);
  // Linear search from the first row: a word listed twice would resolve to its first code.
  for (int32_t i = 0; i < ZAVCommandLineCommandCount; ++i)
    if (ZAVCommandLineCommands[i].Word == lower)
      return ZAVCommandLineCommands[i].Code;
  return 0;
}

uint32_t GetCommandLineFlags(uint8_t code)
{
  // First matching row wins; a code without a row, such as 100 help, yields 0, which means no
  // parameters and no configuration position.
  for (int32_t i = 0; i < ZAVCommandLineRuleCount; ++i)
    if (ZAVCommandLineRules[i].Code == code)
      return ZAVCommandLineRules[i].Flags;
  return 0;
}

int32_t ConfigPositionOfFlags(uint32_t flags)
{
  // Lower positions are tested first, so if several Config bits were set the lowest would win.
  if (flags & zclr_Config1) return 1;
  if (flags & zclr_Config2) return 2;
  if (flags & zclr_Config3) return 3;
  if (flags & zclr_Config4) return 4;
  if (flags & zclr_Config5) return 5;
  return 0;
}

bool ParseCommandLineTime(std::u16string_view text, uint64_t &seconds)
{
  TDurationParts parts;
  if (!ParseDuration(text, parts))
    return false;
  const int64_t s = DurationToSeconds(parts);
  // Negative results and anything above 0x7FFFFFFF (2147483647) seconds are refused; Seconds is
  // written only on success.
  if (s < 0 || static_cast<uint64_t>(s) > ZAVCommandLineMaxTimeSeconds)
    return false;
  seconds = static_cast<uint64_t>(s);
  return true;
}

bool ParseCommandLine(const std::vector<std::string> &args, int32_t &positionalCount,
                      TZAVSVCCommandLineOptions &options, uint8_t &code, uint32_t &ruleFlags)
{
  // Everything is reset first, so a repeated call carries nothing over from a previous parse.
  options = TZAVSVCCommandLineOptions();
  code = 0;
  ruleFlags = 0;
  positionalCount = 0;
  std::u16string reason;
  bool ok = false;
  try {
    ok = ParseInner(args, positionalCount, options, code, ruleFlags, reason);
  } catch (...) {
    ok = false;
    reason.clear();
  }
  // ErrorText is cleared on success, so callers may test it without checking the result first.
  options.ErrorText = ok ? std::u16string() : reason;
  return ok;
}

bool IsChannelCommandCode(uint8_t code)
{
  // None of these overlap IsOfflineEditCode: 20, 22 and 24 are offline edits, while their "d"
  // variants 21, 23 and 25 go to the daemon. 40 is excluded.
  return (code >= 15 && code <= 19) || code == 21 || code == 23 || (code >= 25 && code <= 39) ||
         (code >= 41 && code <= 59) || (code >= 63 && code <= 90);
}

bool IsOfflineEditCode(uint8_t code)
{
  return code == 14 || code == 20 || code == 22 || code == 24 || (code >= 94 && code <= 97);
}

// Codes 1 and 98 to 102 fall into none of the three classes and are handled separately by the
// program body.
bool IsLocalCommandCode(uint8_t code) { return (code >= 2 && code <= 13) || code == 103; }
