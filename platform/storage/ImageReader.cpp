/*
 * Parses a compound file from its lock bytes into a tree of nodes, giving up at the first
 * inconsistency it finds. The steps build on one another: the header gives the sector size, the
 * FAT lets chains be followed, the directory is itself such a chain, and its root entry locates
 * the mini stream that holds small streams. Each sector is marked as it is taken, so two
 * structures cannot share one and a chain cannot loop. Stream data are not read here; a stream
 * that is not empty becomes an extent, read later through the Image.
 */
#include "platform/storage/ImageReader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/com/TaskMemory.h"
#include "platform/storage/Format.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {
namespace {

[[noreturn]] void corrupt() { fail(STG_E_DOCFILECORRUPT); }

class Reader {
 public:
  explicit Reader(const ComPtr<ILockBytes>& bytes) : bytes_(bytes) {}

  LoadedFile run() {
    readHeader();
    readFat();
    readDirectory();
    const DirEntry root = rootEntry();
    readMiniStream(root);

    LoadedFile file;
    file.majorVersion = header_.majorVersion;
    // The image takes the container chain as it is now, so readMiniStream must have run before.
    file.image = std::make_shared<Image>(bytes_, sectorSize_, containerChain_);
    file.root = std::make_shared<Node>();
    file.root->clsid = root.clsid;
    file.root->stateBits = root.stateBits;
    file.root->creationTime = int64ToFileTime(static_cast<LONGLONG>(root.creationTime));
    file.root->modifiedTime = int64ToFileTime(static_cast<LONGLONG>(root.modifiedTime));
    readTree(file, root.child);
    return file;
  }

 private:
  void readHeader() {
    STATSTG stat{};
    check(bytes_->Stat(&stat, STATFLAG_NONAME));
    CoTaskMemFree(stat.pwcsName);
    fileSize_ = stat.cbSize.QuadPart;

    std::array<BYTE, kHeaderSize> raw{};
    const size_t present = static_cast<size_t>(std::min<ULONGLONG>(fileSize_, kHeaderSize));
    readFile(0, raw.data(), present);
    // Missing signature and truncation are told apart: a file that starts with the signature but
    // is shorter than the header counts as corrupt, not as some other kind of file.
    if (!hasSignature(std::span<const BYTE>(raw.data(), present))) fail(STG_E_FILEALREADYEXISTS);
    if (present < kHeaderSize) corrupt();

    header_ = decodeHeader(raw);
    const bool v3 = header_.majorVersion == 3 && header_.sectorShift == 9;
    const bool v4 = header_.majorVersion == 4 && header_.sectorShift == 12;
    if (header_.byteOrder != kByteOrderMark || !(v3 || v4) || header_.miniSectorShift != kMiniSectorShift ||
        header_.miniStreamCutoff != kMiniStreamCutoff) {
      fail(STG_E_INVALIDHEADER);
    }
    sectorSize_ = ULONG{1} << header_.sectorShift;
    if (fileSize_ < sectorSize_) corrupt();
    // The header's sector and a partial sector at the end are not counted: 2000 bytes with
    // 512-byte sectors give 1488 / 512 = 2. The cap keeps the special sector numbers from passing
    // as valid ones.
    sectorCount_ =
        static_cast<ULONG>(std::min<ULONGLONG>((fileSize_ - sectorSize_) / sectorSize_, kMaxRegularSector + 1));
    used_.assign(sectorCount_, false);
  }

  void readFat() {
    const ULONG perSector = sectorSize_ / 4;
    // The count comes from the file, so it is bounded before it sizes the reservation below.
    if (header_.fatSectorCount > sectorCount_) corrupt();
    std::vector<ULONG> fatSectors;
    fatSectors.reserve(header_.fatSectorCount);
    // With 512-byte sectors a FAT sector maps 128 sectors, so the header's 109 slots reach 13952
    // sectors; larger files continue in the DIFAT chain.
    for (size_t i = 0; i < kHeaderDifatSlots && fatSectors.size() < header_.fatSectorCount; ++i) {
      fatSectors.push_back(claim(header_.difat[i]));
    }
    ULONG next = header_.firstDifatSector;
    for (ULONG d = 0; fatSectors.size() < header_.fatSectorCount; ++d) {
      if (d >= header_.difatSectorCount) corrupt();
      const std::vector<ULONG> entries = readTable(claim(next));
      // The last entry of a DIFAT sector links to the next one, which leaves 127 FAT sector
      // numbers in a sector of 512 bytes.
      for (ULONG j = 0; j + 1 < perSector && fatSectors.size() < header_.fatSectorCount; ++j) {
        fatSectors.push_back(claim(entries[j]));
      }
      next = entries[perSector - 1];
    }
    fat_.reserve(size_t{perSector} * fatSectors.size());
    for (ULONG sector : fatSectors) {
      const std::vector<ULONG> entries = readTable(sector);
      fat_.insert(fat_.end(), entries.begin(), entries.end());
    }
  }

  void readDirectory() {
    const std::vector<ULONG> chain = follow(header_.firstDirectorySector, fat_, used_);
    if (chain.empty()) corrupt();
    // The chain is laid out in one contiguous buffer, so entry id starts at id * 128 whichever
    // sector it came from.
    directory_.resize(chain.size() * size_t{sectorSize_});
    for (size_t i = 0; i < chain.size(); ++i) readSector(chain[i], directory_.data() + i * sectorSize_);
    entryCount_ = directory_.size() / kDirEntrySize;
    visited_.assign(entryCount_, false);
  }

  DirEntry rootEntry() {
    DirEntry root;
    decodeDirEntry(entryBytes(0), root);  // the root's name is not used
    if (root.type != EntryType::Root) corrupt();
    // Marking the root here makes readTree refuse any link that leads back to it.
    visited_[0] = true;
    root.size = streamSize(root.size);
    return root;
  }

  void readMiniStream(const DirEntry& root) {
    if (root.size > 0) {
      containerChain_ = follow(root.startSector, fat_, used_);
      if (containerChain_.size() * ULONGLONG{sectorSize_} < root.size) corrupt();
    }
    for (ULONG sector : follow(header_.firstMiniFatSector, fat_, used_)) {
      const std::vector<ULONG> entries = readTable(sector);
      miniFat_.insert(miniFat_.end(), entries.begin(), entries.end());
    }
    // Rounds up, so 100 bytes make 2 mini sectors. The size was checked against the chain above,
    // so the sum cannot overflow. The length of miniUsed_ is the limit that follow applies to mini
    // sector numbers.
    const ULONGLONG capacity = (root.size + kMiniSectorSize - 1) / kMiniSectorSize;
    miniUsed_.assign(static_cast<size_t>(std::min<ULONGLONG>(capacity, miniFat_.size())), false);
  }

  // Walks every storage's sibling tree without recursion; each entry may be reached once.
  void readTree(LoadedFile& file, ULONG rootChild) {
    // The raw pointer stays valid because each node is owned by its parent's children, up to
    // file.root.
    struct Pending {
      Node* storage;
      ULONG top;
      size_t depth;
    };
    std::vector<Pending> storages{{file.root.get(), rootChild, 0}};
    while (!storages.empty()) {
      const Pending pending = storages.back();
      storages.pop_back();
      std::vector<ULONG> siblings{pending.top};
      while (!siblings.empty()) {
        const ULONG id = siblings.back();
        siblings.pop_back();
        if (id == kNoEntry) continue;
        // Refusing a second visit ends the walk after at most entryCount_ entries, even if the
        // links form a cycle.
        if (id >= entryCount_ || visited_[id]) corrupt();
        visited_[id] = true;
        DirEntry entry;
        if (!decodeDirEntry(entryBytes(id), entry)) corrupt();
        std::shared_ptr<Node> node;
        if (entry.type == EntryType::Storage) {
          // The root has depth 0, so a storage at depth kMaxNesting is still accepted. The limit
          // also bounds recursion over the loaded tree, as in copyElements.
          if (pending.depth + 1 > kMaxNesting) corrupt();
          node = std::make_shared<Node>();
          node->creationTime = int64ToFileTime(static_cast<LONGLONG>(entry.creationTime));
          node->modifiedTime = int64ToFileTime(static_cast<LONGLONG>(entry.modifiedTime));
          storages.push_back({node.get(), entry.child, pending.depth + 1});
        } else if (entry.type == EntryType::Stream) {
          node = std::make_shared<Node>();
          node->content = streamContent(file.image, entry);
        } else {
          corrupt();
        }
        node->name = entry.name;
        node->clsid = entry.clsid;
        node->stateBits = entry.stateBits;
        // Only the links of the stored sibling tree are used; its order and colours are not
        // checked, but a repeated name is refused.
        if (!pending.storage->children.emplace(node->name, node).second) corrupt();
        siblings.push_back(entry.left);
        siblings.push_back(entry.right);
      }
    }
  }

  std::shared_ptr<Content> streamContent(const std::shared_ptr<Image>& image, const DirEntry& entry) {
    const ULONGLONG size = streamSize(entry.size);
    // The start sector of an empty stream is ignored, and no sector is claimed for it.
    if (size == 0) return Content::empty();
    Extent extent;
    // The size alone decides where the data lie: 4095 bytes are in mini sectors, 4096 in regular
    // ones.
    extent.mini = size < kMiniStreamCutoff;
    const ULONGLONG unit = extent.mini ? kMiniSectorSize : sectorSize_;
    extent.sectors =
        extent.mini ? follow(entry.startSector, miniFat_, miniUsed_) : follow(entry.startSector, fat_, used_);
    // A chain longer than the size needs is accepted; a shorter one would let reads run off its
    // end.
    if (extent.sectors.size() * unit < size) corrupt();
    return Content::inImage(image, std::move(extent), size);
  }

  // Version 3 files may carry garbage in the high half of a size; it is ignored.
  ULONGLONG streamSize(ULONGLONG stored) const noexcept {
    return header_.majorVersion == 3 ? (stored & 0xFFFFFFFFu) : stored;
  }

  // The chain from start in table. Every sector is marked in `used` as it is taken, so
  // a cycle or a sector shared with another chain is found and the walk is bounded.
  static std::vector<ULONG> follow(ULONG start, const std::vector<ULONG>& table, std::vector<bool>& used) {
    std::vector<ULONG> chain;
    // A start of kEndOfChain gives an empty chain. The range check in the body runs before the
    // step that indexes table.
    for (ULONG sector = start; sector != kEndOfChain; sector = table[sector]) {
      if (sector >= used.size() || sector >= table.size() || used[sector]) corrupt();
      used[sector] = true;
      chain.push_back(sector);
    }
    return chain;
  }

  ULONG claim(ULONG sector) {
    if (sector >= sectorCount_ || used_[sector]) corrupt();
    used_[sector] = true;
    return sector;
  }

  // id must be below entryCount_: readTree tests it, and entry 0 exists because readDirectory
  // refuses an empty chain.
  std::span<const BYTE, kDirEntrySize> entryBytes(size_t id) const {
    return std::span<const BYTE, kDirEntrySize>(directory_.data() + id * kDirEntrySize, kDirEntrySize);
  }

  std::vector<ULONG> readTable(ULONG sector) {
    std::vector<BYTE> raw(sectorSize_);
    readSector(sector, raw.data());
    std::vector<ULONG> entries(sectorSize_ / 4);
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = readU32(raw.data() + 4 * i);
    return entries;
  }

  void readSector(ULONG sector, BYTE* out) {
    if (sector >= sectorCount_) corrupt();
    readFile((ULONGLONG{sector} + 1) * sectorSize_, out, sectorSize_);
  }

  void readFile(ULONGLONG offset, BYTE* out, size_t count) {
    ULARGE_INTEGER at;
    at.QuadPart = offset;
    ULONG got = 0;
    check(bytes_->ReadAt(at, out, static_cast<ULONG>(count), &got));
    // Offsets were checked against the size from Stat, so a short read means the lock bytes did
    // not deliver what they reported.
    if (got != count) fail(STG_E_READFAULT);
  }

  // Only a reference, so the caller's pointer must outlive the reader; readImage uses it within a
  // single expression.
  const ComPtr<ILockBytes>& bytes_;
  ULONGLONG fileSize_ = 0;
  Header header_;
  ULONG sectorSize_ = 512;
  ULONG sectorCount_ = 0;
  // Indexed by file sector and shared by the FAT, the DIFAT and all regular chains; miniUsed_ does
  // the same for mini sectors, which have their own numbering.
  std::vector<bool> used_;
  std::vector<ULONG> fat_;
  std::vector<BYTE> directory_;
  size_t entryCount_ = 0;
  std::vector<bool> visited_;
  std::vector<ULONG> containerChain_;
  std::vector<ULONG> miniFat_;
  std::vector<bool> miniUsed_;
};

}  // namespace

LoadedFile readImage(const ComPtr<ILockBytes>& bytes) { return Reader(bytes).run(); }

}  // namespace compoundFile
