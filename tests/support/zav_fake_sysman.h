// A scripted fake system manager for tests: a TCP server on a loopback
// port that speaks the manager's side of the link. It answers the "SC:"
// registration with a result code, extension flags and a challenge, checks
// the challenge answer, answers "P" with "F", and answers each client request
// ("CC:"/"ZC:") from a queue of scripted lines (or a default, or not at all).
// Every line it receives is recorded with its time. The test may send raw
// bytes (extra answers, over-long lines), close the connection, or stop
// reading.
//
//   ZavFakeSysMan fake;
//   fake.SetMEF("8");
//   ... "[Manager]\nManagerAddress=127.0.0.1\nManagerPort=" + std::to_string(fake.Port()) ...
//   ASSERT_TRUE(fake.WaitForLine("ZN:", 10000));
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ZavFakeSysManLine {
  int64_t Ms = 0;       // milliseconds since the fake started
  int Connection = 0;   // 1 for the first accepted connection, and so on
  std::string Line;     // without CR LF
};

class ZavFakeSysMan {
 public:
  ZavFakeSysMan();
  ~ZavFakeSysMan();
  ZavFakeSysMan(const ZavFakeSysMan &) = delete;
  ZavFakeSysMan &operator=(const ZavFakeSysMan &) = delete;

  int Port() const { return f_Port; }

  // ---- script (any time) ----
  // The <AL> code of the registration answer.
  void SetCode(int code);
  // The <MEF> value as text ("" leaves the item out).
  void SetMEF(const std::string &mef);
  // The 8-character challenge.
  void SetChallenge(const std::string &kp);
  // Queues answer lines for the next client requests (in order).
  void QueueAnswer(const std::string &line);
  // The answer when the queue is empty ("" withholds it).
  void SetDefaultAnswer(const std::string &line);
  // Whether "P" gets "F" (default yes).
  void SetAnswerPings(bool on);
  // While set, the fake reads nothing more from the connection.
  void SetStopReading(bool on);
  // Client answers go out this many milliseconds after their request
  // (0: at once); answers still waiting when the connection closes are lost.
  void SetAnswerDelay(int ms);

  // ---- actions ----
  // Writes raw bytes to the current connection.
  bool SendRaw(const std::string &bytes);
  // Closes the current connection.
  void CloseConnection();
  // Writes raw bytes and closes the connection at once after them (an
  // answer cut short by the manager's end).
  bool SendRawAndClose(const std::string &bytes);

  // ---- observations ----
  std::vector<ZavFakeSysManLine> Lines() const;
  // Lines of every connection that begin with Prefix.
  std::vector<std::string> LinesWith(const std::string &prefix) const;
  int Connections() const { return f_Connections.load(); }
  // Client answers written so far (delayed ones when they went out).
  int AnswersSent() const { return f_AnswersSent.load(); }
  // Challenge answers that were right / wrong.
  int GoodKP() const { return f_GoodKP.load(); }
  int BadKP() const { return f_BadKP.load(); }
  // Polls until a line beginning with Prefix was received (Count of them).
  bool WaitForLine(const std::string &prefix, int timeoutMs, size_t count = 1) const;
  // Polls until the link is operating on the current connection (it sent
  // the first "P" and got "F") plus nothing else.
  bool WaitForAck(int timeoutMs) const;

 private:
  void Run();
  void HandleLine(const std::string &line);
  // Writes to the current connection (f_Lock held); true when there is one
  // and it took every byte.
  bool Write(const std::string &bytes);
  // Closes the current connection (f_Lock held).
  void CloseLocked();
  // Sends the delayed answers that are due (f_Lock held).
  void SendDueAnswers();

  int f_Listen = -1;
  int f_Port = 0;
  int f_Conn = -1;  // guarded by f_Lock
  std::atomic<bool> f_Stop{false};
  std::thread f_Thread;
  mutable std::mutex f_Lock;
  std::vector<ZavFakeSysManLine> f_Lines;
  std::deque<std::string> f_Answers;
  std::string f_Default;
  int f_Code = 0;
  std::string f_MEF;
  std::string f_KP = "12345678";
  bool f_AnswerPings = true;
  std::atomic<bool> f_StopReading{false};
  std::atomic<int> f_AnswerDelayMs{0};
  std::atomic<int> f_AnswersSent{0};
  struct Delayed {
    int64_t Due;
    int Connection;
    std::string Bytes;
  };
  std::deque<Delayed> f_Delayed;
  int f_State = 0;  // 0 registration, 1 challenge answer, 2 until the first P, 3 operating
  std::atomic<int> f_Connections{0};
  std::atomic<int> f_Acked{0};
  std::atomic<int> f_GoodKP{0}, f_BadKP{0};
  int64_t f_Start = 0;
  std::string f_In;
};
