// A thread that listens on any number of TCP addresses at once.
//
// Each address is a TSynapseBinding with a name and an accept handler. On
// request (StartListening) the thread opens a listening socket for every
// binding, sleeps on its own waiter until connections arrive, accepts every
// pending connection and hands the new socket (non-blocking, close-on-exec)
// with the peer's and the local raw address (4 or 16 bytes, IPv4-mapped
// peers as 4) to the binding's handler, which owns it from then on. On
// request (StopListening) it closes all listening sockets again; after an
// accept error, a failed wait or an exception in a pass it closes and
// reopens all of them by itself. Accept errors of a single failed
// connection (the network errors Linux passes on through accept) count as
// "nothing pending". A binding that cannot be opened (port in use, IPv6
// missing) is reported through OnBindError and the others open all the same.
//
// Out of descriptors, a waiting connection is refused at once instead of
// being left in the kernel's queue: the thread keeps one reserved
// descriptor (on the null device), and when accept fails with EMFILE or
// ENFILE it gives the reserve up, accepts the connection, closes it (the
// peer sees the close at once) and takes the reserve back, as long as
// connections wait. With a descriptor guard set (SetDescriptorGuard), a
// connection whose descriptor lies among the last Guard descriptors below
// the process's limit is closed at once the same way, so that the other
// threads of the process always find that many free. Only when even the
// reserve cannot be had (or memory is short: ENOBUFS, ENOMEM) does
// accepting pause for about 100 ms, the listening sockets taken out of the
// wait meanwhile, as reopening would neither help nor stop the readiness
// of the waiting connection. A shortage is reported through OnError at
// most once every 5 seconds: "accept: " and the error's text, followed by
// "; connections refused: " and their number since the previous report
// when connections were refused; a count still pending is reported when
// its 5 seconds are over, or when the bindings are closed.
//
// Every event may be empty and runs on the listener thread. StartListening,
// StopListening and TerminateAndWake may be called from any thread (an
// event handler included); the bindings are added before listening begins.
// A stop request cancels a pending reopen, and OnStopAll is raised once for
// it even when nothing was listening, so a stop never waits for an event
// that does not come. A request that arrives while the thread opens, closes
// or handles an error is never dropped with the one being handled: a start
// that comes during an opening in which nothing opened gets an opening of
// its own, a stop still gets its OnStopAll, and a termination closes
// whatever is open (raising OnStopAll for it) before the thread ends.
//
// The owner creates the thread, sets Backlog and the events, calls Start,
// adds the bindings and then asks it to listen; at the end it calls
// TerminateAndWake and Join.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qen_blcksock.h"
#include "qen_exception.h"
#include "qen_snps_types.h"
#include "qen_thread.h"
#include "qen_waiter2_socket.h"

// Receives one accepted connection: the descriptor (the handler's from now
// on), the peer's raw address and port, the local raw address and port, the
// binding's name.
using TSynapseAcceptEvent =
    std::function<void(int Socket, const std::string &PeerAddr, int32_t PeerPort, const std::string &LocalAddr,
                       int32_t LocalPort, const std::u16string &BindingName)>;

class TSynapseBinding {
 public:
  TSynapseBinding(std::u16string name, std::u16string address, std::u16string port, bool ipv6, bool v6Only,
                  TSynapseAcceptEvent onAccept);

  std::u16string Name;     // handed to OnAccept ("Client", "Command")
  std::u16string Address;  // "::0", "0.0.0.0", "::1", "127.0.0.1" or any address text
  std::u16string Port;     // the port as text
  bool IPv6;               // the address is an IPv6 address
  bool V6Only;             // with IPv6: the socket takes IPv6 only
  TSynapseAcceptEvent OnAccept;  // may be empty: accepted sockets are closed

  // Listener thread only.
  std::unique_ptr<TBlockSocket> Socket;       // the listening socket while open
  PWaiter2Resource WaiterResource = nullptr;  // its registration while listening
  bool Readable = false;                      // connections are waiting
};

class TSynapseListenerThread : public TQenThread {
 public:
  static constexpr int32_t MaxBindings = 60;  // the waiter's registrations

  using TNotifyEvent = std::function<void(TSynapseListenerThread *Sender)>;
  using TBindingEvent = std::function<void(TSynapseListenerThread *Sender, TSynapseBinding *Binding)>;
  using TBindErrorEvent =
      std::function<void(TSynapseListenerThread *Sender, TSynapseBinding *Binding, const Exception &E)>;
  using TTextEvent = std::function<void(TSynapseListenerThread *Sender, const std::u16string &Text)>;
  using TInvalidPeerEvent = std::function<void()>;

  // Options bit 0: raise OnBindingListening and OnBindingClosed. Backlog
  // 1024; a waiter for 60 resources. The thread runs after Start and sleeps
  // until it is asked to listen.
  explicit TSynapseListenerThread(int32_t Options);
  // Asks the thread to end, waits for it and frees every binding.
  ~TSynapseListenerThread() override;

  // Raises Exception "Already listening" while listening; else appends the
  // binding (the thread owns it).
  void AddBinding(std::unique_ptr<TSynapseBinding> Binding);
  TSynapseBinding *AddNewBinding(const std::u16string &Name, const std::u16string &Address,
                                 const std::u16string &Port, bool IPv6, bool V6Only, TSynapseAcceptEvent OnAccept);
  // ipver_46: "::0" (IPv6 only) then "0.0.0.0"; ipver_6: "::0" (IPv6 only);
  // ipver_4: "0.0.0.0".
  void AddAnyBindings(const std::u16string &Name, const std::u16string &Port, TSynapseListenerIPVersions IPVersion,
                      TSynapseAcceptEvent OnAccept);
  // The same with "::1" and "127.0.0.1".
  void AddLoopbackBindings(const std::u16string &Name, const std::u16string &Port,
                           TSynapseListenerIPVersions IPVersion, TSynapseAcceptEvent OnAccept);

  void StartListening();
  void StopListening();
  // Marks the thread terminated and wakes it; the owner then joins it.
  void TerminateAndWake();

  bool Running() const { return f_Running.load(); }
  bool Ended() const { return f_Ended.load(); }
  bool Listening() const { return f_Listening.load(); }
  bool ListenRequested() const { return f_ListenRequested.load(); }
  bool ReopenPending() const { return f_ReopenPending.load(); }
  int32_t Backlog() const { return f_Backlog.load(); }
  // Read when the bindings are opened.
  void SetBacklog(int32_t Backlog) { f_Backlog.store(Backlog); }
  int32_t Options() const { return f_Options; }
  // Connections whose descriptor would lie among the last Guard descriptors
  // below the process's descriptor limit are refused (0: none are).
  void SetDescriptorGuard(int32_t Guard) { f_DescriptorGuard.store(Guard); }
  int32_t DescriptorGuard() const { return f_DescriptorGuard.load(); }
  // Connections refused for want of descriptors since the thread began.
  int64_t RefusedConnections() const { return f_RefusedTotal.load(); }
  // How often a descriptor shortage is reported at most, and how long
  // accepting pauses when a waiting connection can be neither accepted nor
  // refused.
  static constexpr int32_t ShortageReportMs = 5000;
  static constexpr int32_t AcceptPauseMs = 100;
  TWaiter2Socket &Waiter() { return *f_Waiter; }
  // The bindings in the order added (they live as long as the thread object).
  std::vector<TSynapseBinding *> GetBindings();

  // Events (set before StartListening).
  TInvalidPeerEvent OnInvalidPeer;      // an accepted connection had no usable peer address
  TBindErrorEvent OnBindError;          // opening a binding failed
  TBindingEvent OnBindingListening;     // a binding listens now (Options bit 0)
  TBindingEvent OnBindingClosed;        // a binding was closed (Options bit 0)
  TTextEvent OnError;                   // accept-side errors and errors of the loop
  TNotifyEvent OnThreadEnd;             // the thread body ends
  TNotifyEvent OnStopAll;               // all bindings closed on request, no reopening
  TNotifyEvent OnStartAll;              // at least one binding listens after an opening
  TTextEvent OnLog;                     // informational text (the thread raises none)

 protected:
  void Execute() override;

 private:
  void OpenAll();
  void OpenBinding(TSynapseBinding *B);
  void CloseAll();
  void AcceptLoop();
  // Accepts what is pending on the readable bindings; true after a resource
  // error that no refusal could answer (out of memory, or out of
  // descriptors without the reserve), when accepting should pause.
  bool AcceptPending();
  // Out of descriptors (Error EMFILE or ENFILE): refuses the next waiting
  // connection of B with the reserved descriptor.
  // rf_Again: the connection was gone by then, the next may wait;
  // rf_Failed: not even the reserve gave a descriptor.
  enum TRefusal { rf_Refused, rf_Again, rf_NonePending, rf_Failed };
  TRefusal RefuseWithReserve(TSynapseBinding *B, int Error);
  // The descriptor of an accepted connection lies in the guard band.
  bool InGuardBand(int Socket);
  void TakeReserve();
  // Counts a shortage (and a refused connection) and reports it when due.
  void NoteShortage(int Error, bool Refused);
  // Reports the shortages counted since the last report when 5 seconds
  // have passed since it (at once with Force); nothing when none is due.
  void ReportShortage(bool Force);
  // Milliseconds until the pending report is due; -1 when none is pending.
  int32_t ShortageReportDueIn();
  // Waits about 100 ms without watching the listening sockets; a request
  // (stop, terminate) ends the pause at once.
  void PauseAccepting();
  void HandleAccepted(TSynapseBinding *B, int Socket);
  // After an error: the accept loop ends and closes every binding; they are
  // opened again unless a stop request came before.
  void RequestReopen();
  // Notes the request count when a pass begins acting on the flags.
  void NoteRequests();
  // Gives up the listen request the pass acted on, unless StartListening or
  // StopListening came since (their flags then stand for the next pass).
  void DropListenRequest();
  // After the loop: closes what is still open and answers a pending stop.
  void CloseAtEnd();
  void ReportError(const std::u16string &Text);

  int32_t f_Options;
  std::atomic<bool> f_Running{false};
  std::atomic<bool> f_Ended{false};
  std::atomic<bool> f_Listening{false};
  std::atomic<bool> f_ListenRequested{false};
  std::atomic<bool> f_ReopenPending{false};
  std::atomic<bool> f_StopPending{false};  // a stop request not yet answered by OnStopAll
  std::mutex f_RequestLock;                // orders the request flags' changes
  // Bumped under f_RequestLock by every StartListening and StopListening, so
  // the thread can tell whether the flags changed while it was busy.
  std::atomic<uint64_t> f_RequestCount{0};
  uint64_t f_ActedCount = 0;  // listener thread only: the count a pass acts on
  // Listener thread only: an error asked for the bindings to be closed; the
  // accept loop ends whatever requests arrive after it.
  bool f_MustClose = false;
  std::mutex f_BindingsLock;               // guards the list, not the bindings
  std::vector<std::unique_ptr<TSynapseBinding>> f_Bindings;
  std::vector<TSynapseBinding *> f_Active;  // listener thread only
  std::atomic<int32_t> f_Backlog{1024};
  std::unique_ptr<TWaiter2Socket> f_Waiter;
  // Descriptor shortage (listener thread only, but the atomics).
  std::atomic<int32_t> f_DescriptorGuard{0};
  std::atomic<int64_t> f_RefusedTotal{0};
  int f_ReserveFd = -1;            // the reserved descriptor, -1 when not held
  int64_t f_NoFileLimit = -1;      // the soft descriptor limit last read
  bool f_ShortagePending = false;  // a shortage not reported yet
  bool f_ShortageReported = false; // a report was made (at f_ShortageTick)
  int f_ShortageError = 0;         // the error of the last shortage
  int64_t f_ShortageRefused = 0;   // refusals since the last report
  TQenTick32 f_ShortageTick = 0;
};
