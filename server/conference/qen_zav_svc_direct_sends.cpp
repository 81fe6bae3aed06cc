#include "qen_zav_svc_direct_sends.h"

#include <algorithm>

#include "qen_zav_svc_server_snps.h"

namespace {

thread_local TZAVSVCDirectSends *t_DirectSends = nullptr;

}  // namespace

TZAVSVCDirectSends *TZAVSVCDirectSends::Current() noexcept
{
  return t_DirectSends;
}

TZAVSVCDirectSends::TScope::TScope(TZAVSVCDirectSends &sends) noexcept : f_Previous(t_DirectSends)
{
  t_DirectSends = &sends;
}

TZAVSVCDirectSends::TScope::~TScope()
{
  t_DirectSends->Run();
  t_DirectSends = f_Previous;
}

bool TZAVSVCDirectSends::Add(TZAVSVCContextSNPS *ctx) noexcept
{
  if (ctx->f_DirectListed) return true;
  if (f_List.size() >= MostPerStep) return false;
  try {
    f_List.push_back(ctx);
  } catch (...) {
    return false;
  }
  ctx->f_DirectListed = true;
  return true;
}

void TZAVSVCDirectSends::Forget(TZAVSVCContextSNPS *ctx) noexcept
{
  if (!ctx->f_DirectListed) return;
  ctx->f_DirectListed = false;
  const auto it = std::find(f_List.begin(), f_List.end(), ctx);
  if (it != f_List.end()) f_List.erase(it);
}

void TZAVSVCDirectSends::Run() noexcept
{
  // A send may lead to nothing that writes to a client (the writer's
  // callback only clears the backlog mark), so the list cannot grow here.
  for (TZAVSVCContextSNPS *ctx : f_List) {
    ctx->f_DirectListed = false;
    ctx->FlushDirect();
  }
  f_List.clear();
}
