// The base of the program's own TCP socket classes: a descriptor with its
// address family, socket options that may be set before the descriptor
// exists, address resolution through the socket layer (qen_resolve), bind,
// listen, accept, close, readiness waits and the last error with its text.
//
// Errors never escape as system error numbers alone: every operation leaves
// LastError (0, an errno value or SockErrHostNotFound) and runs the error
// check, which reports HR_Error through OnStatus and, when RaiseExcept is
// set, raises ESynapseError. Status reports go to OnStatus (may be empty).
//
// Socket options (non-blocking mode, address reuse, linger, IPv6-only,
// TCP_NODELAY, buffer sizes) are remembered: one set while there is no
// descriptor is applied when the descriptor is created, one set on an open
// socket is applied at once, and all of them are applied again to every new
// descriptor the object creates (so a socket that is closed and connected
// again keeps its modes).
//
// Classes that add connection paths derive from TBlockSocket: the creation
// step calls the virtual DoSocketCreated right after socket() (before the
// HR_SocketCreate report and before the options are applied); CanRead,
// CanWrite, CloseSocket, Listen and Accept are virtual.
//
// A socket belongs to one thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qen_exception.h"
#include "qen_resolve.h"

// Status reports of a socket.
enum THookSocketReason : uint8_t {
  HR_ResolvingBegin,  // Value: IP + ":" + port being resolved
  HR_ResolvingEnd,    // Value: the resolved address + ":" + port
  HR_SocketCreate,    // Value: "IPv4" or "IPv6"
  HR_SocketClose,
  HR_Bind,            // Value: IP + ":" + port
  HR_Connect,         // Value: IP + ":" + port
  HR_CanRead,
  HR_CanWrite,
  HR_Listen,
  HR_Accept,
  HR_ReadCount,
  HR_WriteCount,
  HR_Wait,
  HR_Error,           // Value: SocketErrorText of the error
};

// Address family a socket resolves with.
enum TSocketFamily : uint8_t {
  SF_Any,  // AF_UNSPEC
  SF_IP4,  // AF_INET
  SF_IP6,  // AF_INET6
};

int SocketFamilyToAF(TSocketFamily Family);

// Raised by the error check when RaiseExcept is set: the message is
// SocketErrorMessage of the code, ErrorCode the code, ErrorMessage the
// system's text.
class ESynapseError : public Exception {
 public:
  ESynapseError(int errorCode, std::u16string errorMessage, std::u16string message);
  const char *ClassName() const noexcept override { return "ESynapseError"; }
  int ErrorCode() const noexcept { return f_ErrorCode; }
  const std::u16string &ErrorMessage() const noexcept { return f_ErrorMessage; }

 private:
  int f_ErrorCode;
  std::u16string f_ErrorMessage;
};

class TBlockSocket;
using THookSocketStatus =
    std::function<void(TBlockSocket *Sender, THookSocketReason Reason, const std::u16string &Value)>;

class TBlockSocket {
 public:
  // A TCP stream socket without descriptor, family SF_Any, PreferIP4 on,
  // RaiseExcept off.
  TBlockSocket();
  TBlockSocket(const TBlockSocket &) = delete;
  TBlockSocket &operator=(const TBlockSocket &) = delete;
  // Closes the descriptor (no status report).
  virtual ~TBlockSocket();

  // ---- Properties ----
  int Socket() const { return f_Socket; }
  bool IP6Used() const { return f_IP6Used; }
  TSocketFamily Family() const { return f_Family; }
  void SetFamily(TSocketFamily Family) { f_Family = Family; }
  bool PreferIP4() const { return f_PreferIP4; }
  void SetPreferIP4(bool On) { f_PreferIP4 = On; }
  bool RaiseExcept() const { return f_RaiseExcept; }
  void SetRaiseExcept(bool On) { f_RaiseExcept = On; }
  int SocketType() const { return f_SocketType; }
  int SocketProtocol() const { return f_SocketProtocol; }
  int LastError() const { return f_LastError; }
  const std::u16string &LastErrorDesc() const { return f_LastErrorDesc; }
  const THookSocketStatus &OnStatus() const { return f_OnStatus; }
  void SetOnStatus(THookSocketStatus OnStatus) { f_OnStatus = std::move(OnStatus); }

  // ---- Socket options (remembered; see the unit comment) ----
  bool NonBlockMode() const { return f_NonBlockMode; }
  void SetNonBlockMode(bool On);
  // SO_REUSEADDR.
  void EnableReuse(bool On);
  // SO_LINGER with Seconds.
  void SetLinger(bool Enable, int Seconds);
  // IPV6_V6ONLY (IPv6 descriptors only; set before bind).
  void SetIPv6Only(bool On);
  // TCP_NODELAY.
  void SetNoDelay(bool On);
  void SetSendBufferSize(int Size);
  void SetRecvBufferSize(int Size);

  // ---- Error state ----
  void ResetLastError();
  void SetLastError(int Error) { f_LastError = Error; }
  // The error check after an operation: LastErrorDesc := the text of
  // LastError; 0, EAGAIN and EINPROGRESS end here; otherwise HR_Error with
  // SocketErrorText of the error and, with RaiseExcept, ESynapseError.
  void ExceptCheck();
  // The text of an error code: the system's text, "Host not found" for
  // SockErrHostNotFound, "Unknown Error (n)" for a code the system does not
  // know.
  static std::u16string GetErrorDesc(int Error);

  // ---- Addresses (through the socket layer) ----
  // HR_ResolvingBegin; LastError := the resolution's result; Sin filled;
  // HR_ResolvingEnd with the resolved address and port.
  void SetSin(TVarSin &Sin, const std::u16string &IP, const std::u16string &Port);
  std::u16string GetSinIP(const TVarSin &Sin) const;
  int GetSinPort(const TVarSin &Sin) const;
  // The system's host name; "127.0.0.1" when there is none.
  std::u16string LocalName() const;
  // The addresses of Name for this socket's family; empty, with LastError
  // set, when the name does not resolve.
  void ResolveNameToIP(const std::u16string &Name, std::vector<std::u16string> &IPList);
  // Reads the local (and remote) address of the descriptor into LocalSin
  // (RemoteSin).
  void GetSinLocal();
  void GetSinRemote();
  void GetSins();
  const TVarSin &LocalSin() const { return f_LocalSin; }
  const TVarSin &RemoteSin() const { return f_RemoteSin; }
  std::u16string GetLocalSinIP() const { return GetSinIP(f_LocalSin); }
  int GetLocalSinPort() const { return GetSinPort(f_LocalSin); }
  std::u16string GetRemoteSinIP() const { return GetSinIP(f_RemoteSin); }
  int GetRemoteSinPort() const { return GetSinPort(f_RemoteSin); }

  // ---- Operations ----
  // Resolves IP and Port, creates the descriptor for the address's family
  // when there is none (options applied), binds; HR_Bind on success.
  void Bind(const std::u16string &IP, const std::u16string &Port);
  // listen() with Backlog; HR_Listen.
  virtual void Listen(int Backlog = SOMAXCONN);
  // Accepts one connection (non-blocking, close-on-exec): the new
  // descriptor, or -1 with LastError (EAGAIN when none is pending).
  virtual int Accept();
  // Closes the descriptor (HR_SocketClose); the options stay remembered.
  virtual void CloseSocket();
  // Closes at once, without a graceful shutdown.
  virtual void AbortSocket();
  // Readiness of the descriptor within Timeout ms (-1: no limit), by poll.
  // False with LastError 0 on timeout, or with the error of the wait.
  virtual bool CanRead(int Timeout);
  virtual bool CanWrite(int Timeout);

 protected:
  // Creates the descriptor for Sin's family unless there is one: socket()
  // (close-on-exec), DoSocketCreated, HR_SocketCreate, then the options.
  // LastError tells the result; the error check follows.
  void InternalCreateSocket(const TVarSin &Sin);
  // Called right after socket() succeeded, before the status report and the
  // options.
  virtual void DoSocketCreated(int Socket) {}
  virtual void DoStatus(THookSocketReason Reason, const std::u16string &Value);
  // 0 or errno for a system call's result.
  static int SockCheck(int Result);

  struct TSocketOption {
    int Kind;
    bool On;
    int Value;
  };
  // Remembers an option and applies it at once when the descriptor exists.
  void SetOption(int Kind, bool On, int Value);
  // Applies one option; 0 or errno.
  int ApplyOption(const TSocketOption &Option);
  // Applies every remembered option; the first failure's errno (or 0).
  int ApplyOptions();

  int f_Socket = -1;
  bool f_IP6Used = false;
  TSocketFamily f_Family = SF_Any;
  bool f_PreferIP4 = true;
  bool f_RaiseExcept = false;
  bool f_NonBlockMode = false;
  int f_SocketType = SOCK_STREAM;
  int f_SocketProtocol = 0;  // IPPROTO_TCP, set by the constructor
  int f_LastError = 0;
  std::u16string f_LastErrorDesc;
  THookSocketStatus f_OnStatus;
  TVarSin f_LocalSin{};
  TVarSin f_RemoteSin{};
  std::vector<TSocketOption> f_Options;
};
