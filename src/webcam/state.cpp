/*
 * Defines the state behind the handle; each create allocates its own, holding the app handle.
 */
#include "webcam/state.h"

namespace quor::webcam {

struct WebcamState::Shared {
    AppHandlePtr app;
};

WebcamState WebcamState::create(AppHandlePtr app) {
    WebcamState s;
    s.shared_ = std::make_shared<Shared>();
    s.shared_->app = std::move(app);
    return s;
}

}  // namespace quor::webcam
