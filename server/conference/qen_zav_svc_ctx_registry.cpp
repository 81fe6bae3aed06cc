/*
 * Maps each registered context id to its context and kind bits, so a record holding an id reaches
 * its context only while it is registered and of a wanted kind. Ids come from one process-wide
 * atomic counter that starts at 1.
 */
#include "qen_zav_svc_ctx_registry.h"

#include <atomic>

#include "qen_zav_svc_wrkctx.h"

TZAVSVCContextId ZAVNewContextId() noexcept
{
  static std::atomic<TZAVSVCContextId> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TZAVSVCContextRegistry::Add(TZAVSVCWrkCtx *ctx)
{
  f_Map.insert_or_assign(ctx->f_ContextId, TEntry{ctx, uint8_t(ctx->vKind())});
}

TZAVSVCWrkCtx *TZAVSVCContextRegistry::Find(TZAVSVCContextId id, uint8_t kinds) const noexcept
{
  // Id 0 is never given out, so it always finds nothing.
  if (id == 0) return nullptr;
  const auto it = f_Map.find(id);
  if (it == f_Map.end() || (it->second.Kind & kinds) == 0) return nullptr;
  return it->second.Ctx;
}

void TZAVSVCContextRegistry::Destroy(TZAVSVCWrkCtx *ctx) noexcept
{
  if (ctx == nullptr) return;
  const auto it = f_Map.find(ctx->f_ContextId);
  // Only an entry that points to this very context is erased; an unregistered context is still
  // deleted.
  if (it != f_Map.end() && it->second.Ctx == ctx) f_Map.erase(it);
  delete ctx;
}
