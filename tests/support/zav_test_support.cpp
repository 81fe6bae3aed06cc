/*
 * Shared test fixtures: file helpers rooted at the source tree, scratch directories and temporary
 * files that their destructors remove, a non-blocking socket pair, saving and restoring
 * environment variables, and a tick source moved by hand.
 */
#include "zav_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qen_utf8.h"

// ---------------------------------------------------------------------------
// Files and directories

std::string SourcePath(const std::string &relative)
{
  // ZAV_TEST_SOURCE_DIR must be defined when this file is compiled.
  return std::string(ZAV_TEST_SOURCE_DIR) + "/" + relative;
}

bool WriteFile(const std::string &path, const std::string &bytes)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  // The stream is checked after close, so a failed flush is reported as well as a path that cannot
  // be opened.
  f.close();
  return !f.fail();
}

std::string ReadFile(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScratchDir::ScratchDir(const std::string &tag, const std::string &parent)
{
  std::string tmpl = parent + "/" + tag + "_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why it gets a mutable copy.
  if (mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  f_Path = tmpl;
}

ScratchDir::~ScratchDir()
{
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(f_Path, ec);
}

std::string ScratchDir::Write(const std::string &name, const std::string &bytes) const
{
  const std::string path = f_Path + "/" + name;
  // The result of WriteFile is ignored, and the path is returned either way.
  WriteFile(path, bytes);
  return path;
}

TempFile::TempFile(const std::string &content, const std::string &tag)
{
  std::string tmpl = "/tmp/" + tag + "_XXXXXX";
  const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("mkostemp " + tmpl + ": " + std::strerror(errno));
  Path = tmpl;
  // A single write is used, and a short write counts as failure. That is reported as a non-fatal
  // test failure, and the file still belongs to the object.
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written) ADD_FAILURE() << "cannot write " << Path;
}

TempFile::~TempFile()
{
  unlink(Path.c_str());
}

std::u16string TempFile::PathU() const
{
  return Utf8ToUtf16(Path);
}

bool SetLocalTimeToUTC()
{
  // "UTC0" sets zone UTC at offset zero, and tzset applies it to local time conversions at once.
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}

SocketPair::SocketPair(int sndbuf)
{
  // The sockets are non-blocking so that Drain's read returns at once when nothing is left.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd), 0);
  if (sndbuf > 0) setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

SocketPair::~SocketPair()
{
  CloseBoth();
}

void SocketPair::Close(int i)
{
  if (fd[i] != -1) close(fd[i]);
  // -1 marks a closed end, so closing twice, or the destructor after Close, does nothing more.
  fd[i] = -1;
}

void SocketPair::CloseBoth()
{
  Close(0);
  Close(1);
}

std::string SocketPair::Drain()
{
  std::string s;
  char buf[65536];
  for (;;) {
    // Stops at the first r <= 0: nothing more to read, the peer closed, or an error.
    const ssize_t r = read(fd[1], buf, sizeof buf);
    if (r <= 0) break;
    s.append(buf, size_t(r));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Environment and clock

ClearedEnv::ClearedEnv(std::span<const char *const> names)
{
  for (const char *name : names) {
    const char *value = getenv(name);
    // nullopt, as distinct from an empty string, tells Restore whether to unset the variable or
    // set it back to empty.
    f_Saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
}

void ClearedEnv::Restore()
{
  for (auto &[name, value] : f_Saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // Clearing the list makes the destructor's Restore after an explicit one do nothing.
  f_Saved.clear();
}

TQenTick32 g_FakeTick = 0;

TQenTick32 FakeTick()
{
  return g_FakeTick;
}

FakeTickScope::FakeTickScope(TQenTick32 start)
{
  g_FakeTick = start;
  SetTick32SourceForTests(FakeTick);
}

FakeTickScope::~FakeTickScope()
{
  // The destructor hands nullptr to SetTick32SourceForTests, undoing the constructor's switch to
  // FakeTick.
  SetTick32SourceForTests(nullptr);
}
