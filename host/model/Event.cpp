// Events and TPLs: creating, signalling and closing events, event groups, and running
// queued notifications in TPL order.
#include <algorithm>

#include "ModelInternal.h"

namespace host {

// Models events as heap objects whose addresses serve as the EFI_EVENT handles. Signalling puts an
// event on PendingNotifies, and DispatchPending runs the queued callbacks that outrank CurrentTpl.
// Whatever stays queued waits until the TPL drops, normally through BsRestoreTpl. Closing marks an
// event instead of deleting it, so handles stay comparable and a test can still inspect closed
// events.
ModelEvent *ServiceThunks::ToEvent(EFI_EVENT Event) {
  for (auto &E : M.State->EventList) {
    if (E.get() == Event && !E->Closed) {
      return E.get();
    }
  }
  return nullptr;
}

// Unlike ToEvent, this also returns closed events.
const ModelEvent *FirmwareModel::FindEvent(EFI_EVENT Event) const {
  for (auto &E : State->EventList) {
    if (E.get() == Event) {
      return E.get();
    }
  }
  return nullptr;
}

std::vector<const ModelEvent *> FirmwareModel::Events() const {
  std::vector<const ModelEvent *> Out;
  for (auto &E : State->EventList) {
    Out.push_back(E.get());
  }
  return Out;
}

void FirmwareModel::SignalNow(ModelEvent *Event) {
  // An event without a signal-type notification has nothing to run and is never queued.
  if (Event->Closed || Event->Notify == nullptr || (Event->Type & EVT_NOTIFY_SIGNAL) == 0) {
    return;
  }
  // Signalling an event that is already waiting does not queue it twice, so its callback runs once
  // for both signals.
  if (std::find(State->PendingNotifies.begin(), State->PendingNotifies.end(), Event) ==
      State->PendingNotifies.end()) {
    State->PendingNotifies.push_back(Event);
  }
  DispatchPending();
}

// Runs queued notifications whose TPL is above the current one: highest TPL first,
// in the order they were queued within a TPL.
void FirmwareModel::DispatchPending() {
  for (;;) {
    ModelEvent *Next = nullptr;
    for (ModelEvent *E : State->PendingNotifies) {
      // The strict comparison keeps queue order within a TPL. With callbacks A at 8, B at 16 and C
      // at 8 queued, and the current TPL at 4, the order is B, A, C.
      if (E->Tpl > CurrentTpl && (Next == nullptr || E->Tpl > Next->Tpl)) {
        Next = E;
      }
    }
    if (Next == nullptr) {
      return;
    }
    // The event leaves the queue before its callback runs, so the callback can signal it again.
    // The outer loop then rescans, because a callback may add or remove entries.
    State->PendingNotifies.erase(
        std::find(State->PendingNotifies.begin(), State->PendingNotifies.end(), Next));
    EFI_TPL Saved = CurrentTpl;
    // Work signalled inside the callback runs at once just when its TPL is higher than this one.
    CurrentTpl = Next->Tpl;
    if (!Next->Closed) {
      Next->Notify(Next, Next->Context);
    }
    // Restores the level even if the callback raised it and did not lower it again.
    CurrentTpl = Saved;
  }
}

// Signals every member of a group, and the events created with the legacy type that
// stands for it.
void FirmwareModel::SignalGroup(const EFI_GUID &Group, uint32_t LegacyType) {
  std::vector<ModelEvent *> Members;
  for (auto &E : State->EventList) {
    if (E->Closed) {
      continue;
    }
    // The second test catches events made with plain CreateEvent, which carry no group GUID. A
    // LegacyType of 0 turns it off.
    if ((E->HasGroup && SameGuid(E->Group, Group)) || (LegacyType != 0 && E->Type == LegacyType)) {
      Members.push_back(E.get());
    }
  }
  // Queue all first, then dispatch: TPL order across the whole group.
  EFI_TPL Saved = CurrentTpl;
  // No permitted notify TPL is above TPL_HIGH_LEVEL, so the dispatch at the end of SignalNow finds
  // nothing to run during this loop.
  CurrentTpl = TPL_HIGH_LEVEL;
  for (ModelEvent *E : Members) {
    SignalNow(E);
  }
  // The level has to drop before the dispatch, or the queued members would stay where they are.
  CurrentTpl = Saved;
  DispatchPending();
}

std::vector<EFI_EVENT> FirmwareModel::OpenEventsOf(const LoadedDriver &Driver) const {
  std::vector<EFI_EVENT> Out;
  for (auto &E : State->EventList) {
    // Load must match as well, so events left by an earlier load of the driver are not counted
    // against this one.
    if (E->OwnedByDriver && E->Load == Driver.Generation && !E->Closed) {
      Out.push_back(E.get());
    }
  }
  return Out;
}

EFI_TPL EFIAPI ServiceThunks::BsRaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = M.CurrentTpl;
  M.CurrentTpl = NewTpl;
  return Old;
}

VOID EFIAPI ServiceThunks::BsRestoreTpl(EFI_TPL OldTpl) {
  M.CurrentTpl = OldTpl;
  // Lowering the TPL is what releases notifications held back while it was raised.
  M.DispatchPending();
}

EFI_STATUS ServiceThunks::CreateModelEvent(const char *Service, UINT32 Type, EFI_TPL NotifyTpl,
                                           EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                           const EFI_GUID *Group, EFI_EVENT *Event) {
  EFI_STATUS Status = M.Fail(Service);
  if (Status == EFI_SUCCESS) {
    bool Signal = (Type & EVT_NOTIFY_SIGNAL) != 0;
    bool Wait = (Type & EVT_NOTIFY_WAIT) != 0;
    bool TplOk = NotifyTpl == TPL_APPLICATION || NotifyTpl == TPL_CALLBACK ||
                 NotifyTpl == TPL_NOTIFY || NotifyTpl == TPL_HIGH_LEVEL;
    bool LegacyGroup =
        Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    // The notify function and TPL are checked just for signal or wait events, so a plain event may
    // have neither. A legacy type already names its group, hence no GUID beside it.
    if (Event == nullptr || (Signal && Wait) ||
        ((Signal || Wait) && (Notify == nullptr || !TplOk)) || (Group != nullptr && LegacyGroup)) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      auto E = std::make_unique<ModelEvent>();
      E->Type = Type;
      E->Tpl = NotifyTpl;
      E->Notify = Notify;
      E->Context = const_cast<VOID *>(Context);
      E->HasGroup = Group != nullptr;
      E->Group = Group != nullptr ? *Group : EFI_GUID{};
      // The owner and load number recorded here are what OpenEventsOf filters on.
      E->OwnedByDriver = M.InDriverCall;
      E->Load = M.State->Generation;
      E->Serial = M.State->EventList.size();
      *Event = E.get();
      // The vector holds unique pointers, so the handle already given out stays valid when the
      // vector grows.
      M.State->EventList.push_back(std::move(E));
    }
  }
  if (Status != EFI_SUCCESS) {
    M.Scribble(Event);
  }
  M.Record(Service, Type, NotifyTpl, (uint64_t)(Event ? *Event : nullptr), Status);
  return Status;
}

EFI_STATUS EFIAPI ServiceThunks::BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                               EFI_EVENT_NOTIFY Notify, VOID *Context,
                                               EFI_EVENT *Event) {
  return CreateModelEvent("CreateEvent", Type, NotifyTpl, Notify, Context, nullptr, Event);
}

EFI_STATUS EFIAPI ServiceThunks::BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                                 EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                                 const EFI_GUID *Group, EFI_EVENT *Event) {
  return CreateModelEvent("CreateEventEx", Type, NotifyTpl, Notify, Context, Group, Event);
}

EFI_STATUS EFIAPI ServiceThunks::BsSignalEvent(EFI_EVENT Event) {
  M.NoteJunk("SignalEvent", (uint64_t)Event);
  EFI_STATUS Status = M.Fail("SignalEvent");
  ModelEvent *E = ToEvent(Event);
  // Logged before any callback runs, so calls made by the callbacks come after it in the log.
  M.Record("SignalEvent", (uint64_t)Event, 0, 0, E ? Status : EFI_INVALID_PARAMETER);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (E->HasGroup) {
    // Signalling one member of a group signals them all, including this event.
    M.SignalGroup(E->Group, 0);
  } else {
    E->Signaled = true;
    M.SignalNow(E);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceThunks::BsCloseEvent(EFI_EVENT Event) {
  M.NoteJunk("CloseEvent", (uint64_t)Event);
  EFI_STATUS Status = M.Fail("CloseEvent");
  ModelEvent *E = ToEvent(Event);
  if (Status == EFI_SUCCESS) {
    if (E == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      E->Closed = true;
      auto &P = M.State->PendingNotifies;
      // A notification still waiting in the queue must not fire once its event is closed.
      P.erase(std::remove(P.begin(), P.end(), E), P.end());
      for (auto &R : M.State->Registrations) {
        // Protocol registrations that point at this event are detached, so a later install does
        // not signal a closed event.
        if (R->Event == Event) {
          R->Event = nullptr;
        }
      }
    }
  }
  M.Record("CloseEvent", (uint64_t)Event, 0, 0, Status);
  return Status;
}

} // namespace host
