#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "qen_async_writer2_socket_us.h"
#include "qen_exception.h"
#include "qen_sock.h"
#include "zav_test_support.h"

TEST(AsyncWriterThreadUnSafe, LinesAndTheirRoom)
{
  TAsyncWriter2SocketThreadUnSafe w(0);
  SocketPair p;
  w.SetSocket(p.fd[0]);
  EXPECT_EQ(w.Capacity(), 256);
  EXPECT_EQ(w.LastError(), -1);  // nothing sent yet

  w.WriteLn("", 0);  // an empty line writes nothing at all
  w.WriteLn("x", -3);
  EXPECT_EQ(w.Pending(), 0);

  std::string body(250, 'a');
  w.Write(body.data(), 250);
  // 5 bytes would fit in the 6 left, the line end does not: room for 7 at
  // once, by growth ((256 + 7) * 1.5 rounded up).
  w.WriteLn("hello", 5);
  EXPECT_EQ(w.Capacity(), 512);
  EXPECT_EQ(w.Pending(), 257);
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(w.LastError(), 0);
  EXPECT_EQ(p.Drain(), body + "hello\r\n");

  w.Write("ab", 2);
  w.WriteLn("cd", 2);
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(p.Drain(), "abcd\r\n");
  EXPECT_EQ(w.HeadGap(), 0);
  EXPECT_EQ(w.FreeTail(), w.Capacity());
}

TEST(AsyncWriterThreadUnSafe, SentHandlerAlsoSeesNothingTaken)
{
  TAsyncWriter2SocketThreadUnSafe w(1024);
  SocketPair p(4096);
  w.SetSocket(p.fd[0]);
  std::vector<std::pair<int32_t, int32_t>> calls;  // (sent, pending after send)
  w.SetOnSent([&](TAsyncWriter2SocketThreadUnSafe *s, int32_t sent) {
    calls.emplace_back(sent, s->PendingAfterSend());
  });

  EXPECT_TRUE(w.Flush());  // nothing pending: no send, no handler
  EXPECT_TRUE(calls.empty());

  std::string big(300000, 'z');
  w.Write(big.data(), int32_t(big.size()));
  EXPECT_TRUE(w.Flush());
  EXPECT_TRUE(w.Partial());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GT(calls[0].first, 0);
  EXPECT_EQ(calls[0].second, w.Pending());

  // Keep flushing without reading: the kernel ends up taking nothing, and
  // the handler is still told (with 0).
  for (int i = 0; i < 1000 && calls.back().first != 0; ++i) EXPECT_TRUE(w.Flush());
  EXPECT_EQ(calls.back().first, 0);
  EXPECT_EQ(calls.back().second, w.Pending());
  EXPECT_TRUE(w.Partial());

  close(p.fd[1]);
  p.fd[1] = -1;
  size_t n = calls.size();
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.LastError(), EPIPE);
  EXPECT_EQ(w.ErrorText(), SocketErrorText(EPIPE, SysErrorMessageU(EPIPE)));
  EXPECT_EQ(calls.size(), n);  // no handler after a failed send

  int32_t cap = w.Capacity();
  w.Reset();
  EXPECT_EQ(w.Pending(), 0);
  EXPECT_EQ(w.LastError(), -1);
  EXPECT_FALSE(w.Partial());
  EXPECT_EQ(w.Capacity(), cap);  // no shrinking here
}
