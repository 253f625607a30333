#include "pty/pty.h"

namespace quor::pty {

struct PtyState::Impl {};
PtyState::PtyState() : impl_(std::make_unique<Impl>()) {}
PtyState::~PtyState() = default;

Result<std::string> create_pty(const AppHandlePtr&, PtyState&, const std::string&, uint16_t, uint16_t,
                               const std::optional<std::string>&) {
    return err("not available in this build: create_pty");
}
Result<void> write_pty(PtyState&, const std::string&, const std::string&) {
    return err("not available in this build: write_pty");
}
Result<void> resize_pty(PtyState&, const std::string&, uint16_t, uint16_t) {
    return err("not available in this build: resize_pty");
}
Result<void> close_pty(PtyState&, const std::string&) { return err("not available in this build: close_pty"); }

}  // namespace quor::pty
