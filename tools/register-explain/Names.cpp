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

// The engine's routines, from the list of the address types (REGISTER_ADDRESS_TYPES of
// RegisterAccess.h): each type's translation, read and write routine and what entry 2
// hands its records to. A routine several types share is named by its first row.
#define TYPE_ROUTINES(Type, Translate, Read, Write, Entry2)                                        \
  {(const void *)Translate, #Translate}, {(const void *)Read, #Read},                              \
      {(const void *)Write, #Write}, {(const void *)Entry2, #Entry2},
const NamedRoutine kRoutines[] = {REGISTER_ADDRESS_TYPES(TYPE_ROUTINES)};
#undef TYPE_ROUTINES

} // namespace

const void *Entry2RoutineOf(uint32_t Type) {
  switch (Type) {
#define ENTRY2_OF(Type, Translate, Read, Write, Entry2)                                            \
  case Type:                                                                                       \
    return (const void *)Entry2;
    REGISTER_ADDRESS_TYPES(ENTRY2_OF)
#undef ENTRY2_OF
  }
  return nullptr;
}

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
