// Placeholder so that a layer without sources still forms a library.
namespace tarvik { namespace { [[maybe_unused]] const int kEmptyLayer = 0; } }
