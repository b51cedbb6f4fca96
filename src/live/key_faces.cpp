/*
 * Passes the deck tasks' face requests to the free builder with the shared state.
 */
#include "live/key_faces.h"

#include "live/faces.h"

namespace corvanel::live {

render::KeyFace LiveKeyFaces::live_key_face(const profiles::Action* action, std::size_t page,
                                            std::size_t page_count) {
    // Without the live:: prefix the name would find this member instead.
    return live::live_key_face(*shared_, action, page, page_count);
}

}  // namespace corvanel::live
