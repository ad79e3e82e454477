/*
 * Turns a node tree into a complete compound file, planning the whole layout in memory before the
 * first byte is written. Nodes are first numbered breadth-first and their siblings linked into
 * trees; then every stream and table gets its sector range and the FAT and mini FAT are filled;
 * only then are stream data and metadata written to those places. The steps share one list of
 * entries, whose index is the directory id, and each relies on the results of the one before.
 * Stream contents are switched to the new image at the very end, so an error on the way leaves
 * them on their old source.
 */
#include "platform/storage/ImageWriter.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "platform/storage/Format.h"
#include "platform/storage/StorageError.h"

namespace compoundFile {
namespace {

// Rounds up: 5000 bytes in 512-byte units give (5000 + 511) / 512 = 10. Zero gives 0, so empty
// parts take no sectors.
ULONGLONG ceilDiv(ULONGLONG value, ULONGLONG unit) { return (value + unit - 1) / unit; }

// A directory entry in the making. The node is borrowed from the caller's tree, which must outlive
// the run, and the extent stays empty for storages and empty streams.
struct Placed {
  const Node* node;
  DirEntry entry;
  Extent extent;
};

// Good for a single run, because the entries pile up in the object and their extents are moved out
// at the end. It keeps only a reference to the caller's pointer to the byte array.
class Writer {
 public:
  Writer(const ComPtr<ILockBytes>& bytes, USHORT majorVersion)
      : bytes_(bytes), major_(majorVersion), sectorSize_(majorVersion == 4 ? 4096 : 512) {}

  std::shared_ptr<Image> run(const Node& root) {
    collect(root);
    layOut();
    writeStreams();
    writeMetadata();
    ULARGE_INTEGER size;
    // The header takes one sector that totalSectors_ leaves out, so 14 sectors of 512 bytes make a
    // file of 7680. Setting the size after the writes also cuts off what is left of a longer
    // earlier file.
    size.QuadPart = (ULONGLONG{totalSectors_} + 1) * sectorSize_;
    check(bytes_->SetSize(size));

    // Lists the sectors that hold the mini stream, in order, so that the image can find mini
    // sectors in the file.
    std::vector<ULONG> container(containerSectors_);
    for (ULONG i = 0; i < containerSectors_; ++i) container[i] = containerStart_ + i;
    auto image = std::make_shared<Image>(bytes_, sectorSize_, std::move(container));
    for (Placed& placed : entries_) {
      if (!placed.node->isStorage()) placed.node->content->rebase(image, std::move(placed.extent));
    }
    return image;
  }

 private:
  // Directory ids in breadth-first order, each storage's children in name order.
  void collect(const Node& root) {
    DirEntry rootEntry;
    rootEntry.name = u"Root Entry";
    rootEntry.type = EntryType::Root;
    rootEntry.clsid = root.clsid;
    rootEntry.stateBits = root.stateBits;
    rootEntry.modifiedTime = static_cast<ULONGLONG>(fileTimeToInt64(root.modifiedTime));
    entries_.push_back({&root, rootEntry, {}});
    // Goes by index because the loop appends to the vector it walks: children join the end and are
    // visited later, which gives the breadth-first order. A reference into entries_ would not
    // survive the growth.
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].node->isStorage()) continue;
      std::vector<ULONG> ids;
      // The map belongs to the node, not to the vector, so this loop stays valid while entries_
      // grows. Its order becomes the order of the sibling tree and so has to be the format's name
      // order.
      for (const auto& [key, child] : entries_[i].node->children) {
        ids.push_back(static_cast<ULONG>(entries_.size()));
        entries_.push_back({child.get(), entryFor(*child), {}});
      }
      // Depth of the lowest level, which is coloured red unless it is full. Five children give
      // depth 2, where two of four places are taken, so those two are red; seven fill that level,
      // so all stay black (-1 matches no depth).
      const int bottom = ids.empty() ? 0 : static_cast<int>(std::bit_width(ids.size())) - 1;
      const bool perfect = std::has_single_bit(ids.size() + 1);
      entries_[i].entry.child = balance(ids, 0, ids.size(), 0, perfect ? -1 : bottom);
    }
  }

  // The size is fixed here and the layout is computed from it, so the content must not change
  // before it is written. A stream's start sector follows in layOut.
  static DirEntry entryFor(const Node& node) {
    DirEntry entry;
    entry.name = node.name;
    entry.clsid = node.clsid;
    entry.stateBits = node.stateBits;
    if (node.isStorage()) {
      entry.type = EntryType::Storage;
      entry.startSector = 0;
      entry.creationTime = static_cast<ULONGLONG>(fileTimeToInt64(node.creationTime));
      entry.modifiedTime = static_cast<ULONGLONG>(fileTimeToInt64(node.modifiedTime));
    } else {
      entry.type = EntryType::Stream;
      entry.size = node.content->size();
    }
    return entry;
  }

  // A balanced tree over ids[lo, hi): every path to a leaf passes the same number of
  // black nodes when the nodes of an incomplete bottom level are red.
  ULONG balance(const std::vector<ULONG>& ids, size_t lo, size_t hi, int depth, int redDepth) {
    if (lo >= hi) return kNoEntry;
    // The halves differ by at most one node, so only the lowest level can have gaps. The colouring
    // by depth depends on that.
    const size_t mid = lo + (hi - lo) / 2;
    DirEntry& entry = entries_[ids[mid]].entry;
    entry.color = depth == redDepth ? EntryColor::Red : EntryColor::Black;
    const ULONG left = balance(ids, lo, mid, depth + 1, redDepth);
    const ULONG right = balance(ids, mid + 1, hi, depth + 1, redDepth);
    entries_[ids[mid]].entry.left = left;
    entries_[ids[mid]].entry.right = right;
    return ids[mid];
  }

  // Fixes all positions in the order stream data, mini stream, mini FAT, directory, FAT, DIFAT.
  // With 512-byte sectors, streams of 5000 and 100 bytes take sectors 0 to 9 for the first, 10 for
  // the mini stream, 11 for the mini FAT, 12 for the three directory entries and 13 for the FAT.
  void layOut() {
    const ULONG perSector = sectorSize_ / 4;
    ULONGLONG dataSectors = 0;
    ULONGLONG miniSectors = 0;
    for (Placed& placed : entries_) {
      if (placed.node->isStorage() || placed.entry.size == 0) continue;
      placed.extent.mini = placed.entry.size < kMiniStreamCutoff;
      // Mini sectors and regular sectors are numbered separately, each from 0. The reference picks
      // the counter that this stream moves on.
      ULONGLONG& next = placed.extent.mini ? miniSectors : dataSectors;
      const ULONGLONG count = ceilDiv(placed.entry.size, placed.extent.mini ? kMiniSectorSize : sectorSize_);
      if (next + count > kMaxRegularSector) fail(STG_E_DOCFILETOOLARGE);
      placed.entry.startSector = static_cast<ULONG>(next);
      for (ULONGLONG i = 0; i < count; ++i) placed.extent.sectors.push_back(static_cast<ULONG>(next + i));
      next += count;
    }
    const ULONGLONG containerSectors = ceilDiv(miniSectors * kMiniSectorSize, sectorSize_);
    const ULONGLONG miniFatSectors = ceilDiv(miniSectors, perSector);
    const ULONGLONG directorySectors = ceilDiv(entries_.size() * kDirEntrySize, sectorSize_);
    const ULONGLONG base = dataSectors + containerSectors + miniFatSectors + directorySectors;
    ULONGLONG fatSectors = 0;
    ULONGLONG difatSectors = 0;
    // The FAT also has to describe its own sectors and those of the DIFAT, so the counts are
    // raised until they agree. With 128 entries per sector, 127 other sectors need one FAT sector,
    // but 128 need two, since the first would itself be number 129.
    for (;;) {
      const ULONGLONG needFat = ceilDiv(base + fatSectors + difatSectors, perSector);
      // The last slot of a DIFAT sector links to the next one, which leaves perSector - 1 slots
      // for FAT sector numbers.
      const ULONGLONG needDifat = needFat > kHeaderDifatSlots ? ceilDiv(needFat - kHeaderDifatSlots, perSector - 1) : 0;
      if (needFat == fatSectors && needDifat == difatSectors) break;
      fatSectors = needFat;
      difatSectors = needDifat;
    }
    // The check in the loop above covers stream sectors only. The tables may pass the limit as
    // well, and the casts below need the total to fit.
    if (base + fatSectors + difatSectors > kMaxRegularSector) fail(STG_E_DOCFILETOOLARGE);

    totalSectors_ = static_cast<ULONG>(base + fatSectors + difatSectors);
    containerStart_ = static_cast<ULONG>(dataSectors);
    containerSectors_ = static_cast<ULONG>(containerSectors);
    miniFatStart_ = containerStart_ + containerSectors_;
    miniFatSectors_ = static_cast<ULONG>(miniFatSectors);
    directoryStart_ = miniFatStart_ + miniFatSectors_;
    directorySectors_ = static_cast<ULONG>(directorySectors);
    fatStart_ = directoryStart_ + directorySectors_;
    fatSectors_ = static_cast<ULONG>(fatSectors);
    difatStart_ = fatStart_ + fatSectors_;
    difatSectors_ = static_cast<ULONG>(difatSectors);

    // The root entry describes the mini stream. Its size counts whole mini sectors, not the
    // regular sectors around them: two mini sectors give 128.
    DirEntry& root = entries_.front().entry;
    root.startSector = containerSectors_ > 0 ? containerStart_ : kEndOfChain;
    root.size = miniSectors * kMiniSectorSize;

    fat_.assign(size_t{fatSectors_} * perSector, kFreeSector);
    miniFat_.assign(size_t{miniFatSectors_} * perSector, kFreeSector);
    for (const Placed& placed : entries_) {
      std::vector<ULONG>& table = placed.extent.mini ? miniFat_ : fat_;
      // An entry without sectors has no front() to ask for; the count of 0 then makes the call do
      // nothing.
      chain(table, placed.extent.sectors.empty() ? 0 : placed.extent.sectors.front(), placed.extent.sectors.size());
    }
    chain(fat_, containerStart_, containerSectors_);
    chain(fat_, miniFatStart_, miniFatSectors_);
    chain(fat_, directoryStart_, directorySectors_);
    // FAT and DIFAT sectors carry marks instead of chain links, as they are found through the
    // header and the DIFAT.
    std::fill_n(fat_.begin() + fatStart_, fatSectors_, kFatSector);
    std::fill_n(fat_.begin() + difatStart_, difatSectors_, kDifatSector);
  }

  // Links a run of consecutive sectors: start 10 and count 3 give 10 -> 11, 11 -> 12 and 12 -> end
  // of chain.
  static void chain(std::vector<ULONG>& table, ULONG start, size_t count) {
    for (size_t i = 0; i < count; ++i)
      table[start + i] = i + 1 < count ? static_cast<ULONG>(start + i + 1) : kEndOfChain;
  }

  void writeStreams() {
    std::vector<BYTE> container(size_t{containerSectors_} * sectorSize_, 0);
    constexpr ULONG kChunk = 1 << 20;
    std::vector<BYTE> chunk;
    for (const Placed& placed : entries_) {
      if (placed.node->isStorage() || placed.entry.size == 0) continue;
      const Content& content = *placed.node->content;
      if (placed.extent.mini) {
        content.read(0, container.data() + ULONGLONG{placed.entry.startSector} * kMiniSectorSize,
                     static_cast<ULONG>(placed.entry.size));
        continue;
      }
      // The buffer is a whole number of sectors, at most 1 MiB, so only a stream's last piece
      // needs padding. 5000 bytes get a buffer of 5120, of which the last 120 are zeros.
      chunk.resize(std::min<ULONGLONG>(kChunk, ceilDiv(placed.entry.size, sectorSize_) * sectorSize_));
      for (ULONGLONG offset = 0; offset < placed.entry.size; offset += chunk.size()) {
        const ULONG got = content.read(offset, chunk.data(), static_cast<ULONG>(chunk.size()));
        const ULONG padded = static_cast<ULONG>(ceilDiv(got, sectorSize_) * sectorSize_);
        // The buffer is reused, so without this the tail of a stream's last sector would carry
        // bytes of an earlier piece or stream into the file.
        std::fill(chunk.begin() + got, chunk.begin() + padded, 0);
        writeFile((ULONGLONG{placed.entry.startSector} + 1) * sectorSize_ + offset, chunk.data(), padded);
      }
    }
    writeSectors(containerStart_, container);
  }

  void writeMetadata() {
    writeSectors(miniFatStart_, tableBytes(miniFat_));

    std::vector<BYTE> directory(size_t{directorySectors_} * sectorSize_, 0);
    // Runs to the end of the last directory sector, so that the slots after the last entry are
    // encoded as unused entries and not left as plain zeros.
    for (size_t id = 0; id * kDirEntrySize < directory.size(); ++id) {
      const DirEntry unused;
      const DirEntry& entry = id < entries_.size() ? entries_[id].entry : unused;
      encodeDirEntry(entry, std::span<BYTE, kDirEntrySize>(directory.data() + id * kDirEntrySize, kDirEntrySize));
    }
    writeSectors(directoryStart_, directory);
    writeSectors(fatStart_, tableBytes(fat_));

    Header header;
    header.majorVersion = major_;
    header.sectorShift = major_ == 4 ? 12 : 9;
    header.directorySectorCount = major_ == 4 ? directorySectors_ : 0;
    header.fatSectorCount = fatSectors_;
    header.firstDirectorySector = directoryStart_;
    header.firstMiniFatSector = miniFatSectors_ > 0 ? miniFatStart_ : kEndOfChain;
    header.miniFatSectorCount = miniFatSectors_;
    header.firstDifatSector = difatSectors_ > 0 ? difatStart_ : kEndOfChain;
    header.difatSectorCount = difatSectors_;
    header.difat.fill(kFreeSector);
    const ULONG perSector = sectorSize_ / 4;
    std::vector<ULONG> difat(size_t{difatSectors_} * perSector, kFreeSector);
    // The header lists the first FAT sectors, the DIFAT sectors the rest. With 512-byte sectors,
    // FAT sector 109 goes to slot 0 of the first DIFAT sector, and number 236 (slot 127) skips the
    // link slot and opens the second.
    for (ULONG i = 0; i < fatSectors_; ++i) {
      if (i < kHeaderDifatSlots) {
        header.difat[i] = fatStart_ + i;
      } else {
        const ULONG slot = i - kHeaderDifatSlots;
        difat[size_t{slot / (perSector - 1)} * perSector + slot % (perSector - 1)] = fatStart_ + i;
      }
    }
    for (ULONG d = 0; d < difatSectors_; ++d) {
      difat[size_t{d} * perSector + perSector - 1] = d + 1 < difatSectors_ ? difatStart_ + d + 1 : kEndOfChain;
    }
    writeSectors(difatStart_, tableBytes(difat));

    // A whole sector is written even in version 4, where the header fills only the first part and
    // zeros follow.
    std::vector<BYTE> first(sectorSize_, 0);
    encodeHeader(header, std::span<BYTE, kHeaderSize>(first.data(), kHeaderSize));
    writeFile(0, first.data(), first.size());
  }

  std::vector<BYTE> tableBytes(const std::vector<ULONG>& table) const {
    std::vector<BYTE> raw(table.size() * 4);
    for (size_t i = 0; i < table.size(); ++i) writeU32(raw.data() + 4 * i, table[i]);
    return raw;
  }

  void writeSectors(ULONG start, const std::vector<BYTE>& data) {
    if (!data.empty()) writeFile((ULONGLONG{start} + 1) * sectorSize_, data.data(), data.size());
  }

  void writeFile(ULONGLONG offset, const BYTE* data, size_t count) {
    ULARGE_INTEGER at;
    at.QuadPart = offset;
    ULONG written = 0;
    check(bytes_->WriteAt(at, data, static_cast<ULONG>(count), &written));
    // A short write counts as a failure even when the call itself reports success.
    if (written != count) fail(STG_E_WRITEFAULT);
  }

  const ComPtr<ILockBytes>& bytes_;
  USHORT major_;
  ULONG sectorSize_;
  std::vector<Placed> entries_;
  std::vector<ULONG> fat_;
  std::vector<ULONG> miniFat_;
  // All numbers below are set by layOut and count sectors after the header; writeSectors adds the
  // header's sector when it computes offsets.
  ULONG totalSectors_ = 0;
  ULONG containerStart_ = 0, containerSectors_ = 0;
  ULONG miniFatStart_ = 0, miniFatSectors_ = 0;
  ULONG directoryStart_ = 0, directorySectors_ = 0;
  ULONG fatStart_ = 0, fatSectors_ = 0;
  ULONG difatStart_ = 0, difatSectors_ = 0;
};

}  // namespace

std::shared_ptr<Image> writeImage(const ComPtr<ILockBytes>& bytes, const Node& root, USHORT majorVersion) {
  return Writer(bytes, majorVersion).run(root);
}

}  // namespace compoundFile
