/*
 * Replaces LibTorch's CPU allocator with one that, while a scope is open, serves large tensors
 * from its own mappings and keeps released ones for reuse. An allocation takes a kept block of the
 * same rounded size or maps a new one, and records it as live under its aligned address. Release
 * looks that address up and either keeps the block or unmaps it. One mutex guards the block tables
 * and counters, and the slow system calls are made outside it.
 */
#include "packages/sabledraw/tensor_memory.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tolvane::sabledraw {
namespace {

constexpr std::size_t kSmallest = std::size_t{1} << 20;  // below this the C library reuses well itself
constexpr std::size_t kGranule = std::size_t{256} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Tensors see the aligned address inside the mapping, while unmapping needs base and mapped, so
// both views are kept together.
struct Block {
  void* base = nullptr;   // the mapping
  std::size_t mapped = 0;
  std::size_t size = 0;   // the rounded size the block serves
};

class ReusingAllocator final : public c10::Allocator {
 public:
  static ReusingAllocator& instance() {
    // Installed once and never removed: tensors made through it may outlive
    // every scope. Between scopes it only forwards.
    static ReusingAllocator* const allocator = [] {
      // The previous allocator has to be fetched before the new one is installed; afterwards the
      // lookup would return this allocator, and forwarding would call itself without end.
      auto* a = new ReusingAllocator(c10::GetCPUAllocator());
      c10::SetCPUAllocator(a, kPriority);
      return a;
    }();
    return *allocator;
  }

  c10::DataPtr allocate(std::size_t n) const override {
    // The count is read without the lock. If the last scope ends just after, the block is still
    // recorded as live and is unmapped on release.
    if (n < kSmallest || users_.load(std::memory_order_acquire) == 0) return fallback_->allocate(n);
    // 1,100,000 bytes round up to 5 granules, 1,310,720 bytes, so requests of slightly different
    // sizes can share blocks.
    const std::size_t size = (n + kGranule - 1) / kGranule * kGranule;
    void* data = take(size);
    // The data pointer is also the context, because release receives the context and uses it as
    // the key into live_.
    return {data, data, &release, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &release; }

  void enter() {
    // Although users_ is atomic, the lock keeps a new scope from starting between leave's count
    // reaching zero and its emptying of the kept blocks.
    const std::lock_guard lock(mutex_);
    users_.fetch_add(1, std::memory_order_acq_rel);
  }

  void leave() {
    std::vector<Block> dropped;
    {
      const std::lock_guard lock(mutex_);
      // fetch_sub returns the count before the decrement, so 1 means that this was the last scope.
      if (users_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      dropped = takeKeptLocked();
    }
    for (const Block& block : dropped) unmap(block);
  }

  TensorMemoryReuse::Counts counts() const {
    const std::lock_guard lock(mutex_);
    return {keptBytes_, live_.size(), reused_, mappedCount_};
  }

 private:
  static constexpr std::uint8_t kPriority = 1;  // above LibTorch's own (0)

  explicit ReusingAllocator(c10::Allocator* fallback) : fallback_(fallback) {}

  void* take(std::size_t size) const {
    {
      const std::lock_guard lock(mutex_);
      // Only an exact size matches. A list emptied by pop_back stays in the map, hence the second
      // check.
      if (const auto found = kept_.find(size); found != kept_.end() && !found->second.empty()) {
        const Block block = found->second.back();
        found->second.pop_back();
        keptBytes_ -= size;
        ++reused_;
        void* data = aligned(block);
        live_.emplace(data, block);
        return data;
      }
    }
    // mutex_ must not be held here: map may call dropKept, which locks it, and std::mutex is not
    // recursive.
    Block block = map(size);
    const std::lock_guard lock(mutex_);
    ++mappedCount_;
    void* data = aligned(block);
    live_.emplace(data, block);
    return data;
  }

  // Rounds up to the next 2 MiB boundary, for example 0x7f0000123000 to 0x7f0000200000. The result
  // depends on base alone, so a reused block gets the same address again.
  static void* aligned(const Block& block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block.base);
    return reinterpret_cast<void*>((address + kHugePage - 1) / kHugePage * kHugePage);
  }

  Block map(std::size_t size) const {
    // Aligning moves the start by less than 2 MiB, so this surplus guarantees that size bytes
    // still fit behind it.
    const std::size_t length = size + kHugePage;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      dropKept();  // what is kept may be what stands in the way
      base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    // Throws before anything is recorded in live_ or counted, so a failed allocation leaves no
    // trace there. The size reported is the rounded one.
    TORCH_CHECK(base != MAP_FAILED, "not enough memory: you tried to allocate ", size, " bytes.");
    Block block{base, length, size};
    // Huge pages are a request, not a requirement: without them the block
    // still works with ordinary pages.
    ::madvise(aligned(block), size, MADV_HUGEPAGE);
    return block;
  }

  static void unmap(const Block& block) { ::munmap(block.base, block.mapped); }

  void dropKept() const {
    std::vector<Block> dropped;
    {
      const std::lock_guard lock(mutex_);
      dropped = takeKeptLocked();
    }
    for (const Block& block : dropped) unmap(block);
  }

  // Empties the kept blocks and hands them over for unmapping outside the
  // lock; mutex_ is held.
  std::vector<Block> takeKeptLocked() const {
    std::vector<Block> taken;
    for (auto& [size, blocks] : kept_) taken.insert(taken.end(), blocks.begin(), blocks.end());
    kept_.clear();
    keptBytes_ = 0;
    return taken;
  }

  static void release(void* data) {
    ReusingAllocator& self = instance();
    Block block;
    {
      const std::lock_guard lock(self.mutex_);
      const auto found = self.live_.find(data);
      if (found == self.live_.end()) {
        // Made by the allocator this one forwards to (raw_allocate between scopes).
        if (const c10::DeleterFnPtr deleter = self.fallback_->raw_deleter()) deleter(data);
        return;
      }
      block = found->second;
      self.live_.erase(found);
      // Checked under the same lock as in leave, so no block is kept after the last scope has
      // emptied the store. With 250 MiB kept, a 6 MiB block still fits the 256 MiB bound, while a
      // 10 MiB one is unmapped.
      if (self.users_.load(std::memory_order_acquire) > 0 &&
          self.keptBytes_ + block.size <= TensorMemoryReuse::kMaximumKeptBytes) {
        self.kept_[block.size].push_back(block);
        self.keptBytes_ += block.size;
        return;
      }
    }
    unmap(block);
  }

  c10::Allocator* const fallback_;
  mutable std::mutex mutex_;
  std::atomic<int> users_{0};
  // Keyed by rounded size, where live_ is keyed by aligned address. A block is in at most one of
  // the two, and keptBytes_ is the sum of the sizes held here, without the alignment surplus.
  mutable std::unordered_map<std::size_t, std::vector<Block>> kept_;
  mutable std::unordered_map<void*, Block> live_;
  mutable std::size_t keptBytes_ = 0, reused_ = 0, mappedCount_ = 0;
};

}  // namespace

// The first use of instance(), here or through counts(), installs the allocator.
TensorMemoryReuse::TensorMemoryReuse() { ReusingAllocator::instance().enter(); }

TensorMemoryReuse::~TensorMemoryReuse() { ReusingAllocator::instance().leave(); }

TensorMemoryReuse::Counts TensorMemoryReuse::counts() { return ReusingAllocator::instance().counts(); }

}  // namespace tolvane::sabledraw
