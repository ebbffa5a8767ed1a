// The routine-table lookup of include/PlatformRuntimeImage.h, compiled as C (TableLookup.c),
// on the host model: the driver's real image laid out in memory as a loader lays it out,
// installed with EFI_LOADED_IMAGE_PROTOCOL the way the DXE core installs it for an image
// from a firmware volume or from a file, and each way the lookup fails.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Printers.h"
#include "../../host/FirmwareModel.h"
#include "../../include/PlatformRuntimeImage.h"
#include "../firmware/TestUefi.h"

extern "C" EFI_STATUS HostFindPlatformRuntimeTables(VOID *BootServices,
                                                    PLATFORM_RUNTIME_TABLES *Tables);

using host::FirmwareModel;

namespace {

// Typed again as an independent check: the driver's FILE_GUID in the registry form the
// package's INF carries (EFI_LOADED_IMAGE_PROTOCOL is the firmware test application's,
// as the UEFI specification lays it out).
const EFI_GUID kDriverFile = {
    0xBCDA95D0, 0xBF04, 0x4212, {0xAA, 0xC1, 0x19, 0x47, 0x54, 0xF0, 0xAE, 0xEA}};
const EFI_GUID kOtherFile = {
    0xBCDA95D0, 0xBF04, 0x4212, {0xAA, 0xC1, 0x19, 0x47, 0x54, 0xF0, 0xAE, 0xEB}};

std::vector<uint8_t> ReadFile(const char *Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}

uint16_t Get16(const std::vector<uint8_t> &B, size_t At) {
  uint16_t V;
  std::memcpy(&V, B.data() + At, 2);
  return V;
}

// The image file as a loader places it: headers, then each section at its RVA, the rest
// of SizeOfImage zero.
std::vector<uint8_t> LoadImageLayout(const std::vector<uint8_t> &File) {
  uint32_t Nt = Get32(File, 0x3C);
  uint32_t SizeOfImage = Get32(File, Nt + 24 + 56);
  uint32_t SizeOfHeaders = Get32(File, Nt + 24 + 60);
  uint16_t Sections = Get16(File, Nt + 6);
  uint32_t Table = Nt + 24 + Get16(File, Nt + 20);
  std::vector<uint8_t> Image(SizeOfImage, 0);
  std::memcpy(Image.data(), File.data(), SizeOfHeaders);
  for (uint16_t Index = 0; Index < Sections; Index++) {
    uint32_t Header = Table + 40 * Index;
    uint32_t VirtualSize = Get32(File, Header + 8);
    uint32_t Rva = Get32(File, Header + 12);
    uint32_t RawSize = Get32(File, Header + 16);
    uint32_t RawOffset = Get32(File, Header + 20);
    std::memcpy(Image.data() + Rva, File.data() + RawOffset, std::min(VirtualSize, RawSize));
  }
  return Image;
}

// The RVA of a symbol in the linker's map of the image (linked at base 0), a source
// independent of the export directory the lookup reads.
uint64_t MapRva(const std::string &Symbol) {
  std::ifstream Map(PRDXE_IMAGE_MAP);
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Words(Line);
    std::string Section, Name, Address;
    if (Words >> Section >> Name >> Address && Name == Symbol) {
      return std::stoull(Address, nullptr, 16);
    }
  }
  return 0;
}

enum class Bytes { Intact, ExportsStripped, WriteNameAbsent, NoTableName, NotAnImage };
enum class Path { DriverFile, OtherFile, FromFile, None };

struct IMAGE_PLAN {
  Bytes Kind;
  Path Where;
  size_t Size = 0; // bytes the loaded-image protocol claims and the buffer holds; 0: all
};

// A board of loaded images: each in a buffer of exactly the size its loaded-image
// protocol claims, so that a read past it is an error of the address sanitizer.
class ImageBoard {
public:
  explicit ImageBoard(const std::vector<IMAGE_PLAN> &Plans) {
    for (const IMAGE_PLAN &Plan : Plans) {
      Handles.push_back(Install(Plan));
    }
  }

  EFI_STATUS Find(PLATFORM_RUNTIME_TABLES *Tables) {
    size_t Before = fw.Allocations.size();
    EFI_STATUS Status = HostFindPlatformRuntimeTables(fw.BootServices(), Tables);
    EXPECT_EQ(fw.Allocations.size(), Before) << "the handle buffer was not freed";
    return Status;
  }

  const uint8_t *Base(size_t Index) const {
    return Images[Index].get();
  }

  static const std::vector<uint8_t> &Layout() {
    static const std::vector<uint8_t> Loaded = LoadImageLayout(ReadFile(PRDXE_IMAGE_PATH));
    return Loaded;
  }

  FirmwareModel fw{FirmwareModel::Board::Bare};
  std::vector<EFI_HANDLE> Handles;

private:
  EFI_HANDLE Install(const IMAGE_PLAN &Plan) {
    std::vector<uint8_t> Copy = Layout();
    uint32_t Nt = Get32(Copy, 0x3C);
    switch (Plan.Kind) {
    case Bytes::Intact:
      break;
    case Bytes::ExportsStripped:
      std::memset(Copy.data() + Nt + 24 + 112, 0, 8); // data directory 0
      break;
    case Bytes::WriteNameAbsent:
      Rename(Copy, REGISTER_WRITE_TABLE_EXPORT_NAME);
      break;
    case Bytes::NoTableName:
      Rename(Copy, ADDRESS_TRANSLATE_TABLE_EXPORT_NAME);
      Rename(Copy, REGISTER_READ_TABLE_EXPORT_NAME);
      Rename(Copy, REGISTER_WRITE_TABLE_EXPORT_NAME);
      break;
    case Bytes::NotAnImage:
      std::fill(Copy.begin(), Copy.end(), 0x5A);
      break;
    }
    Copy.resize(Plan.Size != 0 ? Plan.Size : Copy.size());
    Images.push_back(std::make_unique<uint8_t[]>(Copy.size()));
    std::memcpy(Images.back().get(), Copy.data(), Copy.size());
    Paths.push_back(FilePath(Plan.Where));
    auto Loaded = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
    Loaded->Revision = 0x1000;
    Loaded->FilePath = Paths.back().empty() ? nullptr : Paths.back().data();
    Loaded->ImageBase = Images.back().get();
    Loaded->ImageSize = Copy.size();
    Protocols.push_back(std::move(Loaded));
    return fw.InstallProtocol(gTestLoadedImageProtocolGuid, Protocols.back().get());
  }

  // The name's last letter changed, so that the image no longer exports it.
  static void Rename(std::vector<uint8_t> &Image, const char *Name) {
    std::string Wanted(Name, std::strlen(Name) + 1);
    auto At = std::search(Image.begin(), Image.end(), Wanted.begin(), Wanted.end());
    ASSERT_NE(At, Image.end()) << Name;
    At[(long)std::strlen(Name) - 1] = 'x';
  }

  // A firmware-volume file node, a media file-path node or nothing, then the end node.
  static std::vector<uint8_t> FilePath(Path Where) {
    std::vector<uint8_t> Node;
    if (Where == Path::None) {
      return Node;
    }
    if (Where == Path::FromFile) {
      std::u16string Name = u"\\EFI\\Tools\\PlatformRuntimeDxeDebug.efi";
      size_t Bytes = 2 * (Name.size() + 1);
      Node = {4, 4, (uint8_t)(4 + Bytes), (uint8_t)((4 + Bytes) >> 8)};
      const uint8_t *Text = (const uint8_t *)Name.c_str();
      Node.insert(Node.end(), Text, Text + Bytes);
    } else {
      const EFI_GUID &File = Where == Path::DriverFile ? kDriverFile : kOtherFile;
      Node = {4, 6, 20, 0};
      Node.insert(Node.end(), (const uint8_t *)&File, (const uint8_t *)&File + 16);
    }
    Node.insert(Node.end(), {0x7F, 0xFF, 4, 0});
    return Node;
  }

  std::vector<std::unique_ptr<uint8_t[]>> Images;
  std::vector<std::vector<uint8_t>> Paths;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> Protocols;
};

} // namespace

// The driver dispatched from a volume among other images, and the driver loaded from a
// file or a buffer: the three tables at the RVAs the linker gave them, in the image
// found, with its handle, base and size.
TEST(TableLookup, TheDriverIsFoundByItsFileNameOrByItsExports) {
  struct Case {
    const char *Name;
    std::vector<IMAGE_PLAN> Images;
    size_t Driver; // the image that must be found
  } Cases[] = {
      {"from a volume, after two other images",
       {{Bytes::NoTableName, Path::OtherFile},
        {Bytes::NotAnImage, Path::FromFile},
        {Bytes::Intact, Path::DriverFile}},
       2},
      {"from a file, after another image",
       {{Bytes::NoTableName, Path::FromFile}, {Bytes::Intact, Path::FromFile}},
       1},
      {"from a buffer, with no file path", {{Bytes::Intact, Path::None}}, 0},
      {"from a volume, after a copy loaded from a file",
       {{Bytes::Intact, Path::FromFile}, {Bytes::Intact, Path::DriverFile}},
       1},
  };
  uint64_t Translate = MapRva(ADDRESS_TRANSLATE_TABLE_EXPORT_NAME);
  uint64_t Read = MapRva(REGISTER_READ_TABLE_EXPORT_NAME);
  uint64_t Write = MapRva(REGISTER_WRITE_TABLE_EXPORT_NAME);
  ASSERT_TRUE(Translate != 0 && Read != 0 && Write != 0) << "the tables in " << PRDXE_IMAGE_MAP;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ImageBoard Board(C.Images);
    PLATFORM_RUNTIME_TABLES Tables;
    std::memset(&Tables, 0xA7, sizeof(Tables));
    ASSERT_STATUS(Board.Find(&Tables), EFI_SUCCESS);
    const uint8_t *Image = Board.Base(C.Driver);
    EXPECT_EQ((const uint8_t *)Tables.Translate, Image + Translate);
    EXPECT_EQ((const uint8_t *)Tables.Read, Image + Read);
    EXPECT_EQ((const uint8_t *)Tables.Write, Image + Write);
    EXPECT_EQ(Tables.ImageHandle, Board.Handles[C.Driver]);
    EXPECT_EQ(Tables.ImageBase, Image);
    EXPECT_EQ(Tables.ImageSize, ImageBoard::Layout().size());
  }
}

// Each way of not finding the tables has its own status; the image the lookup took for
// the driver is named also then, and no table pointer is handed out.
TEST(TableLookup, EachFailureHasItsOwnStatus) {
  size_t Headers = 0x1000; // the image's first page: its headers, not its export directory
  struct Case {
    const char *Name;
    std::vector<IMAGE_PLAN> Images;
    EFI_STATUS Status;
    long Named; // the image named in the answer, -1 for none
  } Cases[] = {
      {"no loaded image at all", {}, EFI_NOT_FOUND, -1},
      {"driver not loaded: other images only",
       {{Bytes::Intact, Path::OtherFile},
        {Bytes::NoTableName, Path::FromFile},
        {Bytes::NotAnImage, Path::None},
        {Bytes::ExportsStripped, Path::FromFile}},
       EFI_NOT_FOUND,
       -1},
      {"exports stripped", {{Bytes::ExportsStripped, Path::DriverFile}}, EFI_UNSUPPORTED, 0},
      {"not an image", {{Bytes::NotAnImage, Path::DriverFile}}, EFI_UNSUPPORTED, 0},
      {"export directory past the size loaded",
       {{Bytes::Intact, Path::DriverFile, Headers}},
       EFI_UNSUPPORTED,
       0},
      {"headers cut short", {{Bytes::Intact, Path::DriverFile, 0x100}}, EFI_UNSUPPORTED, 0},
      {"a table name absent",
       {{Bytes::WriteNameAbsent, Path::DriverFile}},
       EFI_INCOMPATIBLE_VERSION,
       0},
      {"every table name absent",
       {{Bytes::NoTableName, Path::DriverFile}},
       EFI_INCOMPATIBLE_VERSION,
       0},
      {"a table name absent, from a file",
       {{Bytes::NotAnImage, Path::None}, {Bytes::WriteNameAbsent, Path::FromFile}},
       EFI_INCOMPATIBLE_VERSION,
       1},
      {"the image named by the volume decides over one from a file",
       {{Bytes::Intact, Path::FromFile}, {Bytes::ExportsStripped, Path::DriverFile}},
       EFI_UNSUPPORTED,
       1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ImageBoard Board(C.Images);
    PLATFORM_RUNTIME_TABLES Tables;
    std::memset(&Tables, 0xA7, sizeof(Tables));
    EXPECT_STATUS(Board.Find(&Tables), C.Status);
    EXPECT_EQ(Tables.Translate, nullptr);
    EXPECT_EQ(Tables.Read, nullptr);
    EXPECT_EQ(Tables.Write, nullptr);
    if (C.Named < 0) {
      EXPECT_EQ(Tables.ImageHandle, nullptr);
      EXPECT_EQ(Tables.ImageBase, nullptr);
      EXPECT_EQ(Tables.ImageSize, 0U);
    } else {
      EXPECT_EQ(Tables.ImageHandle, Board.Handles[(size_t)C.Named]);
      EXPECT_EQ(Tables.ImageBase, Board.Base((size_t)C.Named));
    }
  }
}

TEST(TableLookup, ArgumentsAndAFailedHandleSearch) {
  ImageBoard Board({{Bytes::Intact, Path::DriverFile}});
  PLATFORM_RUNTIME_TABLES Tables;
  EXPECT_STATUS(HostFindPlatformRuntimeTables(Board.fw.BootServices(), nullptr),
                EFI_INVALID_PARAMETER);
  std::memset(&Tables, 0xA7, sizeof(Tables));
  EXPECT_STATUS(HostFindPlatformRuntimeTables(nullptr, &Tables), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tables.Translate, nullptr);
  EXPECT_EQ(Tables.ImageHandle, nullptr);

  // The handle search's own error is handed back, whatever it left in its outputs.
  Board.fw.GarbageOnFailure = true;
  Board.fw.InjectFailure = [](const std::string &Service) {
    return Service == "LocateHandleBuffer" ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  EXPECT_STATUS(Board.Find(&Tables), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Tables.Translate, nullptr);
  EXPECT_TRUE(Board.fw.JunkUses.empty());
  Board.fw.InjectFailure = nullptr;
  EXPECT_STATUS(Board.Find(&Tables), EFI_SUCCESS);
}
