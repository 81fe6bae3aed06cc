// The start message a detached daemon sends back to the process that
// launched it, through a pipe, once its start-up (log file, PID file) is
// done; the launching process waits for it with a time-out.
//
// 18 bytes, little-endian, no padding:
//   0  u32  marker (ZAVStartStatusMarker)
//   4  f64  start time: local date and time as days since 1899-12-30
//  12  i32  process id of the daemon
//  16  u16  CRC-16 of bytes 0..15 started from ZAVStartStatusCrcStart
// The reader checks the length and the checksum only.
#pragma once

#include <cstdint>

inline constexpr int32_t ZAVStartStatusMessageSize = 18;
inline constexpr uint32_t ZAVStartStatusMarker = 0x5A415653u;
inline constexpr uint16_t ZAVStartStatusCrcStart = 0x5A53u;

struct TZAVStartStatusMessage {
  uint8_t Data[ZAVStartStatusMessageSize] = {};

  uint32_t Marker() const;
  double StartTime() const;
  int32_t ProcessId() const;
  uint16_t Checksum() const;
};

// Results of ReadStartStatusMessage.
enum TZAVStartStatusResult : int32_t {
  zsms_OK = 0,          // the message arrived and passed the check
  zsms_Interrupted = 1, // the wait was interrupted
  zsms_Timeout = 2,     // nothing within the time-out
  zsms_Closed = 3,      // the pipe was closed without data
  zsms_Error = 4,       // Err tells why (EINVAL for a short or corrupt message)
};

// Fills marker, start time (now), process id and checksum.
void BuildStartStatusMessage(TZAVStartStatusMessage &message, int32_t processId);
// True when the checksum over bytes 0..15 equals the stored one.
bool CheckStartStatusMessage(const TZAVStartStatusMessage &message);
// Waits once, at most TimeoutMs, for the pipe's read end Fd to become
// readable and reads up to 18 bytes with one read. Returns a
// TZAVStartStatusResult; ProcessId is set for zsms_OK, Err for zsms_Error.
// The waiter's own failures (a time-out beyond its limit) raise.
int32_t ReadStartStatusMessage(int fd, int32_t timeoutMs, int32_t &processId, int32_t &err);
