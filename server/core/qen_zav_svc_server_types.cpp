/*
 * Implements the queue record's destructor, which frees the list and flags objects a record owns,
 * chosen by its command code. The local helper casts one owned part to the type its code names,
 * calls that type's dispose function and nulls the pointer. Codes it does not list are left
 * untouched.
 */
#include "qen_zav_svc_server_types.h"

#include "qen_zav_svc_admins_list.h"
#include "qen_zav_svc_intflags.h"
#include "qen_zav_svc_muteblock_list.h"
#include "qen_zav_svc_notices_list.h"
#include "qen_zav_svc_rights_list.h"

namespace {

// Disposes of one network's part of a list update (the f_Second of a
// per-network record, or one element of f_Lists).
void DisposeListPart(TZAVServNetworkCommand code, void *&part) noexcept
{
  if (part == nullptr) return;
  switch (code) {
    case snc_UpdateAdminsList: {
      auto *list = static_cast<TZAVSVCAdminRecordSortedList *>(part);
      DisposeAdminsSortedList(list);
      break;
    }
    case snc_UpdateMutesList:
    case snc_UpdateBlocksList: {
      auto *list = static_cast<TZAVSVCMuteBlockRecordSortedList *>(part);
      DisposeMutesBlocksRecordSortedList(list);
      break;
    }
    case snc_UpdateRightsList: {
      auto *list = static_cast<TZAVSVCAccessRecordSortedList *>(part);
      DisposeRightsSortedList(list);
      break;
    }
    case snc_UpdateNoticesList: {
      auto *rec = static_cast<TZAVSVCNoticeRecord *>(part);
      // Clearing Next keeps the dispose to this one notice record.
      rec->Next = nullptr;
      DisposeNoticesRecordList(rec);
      break;
    }
    case snc_ApplyNetIntFlags: {
      auto *list = static_cast<TZAVSVCIntFlagsList *>(part);
      DisposeNetIntFlagsList(list);
      break;
    }
    // Other codes leave the pointer as it is and free nothing.
    default:
      return;  // not owned
  }
  part = nullptr;
}

}  // namespace

TZAVSVCNetQueueRecord::~TZAVSVCNetQueueRecord()
{
  // snc_UpdateModesList is absent because its f_Second holds a modes value, not a pointer.
  switch (f_Code) {
    case snc_UpdateAdminsList:
    case snc_UpdateMutesList:
    case snc_UpdateBlocksList:
    case snc_UpdateRightsList:
    case snc_UpdateNoticesList:
      // Walks the per-network lists from last to first; each freed element is nulled.
      for (int i = int(f_Lists.size()) - 1; i >= 0; --i) DisposeListPart(f_Code, f_Lists[size_t(i)]);
      // A null f_Second returns at once in the helper.
      DisposeListPart(f_Code, f_Second);
      break;
    case snc_ApplyNetIntFlags:
      DisposeListPart(f_Code, f_Second);
      break;
    // For this code f_Target holds the flags object, not a network.
    case snc_ApplyServIntFlags: {
      auto *flags = static_cast<TZAVSVCIntFlagsCfgObject *>(f_Target);
      DisposeIntFlagsCfgObject(flags);
      f_Target = nullptr;
      break;
    }
    default:
      break;
  }
}
