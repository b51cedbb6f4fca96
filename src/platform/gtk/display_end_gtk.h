#pragma once

// Within the GTK window shell: puts the end that end_with_the_display asked for in place
// of GTK's own once GTK has opened its display (GTK sets its own while it opens it). Does
// nothing when none was asked for, or the display isn't X.

namespace corvanel::platform {

void put_display_end_in_place();

}  // namespace corvanel::platform
