#pragma once

// The SVG helper's own look at the C allocator: whether an allocation failed while a document
// was drawn. The libraries that draw it (librsvg, cairo, gdk-pixbuf) take a failed allocation
// for a broken part of the document and draw the rest; past the helper's address-space limit
// the document as a whole gives no picture instead. In a build with AddressSanitizer, whose
// allocator this would replace, nothing is looked at and no failure is ever seen.

namespace corvanel::svg_helper {

// Whether an allocation (malloc, calloc or realloc, operator new among their callers) has
// failed since the last call.
bool allocation_failed_since_last_asked();

}  // namespace corvanel::svg_helper
