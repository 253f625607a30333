#pragma once
// The companion server's shared state: a cheap handle; every copy reaches the same state.
#include <memory>

#include "support/app_handle.h"

namespace quor::webcam {

class WebcamState {
public:
    // A fresh access token, the settings file's settings, port 3002 until bound.
    static WebcamState create(AppHandlePtr app);

    struct Shared;
    Shared& shared() const { return *shared_; }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quor::webcam
