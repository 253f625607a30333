#pragma once
// What the camera's frame channel carries: one complete JPEG image, shared by every stream that
// sends it.
#include <memory>
#include <string>

namespace quor::companion {

using Frame = std::shared_ptr<const std::string>;

}  // namespace quor::companion
