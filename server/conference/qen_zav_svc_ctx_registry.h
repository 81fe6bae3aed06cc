// The contexts alive in the server, by id.
//
// A context (client, parrot, command) gets an id when it is constructed:
// 64 bits from one counter of the process, never given out twice. A record
// that travels between threads names a context by this id, never by its
// address; the thread that runs the record reaches the context only through
// Find here, so a record that outlived its context finds nothing, even when
// a new context was allocated at the same address.
//
// Destroy is the one place where a context is deleted: it leaves the
// registry and is freed in the same step.
//
// Threads: the heartbeat owns the registry (the service thread acts for it
// while the heartbeat is not running, during the start and after the stop).
// The id of a context never changes, so any thread may read it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "qen_zav_svc_server_types.h"

class TZAVSVCWrkCtx;

// A new context id: greater than 0, never returned twice in this process.
TZAVSVCContextId ZAVNewContextId() noexcept;

class TZAVSVCContextRegistry {
 public:
  TZAVSVCContextRegistry() = default;
  TZAVSVCContextRegistry(const TZAVSVCContextRegistry &) = delete;
  TZAVSVCContextRegistry &operator=(const TZAVSVCContextRegistry &) = delete;
  // Contexts still registered are their owners' to destroy: nothing is
  // freed here.
  ~TZAVSVCContextRegistry() = default;

  // Registers a context under its id (it may raise out of memory; the
  // context is then not registered and the caller destroys it).
  void Add(TZAVSVCWrkCtx *ctx);
  // The context of an id when it is alive and of one of Kinds (bits of
  // TZAVSVCContextKind); none otherwise.
  TZAVSVCWrkCtx *Find(TZAVSVCContextId id, uint8_t kinds) const noexcept;
  // The same, typed: T names the kinds it stands for in T::ContextKinds.
  template <class T>
  T *FindAs(TZAVSVCContextId id) const noexcept
  {
    return static_cast<T *>(Find(id, T::ContextKinds));
  }
  // Removes a context from the registry and frees it (registered or not;
  // none is fine).
  void Destroy(TZAVSVCWrkCtx *ctx) noexcept;
  int32_t Count() const noexcept { return int32_t(f_Map.size()); }

 private:
  struct TEntry {
    TZAVSVCWrkCtx *Ctx;
    uint8_t Kind;
  };
  std::unordered_map<TZAVSVCContextId, TEntry> f_Map;
};
