/*
 * Tests the start status message, a fixed-size byte record carrying a marker, a process id, a
 * local start time and a 16-bit checksum. It is built in memory, written into a pipe and read back
 * with a millisecond timeout. Each pipe test gets a fresh pipe from the fixture, and closing the
 * write end early stands for the writer exiting. The cases cover a round trip, the byte layout,
 * corrupted, closed, short and silent input.
 */
#include "qen_zav_svc_startmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace {

class StartMsgPipe : public ::testing::Test {
 protected:
  void SetUp() override
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  void TearDown() override
  {
    // CloseWrite resets wr to -1, so tests that already closed the write end are not closed twice.
    CloseWrite();
    if (rd >= 0) close(rd);
  }
  void Write(const void *p, size_t n) { ASSERT_EQ(write(wr, p, n), static_cast<ssize_t>(n)); }
  void CloseWrite()
  {
    if (wr >= 0) close(wr);
    wr = -1;
  }

  int rd = -1;
  int wr = -1;
};

TEST_F(StartMsgPipe, RoundTripGivesProcessId)
{
  TZAVStartStatusMessage m;
  BuildStartStatusMessage(m, 123456);
  Write(m.Data, sizeof m.Data);
  int32_t pid = 0;
  int32_t err = -1;
  EXPECT_EQ(ReadStartStatusMessage(rd, 2000, pid, err), zsms_OK);
  EXPECT_EQ(pid, 123456);
  EXPECT_EQ(m.Marker(), ZAVStartStatusMarker);
  EXPECT_EQ(m.ProcessId(), 123456);
}

TEST(StartMsg, LayoutIsLittleEndianWithLocalTime)
{
  TZAVStartStatusMessage m;
  BuildStartStatusMessage(m, 0x01020304);
  EXPECT_EQ(m.Data[0], ZAVStartStatusMarker & 0xFF);
  EXPECT_EQ(m.Data[3], ZAVStartStatusMarker >> 24);
  // 0x01020304 stored little-endian puts 0x04 at byte 12 and 0x01 at byte 15.
  EXPECT_EQ(m.Data[12], 0x04);
  EXPECT_EQ(m.Data[15], 0x01);
  EXPECT_EQ(m.Data[16] | (m.Data[17] << 8), m.Checksum());

  // The start time: local time as days since 1899-12-30.
  const time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  // Adding tm_gmtoff turns UTC seconds into local seconds, and dividing by 86400 gives days; the
  // tolerance is three seconds expressed in days.
  const double expected = 25569.0 + static_cast<double>(t + tm.tm_gmtoff) / 86400.0;
  EXPECT_NEAR(m.StartTime(), expected, 3.0 / 86400.0);
}

TEST_F(StartMsgPipe, EveryCorruptedByteIsRefused)
{
  TZAVStartStatusMessage good;
  BuildStartStatusMessage(good, 4242);
  for (int i = 0; i < ZAVStartStatusMessageSize; ++i) {
    TZAVStartStatusMessage bad = good;
    // Flipping one bit changes each byte position in turn: marker, id, time and checksum alike.
    bad.Data[i] ^= 0x40;
    EXPECT_FALSE(CheckStartStatusMessage(bad)) << "byte " << i;
    Write(bad.Data, sizeof bad.Data);
    int32_t pid = -7;
    int32_t err = 0;
    EXPECT_EQ(ReadStartStatusMessage(rd, 2000, pid, err), zsms_Error) << "byte " << i;
    EXPECT_EQ(err, EINVAL) << "byte " << i;
    // A refused message must leave the output process id untouched.
    EXPECT_EQ(pid, -7);
  }
}

TEST(StartMsg, AnyMarkerWithMatchingChecksumPasses)
{
  TZAVStartStatusMessage m;
  BuildStartStatusMessage(m, 1);
  m.Data[0] = 0xAA;
  m.Data[1] = 0xBB;
  // Recompute the checksum the way a writer with another marker would.
  TZAVStartStatusMessage probe = m;
  // Tries all 65536 checksum values and keeps the first that passes, which shows the check does
  // not pin the marker.
  for (uint32_t crc = 0; crc <= 0xFFFF; ++crc) {
    probe.Data[16] = static_cast<uint8_t>(crc);
    probe.Data[17] = static_cast<uint8_t>(crc >> 8);
    if (CheckStartStatusMessage(probe)) break;
  }
  EXPECT_TRUE(CheckStartStatusMessage(probe));
  EXPECT_NE(probe.Marker(), ZAVStartStatusMarker);
}

TEST_F(StartMsgPipe, ClosedWithoutDataGivesClosed)
{
  CloseWrite();
  int32_t pid = 0;
  int32_t err = 0;
  EXPECT_EQ(ReadStartStatusMessage(rd, 2000, pid, err), zsms_Closed);
}

TEST_F(StartMsgPipe, ShortMessageGivesInvalid)
{
  TZAVStartStatusMessage m;
  BuildStartStatusMessage(m, 77);
  // Ten bytes followed by end of data count as an error, not as Closed.
  Write(m.Data, 10);
  CloseWrite();
  int32_t pid = 0;
  int32_t err = 0;
  EXPECT_EQ(ReadStartStatusMessage(rd, 2000, pid, err), zsms_Error);
  EXPECT_EQ(err, EINVAL);
}

TEST_F(StartMsgPipe, SilenceGivesTimeout)
{
  int32_t pid = 0;
  int32_t err = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadStartStatusMessage(rd, 100, pid, err), zsms_Timeout);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The 90 ms floor allows timer slack around the 100 ms timeout.
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 2000);
}

} // namespace
