// The server object as the program runs it: TZAVServiceRunner adds the two
// hooks the service thread hands over to the main thread (write the waiting
// log lines, reopen the log) and declares the log operations they use;
// TMyRunner writes each line with its 25-character time prefix to the log
// text of the program body.
//
// The hooks run on the main thread only, while it waits for the service
// thread (TZAVService::WaitServiceThread); the log text and the prefix
// cache are therefore touched by the main thread alone.
#pragma once

#include <string>

#include "qen_zav_svc_logtext.h"
#include "qen_zav_svc_server_id.h"

class TZAVServiceRunner : public TZAVService {
 public:
  // Creates the server object and installs both hooks with the runner as
  // their data. A failure is raised again with "TZAVServiceRunner.Create: "
  // in front.
  TZAVServiceRunner(const std::u16string &configFileName, const TZAVServiceConfig &config);
  ~TZAVServiceRunner() override;

  // Writes one log line (no flush).
  virtual void WriteLogLine(const std::u16string &line) = 0;
  virtual void FlushLog() = 0;
  // Closes and reopens the log; raises the file error when that fails.
  virtual void ReopenLog() = 0;

  // The hooks (Data: the runner): at most 128 waiting lines and one flush;
  // the reopen.
  static void _DrainLogQueue(void *data);
  static void _ReopenLogHook(void *data);
};

class TMyRunner : public TZAVServiceRunner {
 public:
  // Log: the program body's log text; it outlives the runner.
  TMyRunner(const std::u16string &configFileName, const TZAVServiceConfig &config, TZAVLogText &log);
  ~TMyRunner() override;

  void WriteLogLine(const std::u16string &line) override;
  void FlushLog() override;
  void ReopenLog() override;

 private:
  TZAVLogText &f_Log;
  TZAVLogPrefix f_Prefix;
};
