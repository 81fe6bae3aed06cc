/*
 * Carries out the front end's commands that address a running server over its command channel, and
 * the commands that edit the configuration file offline. ZAVRunChannelCommand maps a numeric
 * command code to one ChannelRequest call, takes its error prefix from ZAVChannelCommandWhat for
 * the same code, then prints either the error or the answer lines in a form chosen per code.
 * ZAVRunOfflineEdit maps other codes to INI get, set and delete calls on the configuration file
 * and prints ErrorText when a call fails. Both return 1 without printing for a code they do not
 * handle.
 */
#include "qen_zav_svc_chancmd.h"

#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_zav_command_table.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_communicator.h"
#include "qen_zav_svc_offline.h"
#include "qen_zav_svc_printers.h"
#include "qen_zav_svc_requests.h"
#include "qen_zav_svc_setup_t.h"

namespace {

// How the lines of a list answer are printed.
enum TPrinted : uint8_t {
  // No answer lines are printed.
  zpr_None,
  zpr_LinesSystem,  // PrintAnswerLines in the configuration's character set
  zpr_LinesOutput,  // PrintAnswerLines in the output character set (-u)
  // Lines printed by PrintThreadsAnswer.
  zpr_Threads,
  // Lines printed by PrintClientListAnswer, using the list delimiter and the command-line options.
  zpr_ClientList,
};

std::u16string Trim(std::u16string_view s)
{
  // Every character up to and including space counts as blank, control characters too: u"\t ab \n"
  // gives u"ab".
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return std::u16string(s.substr(b, e - b));
}

std::u16string Quoted(const std::u16string &s) { return u"\"" + s + u"\""; }

// Only a to z are folded, by subtracting 32; every other character must match exactly, and
// differing lengths never match: "Ab" and "aB" are equal, "ab" and "ab " are not.
bool SameAsciiNoCase(std::u16string_view a, std::u16string_view b)
{
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The port of the enabled manager section with that address, else the
// default port of the system managers.
int32_t ManagerPortOf(const TZAVServiceConfig &config, const std::u16string &address)
{
  // The first enabled section whose address matches wins; disabled sections are skipped even when
  // their address matches.
  for (const TZAVSvcSysmanParams &m : config.Managers)
    if (m.ManagerEnabled && SameAsciiNoCase(m.ManagerAddress, address)) return m.ManagerPort;
  return 10025;
}

// TimeSeconds is widened to 64 bits for the requests that take a duration.
int64_t Seconds(const TZAVSVCCommandLineOptions &o) { return int64_t(o.TimeSeconds); }

// The title of a request whose command words all print the same one.
template <TZAVCommandRequest R>
std::u16string Title()
{
  // Checked at compile time, which needs ZAVCommandRequests to be a constant table; an empty Title
  // marks a request whose words print several titles, so using one here fails the build.
  static_assert(!ZAVCommandRequests[R].Title.empty(), "the request's command words print several titles");
  return std::u16string(ZAVCommandRequests[R].Title);
}

}  // namespace

bool ZAVIsPasswordKey(std::u16string_view key)
{
  // The key is lowercased as ASCII first, so "ManagerAuthPassword" and "PASSWORD" both count.
  return AsciiLowerCaseU(key).find(u"password") != std::u16string::npos;
}

std::u16string CleanLogText(std::u16string_view text)
{
  // Trimmed first, then control characters other than tab are dropped and the text is capped at
  // 500 characters: u"  hi\x01there\n" gives u"hithere".
  const std::u16string t = Trim(text);
  std::u16string out;
  for (char16_t c : t) {
    if (c < 32 && c != u'\t') continue;
    out += c;
    // The size is tested after each append, so the result never exceeds 500 characters.
    if (out.size() >= 500) break;
  }
  return out;
}

std::u16string ZAVChannelCommandWhat(uint8_t code, const TZAVSVCCommandLineOptions &o)
{
  const std::u16string &file = o.Param1;
  // Codes with no case here give an empty text, so the error prefix is then just "ERROR: ".
  switch (code) {
    case 15: return Title<zcq_ManagersList>();
    case 16: return u"Enable manager auth by index";
    case 17: return u"Disable manager auth by index";
    case 18: return Title<zcq_ManagerLogLevel>();
    case 19: return Title<zcq_SetManPassIdx>();
    case 21: return Title<zcq_SetManEmailIdx>();
    case 23: return Title<zcq_SetManPassAddr>();
    case 25: return Title<zcq_SetManPassAddrEmail>();
    case 26: return u"Reread default list of admins";
    // Codes that name a file quote the first parameter; their paired codes without a file reread
    // the default list.
    case 27: return u"Reread list of admins " + Quoted(file);
    case 28: return u"Reread default list of muted clients";
    case 29: return u"Reread list of muted clients: " + Quoted(file);
    case 30: return u"Reread default list of blocked clients";
    case 31: return u"Read list of blocked clients: " + Quoted(file);
    case 32: return u"Reread default list of rights";
    case 33: return u"Read list of rights: " + Quoted(file);
    case 34: return u"Reread default list of modes";
    case 35: return u"Read list of modes: " + Quoted(file);
    case 36: return u"Reread default list of notices";
    case 37: return u"Read list of notices: " + Quoted(file);
    case 38: return u"Reread default internal flags file";
    case 39: return u"Reread internal flags file " + Quoted(file);
    case 41: return Title<zcq_RereadAll>();
    case 42: return Title<zcq_MemoryReport>();
    case 43: return Title<zcq_ServerManagerMode>();
    case 44: return Title<zcq_NetworkManagerMode>();
    case 45: return Title<zcq_FlushData>();
    case 46: return Title<zcq_Threads>();
    case 47: return u"List of clients for the network";
    case 48: return Title<zcq_DisconnectManIdx>();
    case 49: return Title<zcq_DisconnectManAddr>();
    case 50: return u"log level";
    case 51: return u"network log level";
    case 52: return u"disconnect client";
    case 53: return u"disconnect network";
    case 54:
    case 55: return u"Set/clear internal client flags";
    case 56: return u"getintflags";
    case 57: return u"listintflags";
    case 58: return Title<zcq_SendHugeSound>();
    case 59: return u"disconnect all";
    case 63: return u"Enable to connect listed only";
    case 64: return u"Disable to connect listed only";
    case 65: return u"conn status";
    case 66: return u"Enable to speak marked only";
    case 67: return u"Disable to speak marked only";
    case 68: return u"talk status";
    case 69: return u"move client";
    case 70: return u"temp move client";
    case 71: return u"Right add";
    case 72: return u"Right delete";
    case 73: return u"Right mark";
    case 74: return u"Right unmark";
    case 75: return u"Admin add";
    case 76: return u"Admin delete";
    case 77: return u"Mute client";
    case 78: return u"Temporary mute client";
    case 79: return u"Unmute client";
    case 80: return u"Block client";
    case 81: return u"Temporary block client";
    case 82: return u"Unblock client";
    case 83: return Title<zcq_NoticeSet>();
    case 84: return Title<zcq_NoticeClear>();
    case 85:
      // "list -n" lists one network, as "listnet" does.
      return o.NetworkGiven ? u"List of clients for the network" : u"List of clients for the whole server";
    case 86: return Title<zcq_ReopenLog>();
    case 87: return Title<zcq_Stop>();
    case 88: return Title<zcq_Uptime>();
    case 89: return Title<zcq_LogText>();
    case 90: return Title<zcq_Pid>();
    default: return {};
  }
}

int32_t ZAVRunChannelCommand(uint8_t code, const TZAVSVCCommandLineOptions &o, const TZAVServiceConfig &config,
                             TTextFile &out)
{
  const TZAVCommandChannelConfig &c = config.CommandParams;
  // Built before the request, so any error line names the command whatever the request reports.
  const std::u16string what = u"ERROR: " + ZAVChannelCommandWhat(code, o);
  TZAVChannelCommandAnswer a = zsca_Unknown;
  TZAVChannelCommandAnswerList lines;
  TPrinted printed = zpr_None;
  int32_t err = 0;
  // Argument order differs between requests: several pass the second parameter before the first,
  // and the temporary variants shift everything one parameter on.
  const std::u16string &p1 = o.Param1, &p2 = o.Param2, &p3 = o.Param3, &p4 = o.Param4;
  switch (code) {
    case 15: err = ChannelRequestManagersList(c, a, lines); printed = zpr_LinesSystem; break;
    case 16: err = ChannelRequestManagerAuth(c, o.ManagerIndex, true, a); break;
    case 17: err = ChannelRequestManagerAuth(c, o.ManagerIndex, false, a); break;
    case 18: err = ChannelRequestManagerLogLevel(c, o.ManagerIndex, o.LogLevel, a); break;
    case 19: err = ChannelRequestSetManPassIdx(c, o.ManagerIndex, p2, a); break;
    case 21: err = ChannelRequestSetManEmailIdx(c, o.ManagerIndex, p2, a); break;
    case 23: err = ChannelRequestSetManPassAddr(c, p1, p2, a); break;
    case 25: err = ChannelRequestSetManPassAddrEmail(c, p1, p2, p3, a); break;
    // An empty file name is what the default-list codes send, pairing each reread with its
    // file-naming code.
    case 26: err = ChannelRequestRereadAdmins(c, u"", a); break;
    case 27: err = ChannelRequestRereadAdmins(c, p1, a); break;
    case 28: err = ChannelRequestRereadMutes(c, u"", a); break;
    case 29: err = ChannelRequestRereadMutes(c, p1, a); break;
    case 30: err = ChannelRequestRereadBlocks(c, u"", a); break;
    case 31: err = ChannelRequestRereadBlocks(c, p1, a); break;
    case 32: err = ChannelRequestRereadRights(c, u"", a); break;
    case 33: err = ChannelRequestRereadRights(c, p1, a); break;
    case 34: err = ChannelRequestRereadModes(c, u"", a); break;
    case 35: err = ChannelRequestRereadModes(c, p1, a); break;
    case 36: err = ChannelRequestRereadNotices(c, u"", a); break;
    case 37: err = ChannelRequestRereadNotices(c, p1, a); break;
    case 38: err = ChannelRequestRereadIntFlags(c, u"", a); break;
    case 39: err = ChannelRequestRereadIntFlags(c, p1, a); break;
    case 41: err = ChannelRequestRereadAll(c, a); break;
    case 42: err = ChannelRequestMemoryReport(c, a, lines); printed = zpr_LinesOutput; break;
    case 43: err = ChannelRequestServerManagerMode(c, o.ManagerMode, a); break;
    case 44: err = ChannelRequestNetworkManagerMode(c, p2, o.ManagerMode, a); break;
    case 45: err = ChannelRequestFlushData(c, a); break;
    case 46: err = ChannelRequestThreads(c, a, lines); printed = zpr_Threads; break;
    case 47: err = ChannelRequestListNet(c, p1, a, lines); printed = zpr_ClientList; break;
    case 48: err = ChannelRequestDisconnectManIdx(c, o.ManagerIndex, a); break;
    // The port comes from the local configuration, matched by address, with the default port when
    // no enabled section matches.
    case 49: err = ChannelRequestDisconnectManAddr(c, p1, ManagerPortOf(config, p1), a); break;
    case 50: err = ChannelRequestLogLevel(c, u"", o.LogLevel, a); break;
    case 51: err = ChannelRequestLogLevel(c, p2, o.LogLevel, a); break;
    case 52: err = ChannelRequestDisconnect(c, p2, p1, a); break;
    case 53: err = ChannelRequestDisconnect(c, p1, u"", a); break;
    case 54: err = ChannelRequestSetClearIntFlags(c, true, p1, p2, p3, a); break;
    case 55: err = ChannelRequestSetClearIntFlags(c, false, p1, p2, p3, a); break;
    case 56: err = ChannelRequestGetIntFlags(c, p1, p2, a, lines); printed = zpr_LinesSystem; break;
    case 57: err = ChannelRequestListIntFlags(c, a, lines); printed = zpr_LinesSystem; break;
    case 58: err = ChannelRequestSendHugeSound(c, p1, p2, a); break;
    case 59: err = ChannelRequestDisconnect(c, u"", u"", a); break;
    case 63: err = ChannelRequestConnEnable(c, p1, a); break;
    case 64: err = ChannelRequestConnDisable(c, p1, a); break;
    case 65: err = ChannelRequestConnStatus(c, p1, a, lines); printed = zpr_LinesOutput; break;
    case 66: err = ChannelRequestTalkEnable(c, p1, a); break;
    case 67: err = ChannelRequestTalkDisable(c, p1, a); break;
    case 68: err = ChannelRequestTalkStatus(c, p1, a, lines); printed = zpr_LinesOutput; break;
    // The plain variant sends 0 when no time was given; the temporary variant always sends
    // Seconds, as mute and block do.
    case 69: err = ChannelRequestMoveClient(c, p1, p2, p3, o.TimeGiven ? Seconds(o) : 0, a); break;
    case 70: err = ChannelRequestMoveClient(c, p2, p3, p4, Seconds(o), a); break;
    case 71: err = ChannelRequestRightAdd(c, p2, p1, a); break;
    case 72: err = ChannelRequestRightDelete(c, p2, p1, a); break;
    case 73: err = ChannelRequestRightMark(c, p2, p1, a); break;
    case 74: err = ChannelRequestRightUnmark(c, p2, p1, a); break;
    case 75: err = ChannelRequestAdminAdd(c, p2, p1, a); break;
    case 76: err = ChannelRequestAdminDelete(c, p2, p1, a); break;
    case 77: err = ChannelRequestMute(c, p2, p1, o.TimeGiven ? Seconds(o) : 0, a); break;
    case 78: err = ChannelRequestMute(c, p3, p2, Seconds(o), a); break;
    case 79: err = ChannelRequestUnmute(c, p2, p1, a); break;
    // "block -t" blocks for that time, as "mute -t" mutes for it.
    case 80: err = ChannelRequestBlock(c, p2, p1, o.TimeGiven ? Seconds(o) : 0, a); break;
    case 81: err = ChannelRequestBlock(c, p3, p2, Seconds(o), a); break;
    case 82: err = ChannelRequestUnblock(c, p2, p1, a); break;
    case 83: err = ChannelRequestNoticeSet(c, p2, p1, a); break;
    case 84: err = ChannelRequestNoticeClear(c, p1, a); break;
    case 85:
      if (o.NetworkGiven)
        err = ChannelRequestListNet(c, o.NetworkName, a, lines);
      else
        err = ChannelRequestListAll(c, a, lines);
      printed = zpr_ClientList;
      break;
    case 86: err = ChannelRequestReopenLog(c, a); break;
    case 87: err = ChannelRequestStop(c, a); break;
    case 88: err = ChannelRequestUptime(c, a, lines); printed = zpr_LinesSystem; break;
    // Log text is trimmed, stripped of control characters and capped before it is sent.
    case 89: err = ChannelRequestLogText(c, CleanLogText(p1), a); break;
    case 90: err = ChannelRequestPid(c, a, lines); printed = zpr_LinesSystem; break;
    default:
      // An unknown code returns 1 before anything is sent or printed.
      return 1;
  }
  // The output charset follows -u, else the configuration's system charset name.
  const std::u16string outCharset = SelectCharsetName(o.Utf8Output, config.SystemCharsetName);
  const int32_t status = PrintCommandError(out, err, a, what, outCharset);
  // A nonzero status from PrintCommandError is returned as is, and no answer lines are printed.
  if (status != 0) return status;
  switch (printed) {
    // Some lists are printed in the configuration's charset whatever -u says; the others follow
    // the output charset.
    case zpr_LinesSystem: PrintAnswerLines(out, lines, config.SystemCharsetName); break;
    case zpr_LinesOutput: PrintAnswerLines(out, lines, outCharset); break;
    case zpr_Threads: PrintThreadsAnswer(out, lines); break;
    // ListDelimiter was copied from the options into the configuration by the caller.
    case zpr_ClientList: PrintClientListAnswer(out, lines, config.ListDelimiter, config, o); break;
    default: break;
  }
  return 0;
}

int32_t ZAVRunOfflineEdit(uint8_t code, TZAVSVCCommandLineOptions &o, const std::u16string &configPath,
                          const TZAVServiceConfig &config, TTextFile &out)
{
  const std::u16string outCharset = SelectCharsetName(o.Utf8Output, config.SystemCharsetName);
  // Cleared so text left over from parsing is never printed as this edit's error.
  o.ErrorText.clear();
  int32_t result = 0;
  switch (code) {
    case 94: {
      std::u16string value;
      result = IniGetParameter(configPath, o.Param1, o.Param2, value);
      // On success an empty value prints nothing; on failure the call leaves its error text in
      // value, which is moved to ErrorText for the print below.
      if (result == 0) {
        if (!value.empty()) {
          // A password never reaches the console: that it is set shows.
          ZAVPrintConverted(out, outCharset, ZAVIsPasswordKey(o.Param2) ? u"***" : value);
          // TextFileCheckWriteError checks the result of the flush, as every print in this
          // function does.
          TextFileCheckWriteError(out.Flush(), out);
        }
        return 0;
      }
      o.ErrorText = value;
      break;
    }
    case 95: result = IniSetParameter(configPath, o.Param1, o.Param2, o.Param3, o.ErrorText); break;
    case 97: result = IniSetParameter(configPath, o.Param1, o.Param2, u"", o.ErrorText); break;
    case 96: result = IniDeleteParameter(configPath, o.Param1, o.Param2, o.ErrorText); break;
    case 14:
      // Masking with 3 picks one of the manager section names whatever the parsed index holds.
      result = IniSetParameter(configPath, ZAVManagerSectionNames[o.ManagerIndex & 3], u"ManagerAuthPassword",
                               o.Param2, o.ErrorText);
      break;
    case 20:
      result = IniSetParameter(configPath, ZAVManagerSectionNames[o.ManagerIndex & 3], u"ManagerAuthEMail",
                               o.Param2, o.ErrorText);
      break;
    case 22:
    case 24: {
      // The section is chosen under the edit's lock, from the file as the
      // edit reads it.
      const std::u16string &password = code == 22 ? o.Param2 : o.Param3;
      result = IniSetManagerPasswordByAddress(configPath, o.Param1, code == 22 ? nullptr : &o.Param2, password,
                                              o.ErrorText);
      // Results 30 and 31 are printed with the answer text and the address, plus "/" and the
      // e-mail for code 24, e.g. "ERROR: <answer>: host/mail", and returned without the ErrorText
      // print.
      if (result == 30 || result == 31) {
        const TZAVChannelCommandAnswer a = result == 30 ? zsca_NoManager : zsca_TooManyManagers;
        std::u16string who = o.Param1;
        if (code == 24) who += u"/" + o.Param2;
        ZAVPrintConverted(out, outCharset, u"ERROR: " + std::u16string(CommandAnswerText(a)) + u": " + who);
        TextFileCheckWriteError(out.Flush(), out);
        return result;
      }
      break;
    }
    default:
      return 1;
  }
  // Only a positive result with a nonempty ErrorText prints; zero or negative results print
  // nothing here but are still returned.
  if (result > 0 && !o.ErrorText.empty()) {
    ZAVPrintConverted(out, outCharset, u"ERROR: " + o.ErrorText);
    TextFileCheckWriteError(out.Flush(), out);
  }
  return result;
}
