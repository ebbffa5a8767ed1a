// Names the tool gives the engine's routines and box handlers, taken from the driver's
// own lists: a routine or handler is named by comparing it with the functions they hold.
#include "../../register_access/BoxHandlersInternal.h"
#include "Internal.h"

namespace explain {

namespace {

#define BUS_ENTRY(Name)         {Name, #Name, Family::Bus},
#define BAR_READING_ENTRY(Name) {Name, #Name, Family::BarReading},
#define BAR_ENTRY(Name)         {Name, #Name, Family::Bar},
#define SIDEBAND_ENTRY(Name)    {Name, #Name, Family::Sideband},
const NamedHandler kHandlers[] = {BUS_BOX_HANDLERS(BUS_ENTRY)                 //
                                  BAR_READING_BOX_HANDLERS(BAR_READING_ENTRY) //
                                  BAR_BOX_HANDLERS(BAR_ENTRY)                 //
                                  CALLED_BAR_BOX_HANDLERS(BAR_ENTRY)          //
                                  SIDEBAND_BOX_HANDLERS(SIDEBAND_ENTRY)};
#undef BUS_ENTRY
#undef BAR_READING_ENTRY
#undef BAR_ENTRY
#undef SIDEBAND_ENTRY

struct NamedRoutine {
  const void *Routine;
  const char *Name;
};

// The engine's routines, by the names RegisterAccess.h declares them with.
const NamedRoutine kRoutines[] = {
    {(const void *)TranslateMmcfgAddress, "TranslateMmcfgAddress"},
    {(const void *)TranslateSiliconAddress, "TranslateSiliconAddress"},
    {(const void *)TranslateConfigPortAddress, "TranslateConfigPortAddress"},
    {(const void *)TranslateBarAddress, "TranslateBarAddress"},
    {(const void *)TranslateBusConfigAddress, "TranslateBusConfigAddress"},
    {(const void *)MmioRegisterRead, "MmioRegisterRead"},
    {(const void *)MmioRegisterWrite, "MmioRegisterWrite"},
    {(const void *)PortConfigRead, "PortConfigRead"},
    {(const void *)PortConfigWrite, "PortConfigWrite"}};

} // namespace

const char *WidthName(uint32_t Width) {
  static const char *Names[] = {"8-bit", "16-bit", "32-bit", "64-bit"};
  return Width <= AccessWidthUint64 ? Names[Width] : "not a valid width";
}

const char *FamilyName(Family Kind) {
  switch (Kind) {
  case Family::Bus:
    return "bus";
  case Family::BarReading:
    return "bar-reading";
  case Family::Bar:
    return "bar";
  case Family::Sideband:
    return "sideband";
  }
  return "";
}

const NamedHandler *FindHandler(BOX_HANDLER Handler) {
  for (const auto &H : kHandlers) {
    if (H.Handler == Handler) {
      return &H;
    }
  }
  return nullptr;
}

const char *HandlerName(BOX_HANDLER Handler) {
  const NamedHandler *H = FindHandler(Handler);
  return H == nullptr ? nullptr : H->Name;
}

const char *RoutineName(const void *Routine) {
  for (const auto &R : kRoutines) {
    if (R.Routine == Routine) {
      return R.Name;
    }
  }
  return nullptr;
}

} // namespace explain
