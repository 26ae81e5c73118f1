// The shared library is assembled from the engine's static core; this unit
// only gives the target a source of its own.
namespace nerrin {
namespace {
[[maybe_unused]] constexpr int kLibraryAnchor = 0;
}  // namespace
}  // namespace nerrin
