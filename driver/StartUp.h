// Start-up's steps and what they keep. StartUpSequence (DriverEntry.cpp) runs the steps in
// this order; this list is the one place they are numbered, and everything else names a
// step by its function.
//
//   1      KeepGuardCopies                mGuardRuntimeServices, mGuardBootServices and
//                                         their two events
//   2      KeepMainPointers               mSystemTable, mRuntimeServices, mBootServices
//                                         and their two events
//   3      FindDxeServices                mDxeServices, from the configuration tables
//   4      KeepRuntimeServicesCopy        mRuntimeServicesCopy and its two events
//   5      LocateHobList                  the HOB list, cached (Lookup.cpp)
//   6      PublishSiliconData             the silicon data buffer, published or adopted,
//                                         and its event (SiliconData.cpp)
//   7      GetPcdProtocol                 the PCD protocol, cached (Lookup.cpp)
//   8      CreateConvertListEvent         mConvertListEvent, whose notify converts nothing
//   9      LocateAddressMap               ADDRESS_MAP_PROTOCOL, and its event when found
//   10     FindCpuInfoHob                 the CPU information HOB's data, unless known
//   11     LocateRegisterIndex            REGISTER_INDEX_PROTOCOL, and its event when found
//   12     StartS3SupportAndEngineEvents  S3ScriptSupportStart (S3BootScript.cpp), then the
//                                         routine tables' event and the engine's
//                                         exit-boot-services event
//   13     LocateAuxProtocolB             AUX_PROTOCOL_B, or its notification
//   14     InitializeRuntimePool          the runtime pool and its event (RuntimePool.cpp)
//   15-17  LocateKeptProtocols            AUX_PROTOCOL_A unless already located (15),
//                                         another module's platform service (16),
//                                         AUX_PROTOCOL_C and, only with it, the graphics
//                                         output (17)
//
// What the steps find and create of other modules' and the firmware's is one table,
// mKeptRows (DriverEntry.cpp), a row per thing in creation order: each located protocol
// and the pointer it fills, each event with its notify (the converting ones name the
// pointer they convert), and how tear-down closes it. The steps make their rows; tear-down
// closes from the same rows. A new runtime pointer is its variable, one row in its step's
// place and its notify, which converts the variable with ConvertModulePointer; README.md
// ("Extending") lists the files and the tests that see one left out.
#pragma once

#include "PlatformRuntimeDxe.h"

extern "C" {

// The steps that make rows of mKeptRows, by the function that runs them.
typedef enum : UINT8 {
  StepNone = 0,
  StepKeepGuardCopies,
  StepKeepMainPointers,
  StepFindDxeServices,
  StepKeepRuntimeServicesCopy,
  StepLocateHobList,
  StepPublishSiliconData,
  StepGetPcdProtocol,
  StepCreateConvertListEvent,
  StepLocateAddressMap,
  StepFindCpuInfoHob,
  StepLocateRegisterIndex,
  StepStartS3SupportAndEngineEvents,
  StepLocateAuxProtocolB,
  StepInitializeRuntimePool,
  StepLocateKeptProtocols,
  StepLast = StepLocateKeptProtocols
} START_UP_STEP;

// How a step makes a row's thing. A protocol "found" is one whose lookup returned no error.
typedef enum : UINT8 {
  // CreateEvent with EventType, Tpl and Notify into Event.
  KeptEvent,
  // A member of the virtual-address-change group at TPL_NOTIFY with Notify, into Event.
  KeptGroupEvent,
  // An event the step's own module creates (a group member with Notify); the row is there
  // for tear-down.
  KeptOwnEvent,
  // Protocol located; only when found: its interface into Interface and the group event
  // with Notify, which converts Interface.
  KeptConvertedProtocol,
  // Protocol located into Interface; when not found: Interface NULL, then an event of
  // EventType, Tpl and Notify and, only when it was created, a notification of the
  // protocol's installation keyed in Registration. Notify locates it again.
  KeptWatchedProtocol,
  // Protocol located into Interface and kept only (never read, never converted); NULL when
  // not found, whatever the failed lookup wrote.
  KeptProtocol,
  // As KeptProtocol, only while Interface is still NULL.
  KeptProtocolUnlessLocated,
  // As KeptProtocol, only when the row before it found its protocol.
  KeptProtocolIfPreviousFound
} KEPT_KIND;

// The boot services a row's calls go through.
typedef enum : UINT8 {
  ThroughBootServices, // mBootServices
  ThroughGuardCopy,    // mGuardBootServices, for its creation and its close
  // The system table's BootServices, stored into mClientBootServices first; closed
  // through mBootServices.
  ThroughSystemTable
} KEPT_SERVICES;

// How tear-down closes a row's event, and when a row takes each rule. Tear-down runs only
// after a failed installation, and closes back from the last step to the first, each
// step's events in the order the step created them (the S3 support's own tear-down right
// after its step's); the CloseAndForget events last, in creation order.
typedef enum : UINT8 {
  // Passed to CloseEvent whatever it holds, NULL when the step did not create it: the
  // rule of the frame's events that tear-down has always closed so, kept for its call
  // order. Not for a new event.
  CloseAsItIs,
  // Closed in its step's place, and only when it was created: the rule for a new event.
  CloseIfCreated,
  // Closed after every other event, only when it was created, and then set to NULL: the
  // rule of the two events the steps' tear-down leaves out by design (the AUX_PROTOCOL_B
  // notification, the runtime pool's conversion), which the image that goes after a
  // failed load still closes, so that it leaves none registered.
  CloseAndForget
} EVENT_CLOSE_RULE;

typedef struct {
  START_UP_STEP Step;
  KEPT_KIND Kind;
  KEPT_SERVICES Services : 4;
  EVENT_CLOSE_RULE Close : 4;
  UINT8 Tpl;
  UINT32 EventType;
  EFI_EVENT_NOTIFY Notify;
  EFI_EVENT *Event; // NULL for a protocol kept without an event
  const EFI_GUID *Protocol;
  VOID **Interface;
  VOID **Registration; // KeptWatchedProtocol
#if PRDXE_DEBUG_REPORTS
  // The debug image's line when the protocol is not found (NULL: none).
  const CHAR16 *Missing;
#endif
} KEPT_ROW;

} // extern "C"
