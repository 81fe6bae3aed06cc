// The runner of the server object (see the header).
#include "qen_zav_svc_run.h"

// Registers the static hooks with this object as their data pointer, so the service calls back
// into the runner to drain and reopen the log. Any exception raised during construction goes
// through ReRaise with the constructor's name as a prefix.
TZAVServiceRunner::TZAVServiceRunner(const std::u16string &configFileName, const TZAVServiceConfig &config)
try : TZAVService(configFileName, config) {
  f_OnLog = &TZAVServiceRunner::_DrainLogQueue;
  f_OnLogData = this;
  f_OnReopenLog = &TZAVServiceRunner::_ReopenLogHook;
  f_OnReopenLogData = this;
} catch (...) {
  ReRaise(u"TZAVServiceRunner.Create: ");
}

TZAVServiceRunner::~TZAVServiceRunner() = default;

void TZAVServiceRunner::_DrainLogQueue(void *data)
{
  auto *runner = static_cast<TZAVServiceRunner *>(data);
  // The three lambdas route pop, write and flush back to this runner's virtual log methods.
  ZAVDrainLogLines([runner](std::u16string &line) { return runner->PopLogLine(line); },
                   [runner](const std::u16string &line) { runner->WriteLogLine(line); },
                   [runner]() { runner->FlushLog(); });
}

void TZAVServiceRunner::_ReopenLogHook(void *data) { static_cast<TZAVServiceRunner *>(data)->ReopenLog(); }

TMyRunner::TMyRunner(const std::u16string &configFileName, const TZAVServiceConfig &config, TZAVLogText &log)
    : TZAVServiceRunner(configFileName, config), f_Log(log)
{
}

TMyRunner::~TMyRunner() = default;

void TMyRunner::WriteLogLine(const std::u16string &line)
{
  // Each written line is prefixed with the current local date and time, built by f_Prefix.
  TDateTimeParts parts;
  GetLocalDateTimeParts(parts);
  f_Log.WritePrefixedLine(f_Prefix.Build(parts), line);
}

void TMyRunner::FlushLog() { f_Log.Flush(); }

void TMyRunner::ReopenLog() { f_Log.Reopen(); }
