// The server object: construction and destruction, logging, the hand-over
// to the main thread, the posters, the setters and the forwarders.
#include "qen_zav_svc_server_id.h"

#include <memory>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "qen_fileutils.h"
#include "qen_idna.h"
#include "qen_pathutils.h"
#include "qen_sock.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_unixutils.h"
#include "qen_ansi_unicode_converter.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_address_connect_counter.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_snps.h"
#include "qen_zav_svc_sysman.h"
#include "qen_zav_svc_timer.h"
#include "qen_zav_svc_worker.h"

namespace {

// A record names a context by its id; the poster runs on the context's own
// thread, so the context is alive while it is read here.
TZAVSVCContextId IdOf(const TZAVSVCWrkCtx *context) { return context != nullptr ? context->f_ContextId : 0; }
// Both helpers return 0 for a null context, so records posted without a command carry source id 0
// and request id 0.
int32_t CmdRequestId(const TZAVSVCWrkCtx *context) { return context != nullptr ? context->f_RequestId : 0; }

// A record for the command context of that id and request id, with a text.
TZAVSVCNetQueueRecordPtr MakeForCommand(TZAVServNetworkCommand code, TZAVSVCContextId command, int32_t requestId,
                                        const std::string &text)
{
  // Held in a unique_ptr until posted, so a throw while the text is copied frees the record.
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(code);
  rec->f_SourceId = command;
  rec->f_RequestId = requestId;
  rec->f_Text1 = text;
  return rec;
}

}  // namespace

// Rethrows the exception being handled in order to classify it, so it must be called from inside a
// catch handler. std::bad_alloc is caught before std::exception because it derives from it;
// anything else gives a fixed text.
std::u16string ZAVCurrentExceptionMessage()
{
  try {
    throw;
  } catch (const Exception &e) {
    return e.Message();
  } catch (const std::bad_alloc &) {
    return u"Out of memory";
  } catch (const std::exception &e) {
    return Utf8ToUtf16(e.what());
  } catch (...) {
    return u"unknown exception";
  }
}

// ---------------------------------------------------------------------------
// Construction and destruction

TZAVService::TZAVService(const std::u16string &configFileName, const TZAVServiceConfig &config)
    : f_Config(&config)
{
  // Any failure below runs Cleanup, which checks each owned pointer for null and so copes with a
  // half-built server, then rethrows with the constructor's prefix; the destructor does not run
  // for a constructor that throws.
  try {
    f_UnixTime.store(UnixNow());
    f_StopRequested.store(false);
    // Relative settings resolve against the executable's directory, so it
    // is known before the first setter runs.
    f_ProgramDir = SystemCharsetToUnicode(GetProgramDirNoSlash());
    SetConfigFileName(configFileName);
    // Built-in defaults, most of which are replaced from config a few steps below;
    // ManagerSecondaryAuthTime is held in milliseconds, as SetManagerSecondaryAuthTime stores it.
    MaxConnectionsPerAddressPerMeasureTime = 150;
    MaxConnectionsPerAddressMeasureTime = 30;
    MaxConnectionsPerAddress = 8;
    MaxTotalConnections = 1000;
    ServerVersion = ZAVDefaultServerVersion;
    OutputBufferLimit = 131072;
    OutputBufferFactor = 3;
    LogClientLevel.store(2);
    ManagerSecondaryAuthTime = 40000;

    SetTempDir(config.TempDir);
    // DataDir is set before the data file names, since SetAdminsFileName through SetOwnerFileName
    // resolve relative names against it.
    SetDataDir(config.DataDir);
    // The networks file resolves against the executable's directory instead, held in f_ProgramDir.
    SetNetworksFileName(config.NetworksFileName);
    SetAdminsFileName(config.AdminsFileName);
    SetMutesFileName(config.MutesFileName);
    SetBlocksFileName(config.BlocksFileName);
    SetModesFileName(config.ModesFileName);
    SetRightsFileName(config.RightsFileName);
    SetNoticesFileName(config.NoticesFileName);
    SetOwnerFileName(config.OwnerFileName);
    SetIntFlagsFileName(config.IntFlagsFileName);
    SetDataChangeScript(config.DataChangeScript);
    SetServerOwnerEMail(config.ServerParams.ServerOwnerEMail);
    SetPresentServerAddress(config.ServerParams.PresentServerAddress);
    SetPresentServerPort(config.ServerParams.PresentServerPort);
    SetBackupServerAddress(config.ServerParams.BackupServerAddress);
    SetBackupServerPort(config.ServerParams.BackupServerPort);
    SetMaxSpeechTime(config.MaxSpeechTime);
    // Plain copies (the program body copies its own table again).
    ConnectionsPerThread = config.ConnectionsPerThread;
    KeepHotWorkerThread = config.KeepHotWorkerThread;
    WorkerThreadCacheTime = config.WorkerThreadCacheTime;
    CommandLogLevel = config.CommandParams.CommandLogLevel;
    RereadCompareAttr = config.RereadCompareAttr;
    DefaultNetworkName = config.DefaultNetworkName;
    LogClientLevel.store(config.LogClientLevel);
    MaxTotalConnections = config.MaxTotalConnections;
    LimitConnectionsOverhead = config.LimitConnectionsOverhead;
    MaxConnectionsPerAddress = config.MaxConnectionsPerAddress;
    AddressCounterHashFactor = config.AddressCounterHashFactor;
    MaxConnectionsPerAddressPerMeasureTime = config.MaxConnectionsPerAddressPerMeasureTime;
    MaxConnectionsPerAddressMeasureTime = config.MaxConnectionsPerAddressMeasureTime;
    ManagerMode = config.ManagerMode;
    // The timeout setters clamp their input and also keep a millisecond copy.
    SetClientHandshakeTimeout(config.ClientHandshakeTimeout);
    SetClientActivityTimeout(config.ClientActivityTimeout);
    SetSpeechPause(config.SpeechPause);
    SetQuarantineTime(config.QuarantineTime);
    SetMaxWaitConnections(config.MaxWaitConnections);

    // Each slot is reset to a disabled manager at the default address and port. SetManagerParams
    // then overwrites only the first params.size() slots, so slots beyond the configured managers
    // stay disabled.
    for (auto &p : f_ManagerParams) {
      p = TZAVSvcSysmanParams();
      p.ManagerEnabled = false;
      p.ManagerAddress = std::u16string(ZAVDefaultManagerAddress);
      p.ManagerPort = ZAVDefaultManagerPort;
    }
    SetManagerParams(config.Managers);

    // Builds the runtime objects and starts the heartbeat and listener threads; it needs every
    // setting above in place, e.g. the address counter sizes and MaxWaitConnections.
    _Create1(config);

    // The constructor returns once the heartbeat thread runs its body.
    while (!f_Timer->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(15));
  } catch (...) {
    // Cleanup also joins the timer and listener when they were already started.
    Cleanup();
    ReRaise(u"TZAVService.Create: ");
  }
}

void TZAVService::_Create1(const TZAVServiceConfig &config)
{
  // Failures are rethrown with this function's name prefixed, and the constructor's handler adds
  // its own prefix in front.
  try {
    uint8_t digest[16];
    // digest is scratch output of the id function; only the returned ids are kept.
    f_OneSpaceId = ZAVSourceIdFromStringEx(" ", digest);
    f_TwoSpaceId = ZAVSourceIdFromStringEx("  ", digest);
    f_ConverterContext = nullptr;
    f_LastContextId.store(0);
    // Until this waiter exists, PushLog and InterruptServiceWaiter skip the interrupt; queued log
    // lines still wait in f_Fifo.
    f_ServiceWaiter = std::make_unique<TWaiter2Socket>(0);
    // A measure time that is not positive falls back to 30, e.g. a configured 0 gives 30; the
    // other sizes come from the settings copied in the constructor.
    f_tmAddressClientCounterCache = new TZAVAddressConnectCache(
        AddressCounterHashFactor, MaxConnectionsPerAddress, MaxConnectionsPerAddressPerMeasureTime,
        uint32_t(MaxConnectionsPerAddressMeasureTime > 0 ? MaxConnectionsPerAddressMeasureTime : 30), 120, 60);
    f_IntFlags = new TZAVSVCIntFlagsList(false);
    f_Timer = new TZAVTimer(this);
    f_HeartbeatWaiter = &f_Timer->Waiter();
    // OnError is assigned before Start, so the timer thread never sees it being changed; its
    // errors reach the log with an "ERROR: Timer: " prefix.
    f_Timer->OnError = [this](const std::u16string &text) { OnTimerError(text); };
    f_Timer->Start();
    // The networks list is built after the timer runs and gets the same null converter context as
    // the shared converters.
    f_NetworksList = new TZAVNetworksList(this, f_ConverterContext);
    LogExec = config.ServerParams.LogExec;
    LogData = config.ServerParams.LogData;
    LogReopenLog = config.ServerParams.LogReopenLog;
    ManagerUnicodeClient = config.ServerParams.ManagerUnicodeClient;
    DisableDUPL = config.DisableDUPL;
    // Now that the networks list exists, the charset name is copied into it as well.
    SetServerCharsetName(config.ServerCharsetName);
    if (!config.DefaultCountry.empty()) {
      DefaultCountry = config.DefaultCountry;
      DefaultCountryUTF8 = Utf16ToUtf8(DefaultCountry);
      // The 8-bit form of the default country uses the server charset, read back through
      // GetServerCharsetName; with no charset, UnicodeToLowBytes is used instead.
      const std::u16string cs = GetServerCharsetName();
      if (cs.empty()) {
        DefaultCountryAnsi = UnicodeToLowBytes(DefaultCountry);
      } else {
        TAnsiUnicodeConverter conv;
        conv.SetCharset(cs);
        DefaultCountryAnsi = conv.UnicodeToAnsi(DefaultCountry);
      }
    }
    f_NetworksList->OnLog = [this](const std::u16string &line) { DoLog(line); };
    ServerInfo = config.ServerInfo;
    _Create2();
  } catch (...) {
    ReRaise(u"TZAVService._Create1: ");
  }
}

void TZAVService::_Create2()
{
  try {
    f_MemReportAnswers.clear();
    _CreateListener();
  } catch (...) {
    ReRaise(u"TZAVService._Create2: ");
  }
}

void TZAVService::_CreateListener()
{
  // Scratch string builders with their initial capacities; Cleanup frees the two byte builders,
  // f_trFast and f_tmFast1.
  StringBldAInit(f_trFast, 200);
  StringBldAInit(f_tmFast1, 100);
  StringBldUInit(f_tmSBU, 300);
  StringBldUInit(f_trSBU, 300);
  auto *listener = new TZAVSVCListenerSNPS(this);
  f_Listener = listener;
  // Each listener event becomes a log line; the thread argument is ignored.
  listener->OnBindingListening = [this](TSynapseListenerThread *, TSynapseBinding *b) {
    OnListenerBinding(u"Start listening: ", b, nullptr);
  };
  listener->OnBindingClosed = [this](TSynapseListenerThread *, TSynapseBinding *b) {
    OnListenerBinding(u"Stop listening: ", b, nullptr);
  };
  listener->OnBindError = [this](TSynapseListenerThread *, TSynapseBinding *b, const Exception &e) {
    OnListenerBinding(u"ERROR: Listening: ", b, &e);
  };
  listener->OnStopAll = [this](TSynapseListenerThread *) { OnListenerStopAll(); };
  listener->OnError = [this](TSynapseListenerThread *, const std::u16string &text) {
    _LogLine(u"ERROR: Listener: " + text);
  };
  listener->OnInvalidPeer = [this]() { _LogLine(u"ERROR: Listener: Invalid peer name"); };
  listener->OnLog = [this](TSynapseListenerThread *, const std::u16string &text) { Log(u"Listener: " + text); };
  // MaxWaitConnections was clamped by its setter in the constructor before this runs, and the
  // backlog is set before Start.
  listener->SetBacklog(MaxWaitConnections);
  listener->Start();
  // The tick base and process id are taken once the listener runs; f_PidText holds the id as
  // decimal text.
  f_TickBase = GetTick32();
  f_ProcessId = int32_t(getpid());
  f_PidText = Int64ToStrU(f_ProcessId);
}

void TZAVService::OnListenerBinding(const char16_t *head, TSynapseBinding *binding, const Exception *error)
{
  // Builds the head, then the binding's name and ": " when it has a name, then its address and
  // port, then ": " and the error message when there is an error. E.g. head "Stop listening: "
  // with an unnamed binding and no error gives the head followed by address and port only.
  std::u16string line(head);
  if (binding != nullptr) {
    if (!binding->Name.empty()) line += binding->Name + u": ";
    TStringBldU b;
    StringBldUInit(b, 64);
    StringBldUAddHostPort(b, binding->Address, binding->Port);
    line.append(b.Buf.data(), size_t(b.Len));
  }
  if (error != nullptr) line += u": " + error->Message();
  Log(line);
}

void TZAVService::Cleanup() noexcept
{
  // Threads the stop did not end (a server whose service thread never ran,
  // as in unit tests): ended and joined before what they use goes.
  for (int i = f_tmWorkers.Count() - 1; i >= 0; --i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    w->TerminateAndWake();
    try {
      w->Join();
    } catch (...) {
    }
    delete w;
  }
  f_tmWorkers.Clear();
  f_WorkerCount = 0;
  for (size_t i = 0; i < f_Managers.size(); ++i) {
    TZAVSvcSysMan *m = nullptr;
    {
      // The slot is emptied under f_ManagersLock, so the password and e-mail setters, which read
      // the slots under that lock, never reach a manager being deleted; the join runs outside the
      // lock.
      const std::lock_guard<std::mutex> lock(f_ManagersLock);
      std::swap(m, f_Managers[i]);
    }
    if (m == nullptr) continue;
    m->TerminateAndWake();
    try {
      m->Join();
    } catch (...) {
    }
    delete m;
  }
  // With both counts zeroed, HasLiveThreads reports none.
  f_ManagerSlotCount = 0;
  // Contexts still listed as undefined or as command connections are destroyed, last to first.
  for (int i = f_tmUndefinedContexts.Count() - 1; i >= 0; --i) f_tmContexts.Destroy(f_tmUndefinedContexts.Get(i));
  for (int i = f_CommandContexts.Count() - 1; i >= 0; --i) f_tmContexts.Destroy(f_CommandContexts.Get(i));
  // The timer is joined after the workers and managers; its waiter pointer is cleared with it, so
  // InterruptHeartbeat does nothing afterwards.
  if (f_Timer != nullptr) {
    f_Timer->TerminateAndWake();
    f_Timer->Join();
    delete f_Timer;
    f_Timer = nullptr;
    f_HeartbeatWaiter = nullptr;
  }
  if (f_Listener != nullptr) {
    ListenerTerminateAndJoin();
    delete f_Listener;
    f_Listener = nullptr;
  }
  // The queues free records still waiting through their FreeItem.
  f_MainQueue.Clear();
  f_ServQueue.Clear();
  if (f_NetworksList != nullptr) {
    // The list is emptied before it is deleted; the network table and its counts are reset after
    // it.
    f_NetworksList->Clear();
    delete f_NetworksList;
    f_NetworksList = nullptr;
  }
  f_Networks.clear();
  f_NetworkCount = 0;
  f_NetworkHighIndex = -1;
  // After the networks: they may share these converters.
  for (int i = f_trCharsetConverters.Count() - 1; i >= 0; --i) {
    delete f_trCharsetConverters.Object(i);
    // Each slot is set to null after its converter is deleted, so the Clear below finds no live
    // object in it.
    f_trCharsetConverters.SetObject(i, nullptr);
  }
  f_trCharsetConverters.Clear();
  DisposeNetIntFlagsList(f_IntFlags);
  delete f_tmAddressClientCounterCache;
  f_tmAddressClientCounterCache = nullptr;
  StringBldAFree(f_trFast);
  StringBldAFree(f_tmFast1);
}

TZAVService::~TZAVService()
{
  try {
    // Only a started server has a service thread to stop and join.
    if (Started()) {
      // Normally the service thread has ended already. If not (a caller
      // that gave up waiting), stop it and serve its hand-overs here, so
      // the join cannot wait on a hand-over nobody runs.
      if (!f_ServiceEnded) {
        // MainQueue_Abort posts only for the first stop request; WaitServiceThread with -1 serves
        // hand-overs until the service ends.
        MainQueue_Abort(u"Destroy");
        WaitServiceThread(-1);
      }
      Join();
    }
  } catch (...) {
  }
  // Cleanup runs whether or not the stop above threw, since every exception there is swallowed.
  Cleanup();
}

bool TZAVService::HasLiveThreads() const noexcept
{
  // True while any worker or manager slot is still counted; Cleanup sets both counts to zero.
  return f_WorkerCount.load() > 0 || f_ManagerSlotCount.load() > 0;
}

// ---------------------------------------------------------------------------
// Network factory

// Networks are made on the service thread (the start), which owns
// f_trCharsetConverters; every network of one character set shares one
// converter, used afterwards on the heartbeat thread alone.
TAnsiUnicodeConverter *TZAVService::NetSharedConverter(const std::u16string &charsetName)
{
  // The lookup key is the charset name as UTF-8 turned into a sort key, so one converter is shared
  // per key.
  const std::string key = MakeTextSortKey(Utf16ToUtf8(charsetName));
  if (TAnsiUnicodeConverter *found = f_trCharsetConverters.FindObject(key)) return found;
  // The new converter is held by a unique_ptr until the list holds it, so a throw from SetCharset
  // or AddOrGet frees it; release then leaves it to the list, from which Cleanup deletes it.
  auto converter = std::make_unique<TAnsiUnicodeConverter>();
  converter->AttachContext(f_ConverterContext);
  converter->SetCharset(charsetName);
  f_trCharsetConverters.AddOrGet(key, converter.get());
  return converter.release();
}

TZAVServNetwork *TZAVService::CreateNetwork(const TZAVServNetworkRec &rec)
{
  auto *network = new TZAVServNetwork(this, rec, this);
  // The network copies the server's reread setting when it is created; changing RereadCompareAttr
  // later does not reach networks already made.
  network->f_RereadCompareAttr = RereadCompareAttr;
  return network;
}

void TZAVService::DestroyNetwork(TZAVServNetwork *network) noexcept { delete network; }

void TZAVService::SetEffectiveManagersMask(TZAVServNetwork *network, int32_t mask)
{
  network->_set_EffectiveManagersMask(mask);
}

TZAVSVCInternalFlagsStore *TZAVService::NetFindServerIntFlags(const std::string &clientId)
{
  if (f_IntFlags == nullptr) return nullptr;
  return f_IntFlags->FindObject(clientId);
}

void TZAVService::NetMemoryReportLine(const std::string &line)
{
  // Report lines are collected only while f_MemReportCommandId is non-zero; otherwise they are
  // dropped.
  if (f_MemReportCommandId == 0) return;
  f_MemReportAnswers.emplace_back(line.begin(), line.end());
}

// ---------------------------------------------------------------------------
// Forwarders to the manager threads

void TZAVService::RegisterClientOnManagers(TZAVSVCContext *context, TZAVServNetwork *network)
{
  // Asks each present manager that the network uses to register the client. E.g. an effective mask
  // of 0b101 considers managers 0 and 2 only.
  for (int i = 0; i < ZAVManagerCount; ++i) {
    TZAVSvcSysMan *m = f_Managers[size_t(i)];
    if (!f_ManagerPresent[size_t(i)] || m == nullptr) continue;
    // The effective mask: the network's managers that are present (none
    // for a STANDALONE network).
    if ((network->f_EffectiveManagersMask & (1 << i)) == 0) continue;
    auto &slot = context->f_Managers[size_t(i)];
    // A slot in state 2, or with a request already pending, is skipped; pending is set before the
    // call, so a repeated call does not send the same request twice.
    if (slot.f_State == 2 || slot.f_RequestPending != 0) continue;
    slot.f_RequestPending = 1;
    m->SysMan_RegisterClient(context, network, 0);
  }
}

void TZAVService::RegisterClientOnManager(uint8_t index, TZAVSVCContext *context, TZAVServNetwork *network,
                                          int32_t flag)
{
  // The index is unsigned, so only the upper bound needs checking; unlike the loop above, this
  // path checks neither f_ManagerPresent nor the network's mask.
  if (index >= ZAVManagerCount) return;
  TZAVSvcSysMan *m = f_Managers[index];
  if (m == nullptr) return;
  auto &slot = context->f_Managers[index];
  if (slot.f_State == 2 || slot.f_RequestPending != 0) return;
  slot.f_RequestPending = 1;
  m->SysMan_RegisterClient(context, network, flag);
}

void TZAVService::UnregisterClientOnManager(uint8_t index, const std::string &text1, const std::string &text2,
                                            TZAVServNetwork *network)
{
  if (index >= ZAVManagerCount) return;
  TZAVSvcSysMan *m = f_Managers[index];
  // Sent only to a present manager; an index out of range or an empty slot does nothing.
  if (f_ManagerPresent[index] && m != nullptr) m->SysMan_UnregisterClient(text1, text2, network);
}

void TZAVService::tmNetClientCountChangedToTheManager(int32_t index, TZAVServNetwork *network, int32_t count)
{
  try {
    // Sent only when the index is in range, the manager is present and operating, the network's
    // configured mask (not the effective one) includes it, and bit value 8 of its extension flags
    // is set. E.g. flags 12 pass, flags 4 do not.
    if (index < 0 || index >= ZAVManagerCount) return;
    TZAVSvcSysMan *m = f_Managers[size_t(index)];
    if (!f_ManagerPresent[size_t(index)] || m == nullptr) return;
    if ((network->f_Options.ManagersMask & (1 << index)) == 0) return;
    if (m->f_State.load() != smst_Operating) return;
    if ((m->f_ManagerExtFlags.load() & 8) == 0) return;
    m->SysMan_NetClientCountChanged(network, count);
  } catch (...) {
    ReRaise(u"tmNetClientCountChangedToTheManager: ");
  }
}

void TZAVService::tmNetClientCountChangedToAllManagers(TZAVServNetwork *network, int32_t count)
{
  try {
    // Each manager index in turn; any throw is rethrown with both functions' prefixes.
    for (int i = 0; i < ZAVManagerCount; ++i) tmNetClientCountChangedToTheManager(i, network, count);
  } catch (...) {
    ReRaise(u"tmNetClientCountChangedToAllManagers: ");
  }
}

// ---------------------------------------------------------------------------
// Listener bindings and accept callbacks

void TZAVService::AddListenAnyBinding(const std::u16string &name, const std::u16string &port,
                                      TSynapseListenerIPVersions ipVersion, TSynapseAcceptEvent onAccept)
{
  // Bindings are added to the listener created in _CreateListener, so these may only be called
  // after construction.
  f_Listener->AddAnyBindings(name, port, ipVersion, std::move(onAccept));
}

void TZAVService::AddListenLoopbackBinding(const std::u16string &name, const std::u16string &port,
                                           TSynapseListenerIPVersions ipVersion, TSynapseAcceptEvent onAccept)
{
  f_Listener->AddLoopbackBindings(name, port, ipVersion, std::move(onAccept));
}

TSynapseAcceptEvent TZAVService::ClientAcceptEvent()
{
  // Of the six callback arguments, only the socket, the peer address and the peer port are passed
  // on; the last three are ignored.
  return [this](int socket, const std::string &peer, int32_t port, const std::string &, int32_t,
                const std::u16string &) { OnClientAccept(socket, peer, port); };
}

TSynapseAcceptEvent TZAVService::CommandAcceptEvent()
{
  return [this](int socket, const std::string &peer, int32_t port, const std::string &, int32_t,
                const std::u16string &) { OnCommandAccept(socket, peer, port); };
}

void TZAVService::OnClientAccept(int socket, const std::string &peerAddress, int32_t peerPort)
{
  // Before the server has started, an accepted socket is closed at once.
  if (!f_Started.load()) {
    SockCloseReuse(socket);
    return;
  }
  // If posting fails, the socket is closed here before the exception goes on, since no queued
  // record owns it yet.
  try {
    ServQueue_ConnectClient(socket, peerAddress, peerPort);
  } catch (...) {
    SockCloseReuse(socket);
    throw;
  }
}

void TZAVService::OnCommandAccept(int socket, const std::string &peerAddress, int32_t peerPort)
{
  if (!f_Started.load()) {
    SockCloseReuse(socket);
    return;
  }
  try {
    ServQueue_ConnectCommand(socket, peerAddress, peerPort);
  } catch (...) {
    SockCloseReuse(socket);
    throw;
  }
}

TSynapseListenerThread *TZAVService::Listener() const noexcept { return f_Listener; }

void TZAVService::ListenerTerminateAndJoin() noexcept
{
  // Join errors are swallowed since this is noexcept; Cleanup still deletes the listener
  // afterwards.
  if (f_Listener == nullptr) return;
  f_Listener->TerminateAndWake();
  try {
    f_Listener->Join();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Logging

void TZAVService::PushLog(std::u16string line)
{
  // Any thread may log: the line is queued, and the service waiter is interrupted when it exists,
  // so the service thread can pick the line up.
  f_Fifo.PushString(std::move(line));
  if (f_ServiceWaiter) f_ServiceWaiter->Interrupt();
}

// All five entry points end in PushLog; the error and debug forms add a prefix.
void TZAVService::Log(const std::u16string &text) { PushLog(text); }
void TZAVService::_LogLine(const std::u16string &text) { PushLog(text); }
void TZAVService::DoLog(const std::u16string &text) { PushLog(text); }
void TZAVService::DoLogError(const std::u16string &text) { PushLog(u"ERROR: " + text); }
void TZAVService::DoLogDebug(const std::u16string &text) { PushLog(u"DEBUG: " + text); }
void TZAVService::OnTimerError(const std::u16string &text) { _LogLine(u"ERROR: Timer: " + text); }

void TZAVService::ChannelLogText(TZAVSVCCommand *command, const std::u16string &text)
{
  // Text from the command channel goes to the log with its control
  // characters made visible, so it cannot forge or break log lines.
  std::u16string line;
  line.reserve(text.size());
  for (char16_t c : text) {
    // Characters below 0x20 and the backslash are escaped. Escaping the backslash too keeps a
    // literal backslash in the text from reading like an escape made here. Each such character
    // fits in one byte, so it is passed to EscapeControlChars as a one-byte view.
    if (c < 0x20 || c == u'\\') {
      char b = char(c);
      line += EscapeControlChars(std::string_view(&b, 1));
    } else {
      line += c;
    }
  }
  PushLog(std::move(line));
}

bool TZAVService::PopLogLine(std::u16string &line) { return f_Fifo.PopString(line); }

// The service thread's own lines are written before it goes on.
void TZAVService::_tr_Log(const std::u16string &line)
{
  // With no log handler the line is dropped, not queued.
  if (f_OnLog == nullptr) return;
  f_Fifo.PushString(line);
  // Drains at once, so the handler is invoked through the hand-over before the service thread goes
  // on.
  _tr_DrainLog();
}

void TZAVService::_tr_LogError(const std::u16string &line) { _tr_Log(u"ERROR: " + line); }

void TZAVService::_tr_DrainLog()
{
  // An empty queue needs no work; with no handler the queue is cleared, so lines cannot pile up.
  if (f_Fifo.Count() == 0) return;
  if (f_OnLog != nullptr) {
    _DoOnLog();
  } else {
    f_Fifo.Clear();
  }
}

// ---------------------------------------------------------------------------
// Hand-over to the main thread

void TZAVService::HandOver(TZAVServiceHook proc, void *data)
{
  // A null hook is ignored. In inline mode the hook runs on the calling thread.
  if (proc == nullptr) return;
  if (f_RunHooksInline) {
    proc(data);
    return;
  }
  std::unique_lock<std::mutex> lock(f_SyncLock);
  // The request is posted under f_SyncLock, and the caller blocks until WaitServiceThread runs it
  // and sets f_SyncDone. The caller must therefore not be the thread that runs WaitServiceThread,
  // unless inline mode is on, or it would wait on itself.
  f_SyncProc = proc;
  f_SyncData = data;
  f_SyncError = nullptr;
  f_SyncDone = false;
  f_SyncPending = true;
  f_SyncCond.notify_all();
  f_SyncCond.wait(lock, [this] { return f_SyncDone; });
  // An exception thrown by the hook is carried back and rethrown on the caller's thread after the
  // lock is released.
  std::exception_ptr error = f_SyncError;
  f_SyncError = nullptr;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void TZAVService::_DoOnLog() { HandOver(f_OnLog, f_OnLogData); }
void TZAVService::_DoOnEvent2() { HandOver(f_OnReopenLog, f_OnReopenLogData); }

bool TZAVService::WaitServiceThread(int32_t timeoutMs)
{
  // A negative timeout waits without limit, e.g. the -1 from the destructor; zero or more sets a
  // deadline that many milliseconds from now.
  const bool forever = timeoutMs < 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lock(f_SyncLock);
  for (;;) {
    if (f_SyncPending) {
      // The hook runs with f_SyncLock released, so MarkServiceEnded and the next HandOver poster
      // can take the lock meanwhile. Pending is cleared first and done is set afterwards, which
      // wakes the waiting poster.
      TZAVServiceHook proc = f_SyncProc;
      void *data = f_SyncData;
      f_SyncPending = false;
      lock.unlock();
      std::exception_ptr error;
      try {
        proc(data);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      f_SyncError = error;
      f_SyncDone = true;
      f_SyncCond.notify_all();
      // After serving a hook the loop checks again, so several hand-overs in a row are all served
      // before this returns.
      continue;
    }
    if (f_ServiceEnded) return true;
    // A service thread that never started has nothing to wait for.
    if (!Started()) return true;
    // Every hand-over and the end notify the condition under the lock, so
    // an unlimited wait misses neither. A signal does not need the main
    // thread awake: its handler interrupts the service waiter itself.
    if (forever)
      f_SyncCond.wait(lock);
    else if (f_SyncCond.wait_until(lock, deadline) == std::cv_status::timeout && !f_SyncPending)
      return f_ServiceEnded;
  }
}

void TZAVService::MarkServiceEnded() noexcept
{
  // Set under the lock and notified, so a waiter that has just checked f_ServiceEnded cannot miss
  // the change.
  std::lock_guard<std::mutex> lock(f_SyncLock);
  f_ServiceEnded = true;
  f_SyncCond.notify_all();
}

// ---------------------------------------------------------------------------
// Signals

void TZAVService::SignalStopRequest(int signal) noexcept
{
  int expected = 0;
  // Only the first stop signal is recorded: the exchange succeeds only while the stored value is
  // 0, so later signals keep the first number.
  f_SignalStop.compare_exchange_strong(expected, signal);
  InterruptServiceWaiter();
}

void TZAVService::SignalReopenRequest() noexcept
{
  f_SignalReopen.store(1);
  InterruptServiceWaiter();
}

void TZAVService::InterruptServiceWaiter() noexcept
{
  if (f_ServiceWaiter) f_ServiceWaiter->Interrupt();
}

void TZAVService::_tr_CheckSignals()
{
  // A recorded signal becomes an abort only if no stop has been requested yet, with the signal's
  // name as the reason. The reopen flag is reset to 0 as it is read, so several reopen signals
  // between two checks give one reopen.
  const int sig = f_SignalStop.load();
  if (sig > 0 && !f_StopRequested.load()) MainQueue_Abort(SignalName(sig));
  if (f_SignalReopen.exchange(0) != 0) MainQueue_ReopenLog();
}

// ---------------------------------------------------------------------------
// Main queue operations

void TZAVService::InterruptService() noexcept { InterruptServiceWaiter(); }

void TZAVService::InterruptHeartbeat() noexcept
{
  if (f_HeartbeatWaiter != nullptr) f_HeartbeatWaiter->Interrupt();
}

void TZAVService::MainQueue_Start()
{
  MainQueuePostCode(f_MainQueue, smq_ServiceStart);
  InterruptService();
}

void TZAVService::MainQueue_Abort(const std::u16string &reason)
{
  bool expected = false;
  // Only the first call gets past this exchange; later aborts, e.g. a signal after a command stop,
  // change neither the reason nor the queue.
  if (!f_StopRequested.compare_exchange_strong(expected, true)) return;
  {
    // The reason is stored before the abort is posted, so the service thread that handles the
    // abort reads the new reason through StopReason.
    std::lock_guard<std::mutex> lock(f_StopReasonLock);
    f_StopReason = reason;
  }
  MainQueuePostCode(f_MainQueue, smq_ServiceAbort);
  InterruptService();
}

void TZAVService::MainQueue_ReopenLog()
{
  // No reopen is queued once the thread is terminated.
  if (Terminated()) return;
  MainQueuePostCode(f_MainQueue, smq_ReopenLog);
  InterruptService();
}

std::u16string TZAVService::StopReason() const
{
  std::lock_guard<std::mutex> lock(f_StopReasonLock);
  return f_StopReason;
}

void TZAVService::MainQueue_MemoryReportRequest()
{
  try {
    MainQueuePostCode(f_MainQueue, smq_MemoryReport);
    InterruptService();
  } catch (...) {
    ReRaise(u"MainQueue_MemoryReportRequest: ");
  }
}

// fetch_add returns the old value, so ids start at 1, and the 0 that IdOf uses for no context is
// not issued by the first call.
int32_t TZAVService::NextContextId() { return f_LastContextId.fetch_add(1) + 1; }

// The setters run on a command connection's worker: the slot lock keeps the
// heartbeat from emptying a slot and deleting its link meanwhile.
int32_t TZAVService::SetManagerPasswordByIndex(int32_t index, const std::u16string &password)
{
  // Returns 1 for an index out of range or a slot with no present manager, and 0 once the new
  // password is passed on.
  if (index < 0 || index >= ZAVManagerCount) return 1;
  const std::lock_guard<std::mutex> lock(f_ManagersLock);
  TZAVSvcSysMan *m = f_Managers[size_t(index)];
  if (!f_ManagerPresent[size_t(index)] || m == nullptr) return 1;
  m->SysMan_NewPassword(password);
  return 0;
}

int32_t TZAVService::SetManagerEmailByIndex(int32_t index, const std::u16string &email)
{
  if (index < 0 || index >= ZAVManagerCount) return 1;
  const std::lock_guard<std::mutex> lock(f_ManagersLock);
  TZAVSvcSysMan *m = f_Managers[size_t(index)];
  if (!f_ManagerPresent[size_t(index)] || m == nullptr) return 1;
  m->SysMan_NewEmail(email);
  return 0;
}

int32_t TZAVService::SetManagerPasswordByAddress(const std::u16string &address, const std::u16string &password)
{
  // Addresses are compared after ASCII upper-casing both sides. Returns 1 when no present manager
  // matches, 2 when more than one does (then nothing is changed), and 0 when exactly one gets the
  // password.
  const std::u16string want = AsciiUpperCaseU(address);
  const std::lock_guard<std::mutex> lock(f_ManagersLock);
  TZAVSvcSysMan *found = nullptr;
  int n = 0;
  for (int i = 0; i < ZAVManagerCount; ++i) {
    TZAVSvcSysMan *m = f_Managers[size_t(i)];
    if (!f_ManagerPresent[size_t(i)] || m == nullptr) continue;
    if (AsciiUpperCaseU(m->f_Params.ManagerAddress) == want) {
      found = m;
      ++n;
    }
  }
  if (n == 0) return 1;
  if (n > 1) return 2;
  found->SysMan_NewPassword(password);
  return 0;
}

int32_t TZAVService::SetManagerPasswordByAddressEmail(const std::u16string &address, const std::u16string &email,
                                                      const std::u16string &password)
{
  // As above, but both the address and the manager's authentication e-mail must match, so two
  // managers at one address can be told apart.
  const std::u16string wantA = AsciiUpperCaseU(address);
  const std::u16string wantE = AsciiUpperCaseU(email);
  const std::lock_guard<std::mutex> lock(f_ManagersLock);
  TZAVSvcSysMan *found = nullptr;
  int n = 0;
  for (int i = 0; i < ZAVManagerCount; ++i) {
    TZAVSvcSysMan *m = f_Managers[size_t(i)];
    if (!f_ManagerPresent[size_t(i)] || m == nullptr) continue;
    if (AsciiUpperCaseU(m->f_Params.ManagerAddress) == wantA && AsciiUpperCaseU(m->AuthEMail()) == wantE) {
      found = m;
      ++n;
    }
  }
  if (n == 0) return 1;
  if (n > 1) return 2;
  found->SysMan_NewPassword(password);
  return 0;
}

bool TZAVService::IsOwnerInfoDifferent(TZAVSVCContext *context) const
{
  return f_OwnerON != context->f_Callsign || f_OwnerONU != context->f_CallsignUTF8;
}

void TZAVService::SetOwnerInfo(TZAVSVCContext *context)
{
  // Both callsign forms are copied from the context and the owner pass flag is set;
  // IsOwnerInfoDifferent compares the same two fields.
  f_OwnerON = context->f_Callsign;
  f_OwnerONU = context->f_CallsignUTF8;
  f_PassFlags |= zpf_Owner;
}

// ---------------------------------------------------------------------------
// Server-queue posters

void TZAVService::ServQueue_Post(TZAVSVCNetQueueRecordPtr rec, bool wake)
{
  // The raw pointer is pushed while the unique_ptr still owns it and is released only after Push
  // returns, so a throwing Push leaves the record to be freed here.
  f_ServQueue.PushRecord(rec.get());
  rec.release();
  // The list-update posters pass false and so do not interrupt the heartbeat.
  if (wake) InterruptHeartbeat();
}


void TZAVService::ServQueue_ManagerThreadStartStop(TZAVSvcSysMan *manager, uint8_t index, uint8_t started)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ManagerThreadStartStop);
  // f_Second carries the manager, f_Arg1 its slot index and f_Arg2 the started flag.
  rec->f_Second = manager;
  rec->f_Arg1 = index;
  rec->f_Arg2 = started;
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ApplyServIntFlags(TZAVSVCIntFlagsCfgObject *flags)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ApplyServIntFlags);
  rec->f_Target = flags;
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ChannelManagerLogLevel(int32_t index, int32_t level, TZAVSVCCommand *command)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelManagerLogLevel);
  rec->f_Arg1 = index;
  rec->f_Arg2 = level;
  // The command is named by its id, not a pointer, together with its request id.
  rec->f_SourceId = IdOf(command);
  rec->f_RequestId = CmdRequestId(command);
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ChannelManagerAuthEnableDisable(int32_t index, int32_t enable, TZAVSVCCommand *command)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelManagerAuthEnableDisable);
  rec->f_Arg1 = index;
  rec->f_Arg2 = enable;
  rec->f_SourceId = IdOf(command);
  rec->f_RequestId = CmdRequestId(command);
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ChannelInternalFlags(TZAVServNetwork *network, const std::string &key, uint8_t operation,
                                                 int32_t flags, int32_t notFlags, TZAVSVCCommand *command)
{
  // Network in f_Target, key in f_Text1, then operation, flags and notFlags in f_Arg1 to f_Arg3.
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelInternalFlags);
  rec->f_Target = network;
  rec->f_Text1 = key;
  rec->f_Arg1 = operation;
  rec->f_Arg2 = flags;
  rec->f_Arg3 = notFlags;
  rec->f_SourceId = IdOf(command);
  rec->f_RequestId = CmdRequestId(command);
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ConnectClient(int32_t socket, const std::string &peerAddress, int32_t peerPort)
{
  // Socket in f_Arg1, peer port in f_Arg2, peer address in f_Text1. A failure is rethrown with a
  // prefix, and OnClientAccept then closes the socket.
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ServConnectClient);
    rec->f_Text1 = peerAddress;
    rec->f_Arg1 = socket;
    rec->f_Arg2 = peerPort;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ConnectClient: ");
  }
}

void TZAVService::ServQueue_ConnectCommand(int32_t socket, const std::string &peerAddress, int32_t peerPort)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ServConnectCommand);
    rec->f_Text1 = peerAddress;
    rec->f_Arg1 = socket;
    rec->f_Arg2 = peerPort;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ConnectCommand: ");
  }
}

void TZAVService::ServQueue_ChannelAnswer(TZAVSVCContextId command, int32_t requestId, const std::string &text)
{
  try {
    // MakeForCommand fills the source id, request id and text; errors get this function's prefix.
    ServQueue_Post(MakeForCommand(snc_ChannelCommandAnswer, command, requestId, text));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelAnswer: ");
  }
}

void TZAVService::ServQueue_ContextMoveClient(TZAVSVCWrkCtx *context, TZAVServNetwork *network,
                                              const std::string &text, int32_t value)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ContextMoveClient);
    rec->f_SourceId = IdOf(context);
    rec->f_Target = network;
    rec->f_Text1 = text;
    rec->f_RequestId = CmdRequestId(context);
    rec->f_Arg1 = value;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_ContextMoveClient: ");
  }
}

void TZAVService::ServQueue_ChannelSendHugeSound(TZAVSVCCommand *command, TZAVServNetwork *network,
                                                 const std::string &text)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelSendHugeSound);
    rec->f_SourceId = IdOf(command);
    rec->f_Target = network;
    rec->f_Text1 = text;
    rec->f_RequestId = CmdRequestId(command);
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_ChannelSendHugeSound: ");
  }
}

void TZAVService::ServQueue_ChannelMoveClient(TZAVSVCCommand *command, TZAVServNetwork *fromNetwork,
                                              TZAVServNetwork *toNetwork, const std::string &text, int32_t value)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelMoveClient);
    rec->f_SourceId = IdOf(command);
    // fromNetwork goes in f_Second and toNetwork in f_Target.
    rec->f_Second = fromNetwork;
    rec->f_Target = toNetwork;
    rec->f_Text1 = text;
    rec->f_Arg1 = value;
    rec->f_RequestId = CmdRequestId(command);
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_ChannelMoveClient: ");
  }
}

void TZAVService::ServQueue_MoveClientAutoBack(TZAVSVCWrkCtx *context, TZAVServNetwork *currentNetwork,
                                               TZAVServNetwork *backNetwork)
{
  try {
    // The current network goes in f_Second and the back network in f_Target, the same slots as a
    // channel move.
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_MoveClientAutoBack);
    rec->f_SourceId = IdOf(context);
    rec->f_Second = currentNetwork;
    rec->f_Target = backNetwork;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_MoveClientAutoBack: ");
  }
}

namespace {

TZAVSVCNetQueueRecordPtr MakeListUpdate(TZAVServNetworkCommand code, std::vector<void *> &lists, int32_t rewrite)
{
  // The lists are owned by a record from the start: one that cannot be
  // made leaves them to this one, which disposes of them.
  TZAVSVCNetQueueRecord owner(code);
  owner.f_Lists = std::move(lists);
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(code);
  rec->f_Lists = std::move(owner.f_Lists);
  // f_Arg1 carries rewrite; the caller's vector was emptied by the move above.
  rec->f_Arg1 = rewrite;
  return rec;
}

}  // namespace

void TZAVService::ServQueue_UpdateAdminsList(std::vector<void *> lists, int32_t rewrite)
{
  try {
    // The lists are taken by value, moved into the record and posted without waking the heartbeat;
    // the same holds for the other list updates below.
    ServQueue_Post(MakeListUpdate(snc_UpdateAdminsList, lists, rewrite), false);
  } catch (...) {
    ReRaise(u"ServQueue_UpdateAdminsList: ");
  }
}

void TZAVService::ServQueue_UpdateMutesList(std::vector<void *> lists, int32_t rewrite)
{
  try {
    ServQueue_Post(MakeListUpdate(snc_UpdateMutesList, lists, rewrite), false);
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_UpdateMutesList: ");
  }
}

void TZAVService::ServQueue_UpdateBlocksList(std::vector<void *> lists, int32_t rewrite)
{
  try {
    ServQueue_Post(MakeListUpdate(snc_UpdateBlocksList, lists, rewrite), false);
  } catch (...) {
    ReRaise(u"ServQueue_UpdateBlocksList: ");
  }
}

void TZAVService::ServQueue_UpdateRightsList(std::vector<void *> lists, int32_t rewrite)
{
  try {
    ServQueue_Post(MakeListUpdate(snc_UpdateRightsList, lists, rewrite), false);
  } catch (...) {
    ReRaise(u"ServQueue_UpdateRightsList: ");
  }
}

void TZAVService::ServQueue_UpdateModesList(std::vector<int64_t> values, int32_t rewrite)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_UpdateModesList);
    // Modes travel as plain values in f_Values instead of list pointers, so nothing needs
    // disposing if the post fails.
    rec->f_Values = std::move(values);
    rec->f_Arg1 = rewrite;
    ServQueue_Post(std::move(rec), false);
  } catch (...) {
    ReRaise(u"ServQueue_UpdateModesList: ");
  }
}

void TZAVService::ServQueue_UpdateNoticesList(std::vector<void *> lists, int32_t rewrite)
{
  try {
    ServQueue_Post(MakeListUpdate(snc_UpdateNoticesList, lists, rewrite), false);
  } catch (...) {
    ReRaise(u"ServQueue_UpdateNoticesList: ");
  }
}

namespace {

TZAVSVCNetQueueRecordPtr MakeKeyed(TZAVServNetworkCommand code, TZAVServNetwork *network)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(code);
  rec->f_Target = network;
  return rec;
}

}  // namespace

void TZAVService::ServQueue_ChannelMute(const std::string &key, TZAVServNetwork *network, int32_t number, bool on)
{
  try {
    // Mutes and blocks put the key in f_Text2, the number in f_Arg1 and the on flag in f_Arg2;
    // admins and rights put the key in f_Text1 and the flag in f_Arg1.
    auto rec = MakeKeyed(snc_ChannelMute, network);
    rec->f_Arg1 = number;
    rec->f_Text2 = key;
    rec->f_Arg2 = on ? 1 : 0;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelMute: ");
  }
}

void TZAVService::ServQueue_ChannelBlock(const std::string &key, TZAVServNetwork *network, int32_t number, bool on)
{
  try {
    auto rec = MakeKeyed(snc_ChannelBlock, network);
    rec->f_Arg1 = number;
    rec->f_Text2 = key;
    rec->f_Arg2 = on ? 1 : 0;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelBlock: ");
  }
}

void TZAVService::ServQueue_ChannelAdmin(const std::string &key, TZAVServNetwork *network, bool on)
{
  try {
    auto rec = MakeKeyed(snc_ChannelAdmin, network);
    rec->f_Text1 = key;
    rec->f_Arg1 = on ? 1 : 0;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelAdmin: ");
  }
}

void TZAVService::ServQueue_ChannelRightAddDel(const std::string &key, TZAVServNetwork *network, bool on)
{
  try {
    auto rec = MakeKeyed(snc_ChannelRight, network);
    rec->f_Text1 = key;
    rec->f_Arg1 = on ? 1 : 0;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelRightAddDel: ");
  }
}

void TZAVService::ServQueue_ChannelRightMarkUnmark(const std::string &key, TZAVServNetwork *network, bool on)
{
  try {
    auto rec = MakeKeyed(snc_ChannelRightMark, network);
    rec->f_Text1 = key;
    rec->f_Arg1 = on ? 1 : 0;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelRightMarkUnmark: ");
  }
}

void TZAVService::ServQueue_ChannelRightNoticeSet(const std::string &text1, const std::string &text2,
                                                  TZAVServNetwork *network)
{
  try {
    auto rec = MakeKeyed(snc_ChannelRightNoticeSet, network);
    rec->f_Text1 = text1;
    rec->f_Text2 = text2;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelRightNoticeSet: ");
  }
}

void TZAVService::ServQueue_ChannelRightNoticeClear(TZAVServNetwork *network)
{
  try {
    // A clear posts the set code with both texts empty.
    ServQueue_Post(MakeKeyed(snc_ChannelRightNoticeSet, network));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelRightNoticeClear: ");
  }
}

void TZAVService::ServQueue_ChannelConnectListedOnly(TZAVServNetwork *network, int32_t value, TZAVSVCCommand *command)
{
  try {
    // The command is named by its id and request id; f_Arg1 carries the new value.
    auto rec = MakeKeyed(snc_ChannelConnectListedOnly, network);
    rec->f_SourceId = IdOf(command);
    rec->f_RequestId = CmdRequestId(command);
    rec->f_Arg1 = value;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelConnectListedOnly: ");
  }
}

void TZAVService::ServQueue_ChannelTalkMarkedOnly(TZAVServNetwork *network, int32_t value, TZAVSVCCommand *command)
{
  try {
    auto rec = MakeKeyed(snc_ChannelTalkMarkedOnly, network);
    rec->f_SourceId = IdOf(command);
    rec->f_RequestId = CmdRequestId(command);
    rec->f_Arg1 = value;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelTalkMarkedOnly: ");
  }
}

void TZAVService::ServQueue_ChannelDisconnectManagerIdx(int32_t index, TZAVSVCCommand *command)
{
  try {
    // Disconnecting by index puts the index in f_Arg1; disconnecting by address and port puts the
    // address in f_Text1 and the port in f_Arg1.
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelDisconnectManagerIdx);
    rec->f_SourceId = IdOf(command);
    rec->f_RequestId = CmdRequestId(command);
    rec->f_Arg1 = index;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelDisconnectManagerIdx: ");
  }
}

void TZAVService::ServQueue_ChannelDisconnectManagerAddrPort(const std::string &address, int32_t port,
                                                             TZAVSVCCommand *command)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelDisconnectManagerAddrPort);
    rec->f_SourceId = IdOf(command);
    rec->f_RequestId = CmdRequestId(command);
    rec->f_Text1 = address;
    rec->f_Arg1 = port;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelDisconnectManagerAddrPort: ");
  }
}

void TZAVService::ServQueue_ChannelDisconnectNetworkClient(TZAVSVCCommand *command, TZAVServNetwork *network,
                                                           const std::string &clientId)
{
  // There is no try here, so a failure goes on without this function's prefix, as in
  // ServQueue_HandshakeError and ServQueue_ManagerOnOffLine.
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelDisconnectNetworkClient);
  rec->f_SourceId = IdOf(command);
  rec->f_RequestId = CmdRequestId(command);
  rec->f_Target = network;
  rec->f_Text1 = clientId;
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ChannelNetworkLogLevel(TZAVServNetwork *network, int32_t level)
{
  try {
    auto rec = MakeKeyed(snc_ChannelNetworkLogLevel, network);
    rec->f_Arg1 = level;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelNetworkLogLevel: ");
  }
}

void TZAVService::ServQueue_ChannelNetworkManagerMode(TZAVServNetwork *network, int32_t mode)
{
  try {
    auto rec = MakeKeyed(snc_ChannelNetworkManagerMode, network);
    rec->f_Arg1 = mode;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelNetworkManagerMode: ");
  }
}

void TZAVService::ServQueue_ChannelServerManagerMode(int32_t mode)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelServerManagerMode);
    rec->f_Arg1 = mode;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelServerManagerMode: ");
  }
}

void TZAVService::ServQueue_ChannelListNet(TZAVServNetwork *network, TZAVSVCCommand *command)
{
  try {
    auto rec = MakeKeyed(snc_ChannelListNet, network);
    rec->f_SourceId = IdOf(command);
    rec->f_RequestId = CmdRequestId(command);
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelListNet: ");
  }
}

namespace {

TZAVSVCNetQueueRecordPtr MakeFromCommand(TZAVServNetworkCommand code, TZAVSVCCommand *command)
{
  // A command record with an empty text; the list, thread, flush, reread and memory-report
  // requests below use it.
  return MakeForCommand(code, IdOf(command), CmdRequestId(command), std::string());
}

}  // namespace

void TZAVService::ServQueue_ChannelListServer(TZAVSVCCommand *command)
{
  try {
    ServQueue_Post(MakeFromCommand(snc_ChannelListServer, command));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelListServer: ");
  }
}

void TZAVService::ServQueue_ChannelThreads(TZAVSVCCommand *command)
{
  try {
    ServQueue_Post(MakeFromCommand(snc_ChannelThreads, command));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelThreads: ");
  }
}

void TZAVService::ServQueue_ChannelFlushData(TZAVSVCCommand *command)
{
  try {
    ServQueue_Post(MakeFromCommand(snc_ChannelFlushData, command));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelFlushData: ");
  }
}

void TZAVService::ServQueue_ChannelReread(TZAVSVCMainQueueCommand code, const std::u16string &fileName,
                                          TZAVSVCCommand *command)
{
  try {
    TZAVSVCNetQueueRecordPtr rec = MakeFromCommand(snc_ChannelReread, command);
    // f_Arg1 keeps the main-queue command code of the reread, and f_Text1 the file name as UTF-8.
    rec->f_Arg1 = code;
    rec->f_Text1 = Utf16ToUtf8(fileName);
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelReread: ");
  }
}

void TZAVService::ServQueue_RereadDone(TZAVSVCMainQueueRec *rec, const std::string &text)
{
  // The record carried over from the reread is reused when there is one, with its own source and
  // request ids; otherwise one is made from the main-queue record's command and request ids.
  TZAVSVCNetQueueRecordPtr done = std::move(rec->f_Done);
  if (done == nullptr) done = MakeForCommand(snc_RereadDone, rec->f_CommandId, rec->f_RequestId, std::string());
  // f_Arg1 gets the reread's code and f_Text1 the answer text, overwriting what a reused record
  // held.
  done->f_Arg1 = rec->f_Code;
  done->f_Text1 = text;  // an answer fits into the string itself
  // A flush and the changes taken after the reread wait for this record:
  // it must arrive, behind the lists posted before it.
  for (bool logged = false;;) {
    // The push is retried every 10 ms until it succeeds; only the first failure is logged, and a
    // failure of that logging is ignored.
    try {
      f_ServQueue.PushRecord(done.get());
      done.release();
      break;
    } catch (...) {
      if (!logged) {
        logged = true;
        try {
          _tr_LogError(u"ServQueue_RereadDone: " + CurrentExceptionText());
        } catch (...) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The heartbeat is woken once the record is queued.
  InterruptHeartbeat();
}

void TZAVService::ServQueue_ChannelMemoryReportRequest(TZAVSVCCommand *command)
{
  try {
    ServQueue_Post(MakeFromCommand(snc_ChannelMemoryReportRequest, command));
  } catch (...) {
    ReRaise(u"ServQueue_ChannelMemoryReportRequest: ");
  }
}

void TZAVService::ServQueue_HandshakeClient(TZAVSVCWrkCtx *context)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_HandshakeClient);
    rec->f_SourceId = IdOf(context);
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_HandshakeClient: ");
  }
}

void TZAVService::ServQueue_HandshakeError(TZAVSVCWrkCtx *context, const std::string &answer)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_HandshakeError);
  rec->f_SourceId = IdOf(context);
  rec->f_Text1 = answer;
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_ClientContextDisconnected(TZAVSVCWrkCtx *context, TZAVSVCWorker *worker)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ClientDisconnected);
    rec->f_SourceId = IdOf(context);
    // f_Second carries the worker that served the context.
    rec->f_Second = worker;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_ClientContextDisconnected: ");
  }
}

void TZAVService::ServQueue_CommandContextDisconnected(TZAVSVCWrkCtx *command, TZAVSVCWorker *worker)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_CommandDisconnected);
    rec->f_SourceId = IdOf(command);
    rec->f_Second = worker;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_CommandContextDisconnected: ");
  }
}

void TZAVService::ServQueue_WorkerStartHot()
{
  try {
    ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ServWorkerStartHot));
  } catch (...) {
    ReRaise(u"ServQueue_WorkerStartHot: ");
  }
}

void TZAVService::ServQueue_WorkerWillRejectContex(TZAVSVCWorker *worker)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ServWorkerRejectedContex);
    // The worker goes in f_Target here; the worker events below put it in f_Second instead.
    rec->f_Target = worker;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_WorkerWillRejectContex: ");
  }
}

void TZAVService::ServQueue_WorkerWillAcceptContext(TZAVSVCWorker *fromWorker, TZAVSVCWorker *toWorker,
                                                    TZAVSVCWrkCtx *context)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ServWorkerWillAcceptContext);
    // The worker giving up the context goes in f_Second, the one taking it in f_Target, and the
    // context by its id.
    rec->f_Second = fromWorker;
    rec->f_Target = toWorker;
    rec->f_SourceId = IdOf(context);
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_WorkerWillAcceptContext: ");
  }
}

void TZAVService::ServQueue_WorkerIdle(TZAVSVCWorker *worker)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ServWorkerIdle);
    rec->f_Second = worker;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_WorkerIdle: ");
  }
}

void TZAVService::ServQueue_WorkerTerminated(TZAVSVCWorker *worker)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ServWorkerTerminated);
    rec->f_Second = worker;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_WorkerTerminated: ");
  }
}

void TZAVService::ServQueue_ManagerAnswer(TZAVServNetwork *network, TZAVSVCContextId context, int32_t requestId,
                                          TZAVManagerAnswerCode kind, uint8_t managerIndex, const std::string &text,
                                          int32_t value, int32_t extra)
{
  try {
    // Network in f_Target, then the context id and request id, the answer kind in f_Arg1, the
    // manager index in f_Arg2, the text in f_Text2, the value in f_Arg3 and extra in f_Extra.
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ManagerAnswer);
    rec->f_Target = network;
    rec->f_SourceId = context;
    rec->f_RequestId = requestId;
    rec->f_Arg1 = kind;
    rec->f_Arg2 = managerIndex;
    rec->f_Text2 = text;
    rec->f_Arg3 = value;
    rec->f_Extra = extra;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_ManagerAnswer: ");
  }
}

void TZAVService::ServQueue_ManagerConfirmEmail(const std::string &block, int32_t mask)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ManagerConfirmEmail);
    rec->f_Text1 = block;
    rec->f_Arg1 = mask;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"TZAVService.ServQueue_ManagerConfirmEmail: ");
  }
}

void TZAVService::ServQueue_ManagerOnOffLine(int32_t index, int32_t online)
{
  auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ManagerOnOffLine);
  rec->f_Arg1 = index;
  rec->f_Arg2 = online;
  ServQueue_Post(std::move(rec));
}

void TZAVService::ServQueue_MemoryReportAnswerLine(const std::string &line)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_MemoryReportAnswerLine);
    rec->f_Text1 = line;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_MemoryReportAnswerReady: ");
  }
}

void TZAVService::ServQueue_MemoryReportAnswerReady(int32_t kind, void *object)
{
  try {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_MemoryReportAnswerReadyEvent);
    rec->f_Arg1 = kind;
    // kind goes in f_Arg1 and the object pointer in f_Second.
    rec->f_Second = object;
    ServQueue_Post(std::move(rec));
  } catch (...) {
    ReRaise(u"ServQueue_MemoryReportAnswerReady: ");
  }
}

// ---------------------------------------------------------------------------
// Setters

void TZAVService::SetServerOwnerEMail(const std::u16string &value)
{
  ServerOwnerEMail = value;
  uint8_t digest[16];
  // An empty address gives an empty owner id; otherwise the id is computed from its low-byte form,
  // and an ASCII upper-cased copy is kept alongside.
  f_ServerOwnerId = value.empty() ? std::string() : ZAVSourceIdFromStringEx(UnicodeToLowBytes(value), digest);
  f_ServerOwnerEMailUpper = AsciiUpperCaseU(value);
}

namespace {

std::string HostBytes(const std::u16string &value)
{
  try {
    // Host names go through IDN conversion to ASCII; when that throws, UnicodeToLowBytes of the
    // value is used instead.
    return IDNToASCII(value);
  } catch (...) {
    return UnicodeToLowBytes(value);
  }
}

}  // namespace

void TZAVService::SetPresentServerAddress(const std::u16string &value)
{
  PresentServerAddress = value;
  PresentServerAddressA = HostBytes(value);
}

void TZAVService::SetPresentServerPort(const std::u16string &value)
{
  PresentServerPort = value;
  PresentServerPortA = UnicodeToLowBytes(value);
}

void TZAVService::SetBackupServerAddress(const std::u16string &value)
{
  BackupServerAddress = value;
  BackupServerAddressA = HostBytes(value);
}

void TZAVService::SetBackupServerPort(const std::u16string &value)
{
  BackupServerPort = value;
  BackupServerPortA = UnicodeToLowBytes(value);
}

void TZAVService::SetServerCharsetName(const std::u16string &value)
{
  f_ServerCharsetName = value;
  // The name is stored here and, once the networks list exists, in the list too;
  // GetServerCharsetName prefers the list's copy.
  if (f_NetworksList != nullptr) f_NetworksList->ServerCharsetName = value;
}

std::u16string TZAVService::GetServerCharsetName() const
{
  if (f_NetworksList != nullptr) return f_NetworksList->ServerCharsetName;
  return f_ServerCharsetName;
}

void TZAVService::SetManagerSecondaryAuthTime(int32_t seconds)
{
  // Clamped seconds times 1000: e.g. 40 seconds, if within the clamp's range, gives 40000, the
  // constructor's default.
  ManagerSecondaryAuthTime = ClampManagerSecondaryAuthTime(seconds) * 1000;
}

void TZAVService::SetConfigFileName(const std::u16string &value) { ConfigFileName = ResolvePath(value, f_ProgramDir); }

void TZAVService::SetMaxSpeechTime(int32_t seconds)
{
  // Seconds and a millisecond copy are both kept; the clamp applies before the multiplication.
  MaxSpeechTime = ClampMaxSpeechTime(seconds);
  MaxSpeechTimeMs = MaxSpeechTime * 1000;
}

void TZAVService::SetSpeechPause(int32_t ms) { SpeechPause = ClampSpeechPause(ms); }
void TZAVService::SetQuarantineTime(int32_t ms) { QuarantineTime = ClampQuarantineTime(ms); }

void TZAVService::SetClientActivityTimeout(int32_t seconds)
{
  ClientActivityTimeout = ClampClientActivityTimeout(seconds);
  ClientActivityTimeoutMs = ClientActivityTimeout * 1000;
}

void TZAVService::SetClientHandshakeTimeout(int32_t seconds)
{
  ClientHandshakeTimeout = ClampClientHandshakeTimeout(seconds);
  ClientHandshakeTimeoutMs = ClientHandshakeTimeout * 1000;
}

void TZAVService::SetMaxWaitConnections(int32_t value) { MaxWaitConnections = ClampMaxWaitConnections(value); }

void TZAVService::SetTempDir(const std::u16string &value)
{
  std::u16string dir = value;
  // A value that trims to nothing falls back to the system temporary directory; any other value is
  // resolved as given, untrimmed.
  if (TrimU(dir).empty()) dir = TrimU(SystemCharsetToUnicode(GetTempDirectory()));
  TempDir = ResolveDirectory(dir);
}

void TZAVService::SetDataDir(const std::u16string &value) { DataDir = ResolveDirectory(value); }
void TZAVService::SetNetworksFileName(const std::u16string &value) { NetworksFileName = ResolvePath(value, f_ProgramDir); }
void TZAVService::SetIntFlagsFileName(const std::u16string &value) { IntFlagsFileName = ResolvePath(value, f_ProgramDir); }
// Relative data file names resolve against DataDir as it is when the setter runs, so SetDataDir
// must come first.
void TZAVService::SetAdminsFileName(const std::u16string &value) { AdminsFileName = ResolvePath(value, DataDir); }
void TZAVService::SetMutesFileName(const std::u16string &value) { MutesFileName = ResolvePath(value, DataDir); }
void TZAVService::SetBlocksFileName(const std::u16string &value) { BlocksFileName = ResolvePath(value, DataDir); }
void TZAVService::SetModesFileName(const std::u16string &value) { ModesFileName = ResolvePath(value, DataDir); }
void TZAVService::SetRightsFileName(const std::u16string &value) { RightsFileName = ResolvePath(value, DataDir); }
void TZAVService::SetNoticesFileName(const std::u16string &value) { NoticesFileName = ResolvePath(value, DataDir); }
void TZAVService::SetOwnerFileName(const std::u16string &value) { OwnerFileName = ResolvePath(value, DataDir); }

void TZAVService::SetDataChangeScript(const std::u16string &value)
{
  // A blank value means no script; otherwise the trimmed value is resolved against the program
  // directory.
  DataChangeScript = TrimU(value).empty() ? std::u16string() : ResolvePath(TrimU(value), f_ProgramDir);
}

void TZAVService::SetManagerParams(const TZAVSvcSysmanParamsArray &params)
{
  // Copies each given parameter set into the slot of the same index; slots beyond params.size()
  // keep what they held.
  for (size_t i = 0; i < params.size(); ++i) CopySysmanParams(params[i], f_ManagerParams[i]);
}
