/*
 * Encodes and decodes the 18-byte start message one field at a time, so the layout does not depend
 * on the host's byte order or on struct padding. BuildStartStatusMessage writes the fields and
 * then the checksum over the first 16 bytes. ReadStartStatusMessage waits once for the pipe to
 * become readable, does one read, and accepts only a full-length message whose checksum matches.
 */
#include "qen_zav_svc_startmsg.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qen_hex.h"
#include "qen_unixutils.h"
#include "qen_waiter2_socket.h"

namespace {

// Writes the low Bytes bytes of Value, least significant first: 0x0102 with 2 bytes gives 02 01.
void PutLE(uint8_t *p, uint64_t value, int bytes)
{
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds the value from the highest byte down, so 02 01 gives back 0x0102, undoing PutLE.
uint64_t GetLE(const uint8_t *p, int bytes)
{
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}


// Covers bytes 0..15 only, leaving out the stored checksum itself.
uint16_t MessageCrc(const TZAVStartStatusMessage &message)
{
  return Crc16Update(ZAVStartStatusCrcStart, message.Data, 16);
}

// Unregisters the pipe from the waiter on every path.
struct TRegistration {
  TWaiter2Socket &Waiter;
  PWaiter2Resource Resource;
  ~TRegistration() { Waiter.Unregister(Resource); }
};

} // namespace

uint32_t TZAVStartStatusMessage::Marker() const { return static_cast<uint32_t>(GetLE(Data, 4)); }

double TZAVStartStatusMessage::StartTime() const
{
  const uint64_t bits = GetLE(Data + 4, 8);
  double d = 0;
  // The eight bytes are copied into the double bit for bit, not converted as a number.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

int32_t TZAVStartStatusMessage::ProcessId() const { return static_cast<int32_t>(GetLE(Data + 12, 4)); }

uint16_t TZAVStartStatusMessage::Checksum() const { return static_cast<uint16_t>(GetLE(Data + 16, 2)); }


void BuildStartStatusMessage(TZAVStartStatusMessage &message, int32_t processId)
{
  PutLE(message.Data, ZAVStartStatusMarker, 4);
  const double now = LocalDateTimeNow();
  uint64_t bits = 0;
  std::memcpy(&bits, &now, sizeof bits);
  PutLE(message.Data + 4, bits, 8);
  PutLE(message.Data + 12, static_cast<uint32_t>(processId), 4);
  // Written last because the checksum covers the fields written above it.
  PutLE(message.Data + 16, MessageCrc(message), 2);
}

bool CheckStartStatusMessage(const TZAVStartStatusMessage &message)
{
  return MessageCrc(message) == message.Checksum();
}

int32_t ReadStartStatusMessage(int fd, int32_t timeoutMs, int32_t &processId, int32_t &err)
{
  TWaiter2Socket waiter(1);
  TRegistration reg{waiter, waiter.Register(nullptr, fd)};
  waiter.SetEvents(reg.Resource, wev_Read);

  TWaiter2WaitParams params;
  params.TimeoutMs = timeoutMs;
  switch (waiter.Wait(params)) {
    case wr_Timeout:
      return zsms_Timeout;
    case wr_Interrupt:
      return zsms_Interrupted;
    case wr_Error:
      err = waiter.LastError();
      return zsms_Error;
    case wr_Descriptor:
      break;
  }

  TZAVStartStatusMessage message;
  ssize_t n;
  // A read cut short by a signal before any data arrived is retried.
  do {
    n = ::read(fd, message.Data, sizeof message.Data);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err = errno;
    return zsms_Error;
  }
  if (n == 0) return zsms_Closed;
  // A read shorter than 18 bytes is not completed by a second read; it is reported as EINVAL.
  if (n != ZAVStartStatusMessageSize || !CheckStartStatusMessage(message)) {
    err = EINVAL;
    return zsms_Error;
  }
  processId = message.ProcessId();
  return zsms_OK;
}
