// Feeds arbitrary bytes to the form readers (text and binary, told apart by
// the signature) and walks the tree they return.
#include "Vcl/FormReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Declared ahead because property lists and values walk each other recursively.
size_t Walk(const vcl::Value &v, int depth);

size_t WalkProperties(const std::vector<vcl::Property> &properties, int depth) {
  size_t n = 0;
  for (const vcl::Property &p : properties)
    n += p.Name.size() + Walk(p.Val, depth + 1);
  return n;
}

size_t Walk(const vcl::Value &v, int depth) {
  // Each collection step costs two levels (the entry's properties, then their values), so the
  // bound is twice MaxFormDepth; going deeper aborts, as the reader should have rejected it.
  if (depth > vcl::MaxFormDepth * 2)
    std::abort();
  // Sizes are summed so that every string and byte buffer of the tree is read.
  size_t n = v.Describe().size() + v.Text.size() + v.Bytes.size();
  for (const vcl::Value &item : v.Items)
    n += Walk(item, depth + 1);
  for (const vcl::CollectionItem &e : v.Entries)
    n += WalkProperties(e.Properties, depth + 1);
  return n;
}

size_t Walk(const vcl::Component &c, int depth) {
  // Each child adds one level, so MaxFormDepth bounds components directly.
  if (depth > vcl::MaxFormDepth)
    std::abort();
  size_t n = c.Name.size() + c.ClassName.size() + WalkProperties(c.Properties, depth);
  for (const vcl::Component &child : c.Children)
    n += Walk(child, depth + 1);
  return n;
}

} // namespace

// Only FormError is caught; any other exception leaves this function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  try {
    vcl::Component root = vcl::ReadForm(input, "fuzz.dfm");
    (void)Walk(root, 0);
    (void)root.FindComponent("Button1");
  } catch (const vcl::FormError &e) {
    // A rejected input must still carry a reason.
    if (e.Reason().empty())
      std::abort();
  }
  return 0;
}
