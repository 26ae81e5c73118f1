/*
 * Keeps a blob's bytes either in its own vector or in a shared read-only region, which is an
 * adopted heap buffer or a mapped memory file. A region takes precedence while it is set, so
 * mutableBytes() copies it into the vector and drops it before handing the vector out. Empty input
 * never creates a region.
 */
#include "platform/xpc/blob.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace tolvane::xpc {

struct Blob::Region {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  void* mapping = nullptr;
  posix::UniqueFd memfd;

  Region() = default;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    if (mapping != nullptr) ::munmap(mapping, size);
  }
};

static_assert(kBlobSeals == (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE));

posix::UniqueFd sealedMemoryFile(std::span<const std::uint8_t> bytes) {
  posix::UniqueFd fd(::memfd_create("tolvane-xpc-blob", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) posix::throwErrno(errno, "memfd_create");
  posix::writeAll(fd.get(), bytes);
  // Sealed only after the write, which the write seal would refuse; F_SEAL_SEAL then stops further
  // changes to the seals.
  if (::fcntl(fd.get(), F_ADD_SEALS, kBlobSeals | F_SEAL_SEAL) != 0) posix::throwErrno(errno, "F_ADD_SEALS");
  return fd;
}

Blob Blob::adopt(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
  Blob blob;
  if (size == 0) return blob;
  auto region = std::make_shared<Region>();
  // Read before the move below, which empties `bytes`.
  region->data = bytes.get();
  region->size = size;
  region->buffer = std::move(bytes);
  blob.region_ = std::move(region);
  return blob;
}

Blob Blob::mapSealed(posix::UniqueFd memfd, std::size_t size) {
  Blob blob;
  if (size == 0) return blob;
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, memfd.get(), 0);
  if (mapping == MAP_FAILED) posix::throwErrno(errno, "mmap");
  auto region = std::make_shared<Region>();
  region->mapping = mapping;
  region->data = static_cast<const std::uint8_t*>(mapping);
  region->size = size;
  region->memfd = std::move(memfd);
  blob.region_ = std::move(region);
  return blob;
}

Blob Blob::sealedCopy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return mapSealed(sealedMemoryFile(bytes), bytes.size());
}

void Blob::clear() {
  vector_.clear();
  region_.reset();
}

std::vector<std::uint8_t>& Blob::mutableBytes() {
  if (region_) {
    // Copied while the region is still set, since begin() and end() read from it; other copies of
    // the blob keep their share.
    vector_.assign(begin(), end());
    region_.reset();
  }
  return vector_;
}

int Blob::sealedDescriptor() const { return region_ ? region_->memfd.get() : -1; }

Blob::operator std::vector<std::uint8_t>() && {
  if (!region_) return std::move(vector_);
  // Other blobs may share the region, so its bytes cannot be moved out.
  std::vector<std::uint8_t> copy(begin(), end());
  region_.reset();
  return copy;
}

bool Blob::equal(const Blob& a, const std::uint8_t* data, std::size_t size) {
  // With size 0 either pointer may be null, which memcmp must not get.
  return a.size() == size && (size == 0 || std::memcmp(a.data(), data, size) == 0);
}

const std::uint8_t* Blob::regionData() const { return region_->data; }
std::size_t Blob::regionSize() const { return region_->size; }

}  // namespace tolvane::xpc
