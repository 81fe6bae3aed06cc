// Fixture plumbing shared by the tests: scratch directories and files,
// loopback sockets and socket pairs, the environment and the tick source.
// Everything is private to the calling process (mkdtemp/mkstemp names,
// kernel-chosen ports), so test executables may run side by side.
#pragma once

#include <netinet/in.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qen_types.h"
#include "zav_loopback.h"  // the loopback sockets

// ---------------------------------------------------------------------------
// Files and directories
// ---------------------------------------------------------------------------

// A file of the source tree, by its path relative to the top (samples,
// fixture data).
std::string SourcePath(const std::string &relative);

// Replaces the file with exactly these bytes; false when that failed (some
// tests write where nothing can be written on purpose).
bool WriteFile(const std::string &path, const std::string &bytes);
// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string &path);

// A fresh private directory "<parent>/<tag>_XXXXXX", removed with all it
// holds when the object goes. Raises std::runtime_error when it cannot be
// made, which stops the test (or the fixture) that wanted it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string &tag = "zav_test", const std::string &parent = "/tmp");
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &Path() const { return f_Path; }
  // Writes NAME below the directory and returns its path.
  std::string Write(const std::string &name, const std::string &bytes) const;

 private:
  std::string f_Path;
};

// A file "/tmp/<tag>_XXXXXX" holding CONTENT, removed when the object goes.
// Raises std::runtime_error when it cannot be made.
class TempFile {
 public:
  explicit TempFile(const std::string &content, const std::string &tag = "zav_test");
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  std::u16string PathU() const;
  std::string Path;
};

// Makes local time UTC for the whole test program (old stamps are local
// time); returns true so that it can initialise a namespace-scope flag.
bool SetLocalTimeToUTC();

// ---------------------------------------------------------------------------
// Sockets (the loopback ones: zav_loopback.h)
// ---------------------------------------------------------------------------

// A connected pair of local stream sockets, non-blocking and close-on-exec:
// the code under test works fd[0], the test the other end fd[1].
struct SocketPair {
  int fd[2] = {-1, -1};
  // SNDBUF > 0 shrinks the send buffer of fd[0].
  explicit SocketPair(int sndbuf = 0);
  ~SocketPair();
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;

  void Close(int i);
  void CloseBoth();
  // Everything readable on fd[1] now.
  std::string Drain();
};

// ---------------------------------------------------------------------------
// Environment and clock
// ---------------------------------------------------------------------------

// Unsets the named environment variables; Restore (or the destructor) puts
// back what they held.
class ClearedEnv {
 public:
  explicit ClearedEnv(std::span<const char *const> names);
  explicit ClearedEnv(std::initializer_list<const char *> names)
      : ClearedEnv(std::span<const char *const>(names.begin(), names.size()))
  {
  }
  ~ClearedEnv() { Restore(); }
  ClearedEnv(const ClearedEnv &) = delete;
  ClearedEnv &operator=(const ClearedEnv &) = delete;

  void Restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> f_Saved;
};

// A tick source the test moves by hand: FakeTick reads g_FakeTick.
extern TQenTick32 g_FakeTick;
TQenTick32 FakeTick();

// Sets g_FakeTick to START and makes FakeTick the tick source until the
// scope ends.
struct FakeTickScope {
  explicit FakeTickScope(TQenTick32 start);
  ~FakeTickScope();
  FakeTickScope(const FakeTickScope &) = delete;
  FakeTickScope &operator=(const FakeTickScope &) = delete;
};
