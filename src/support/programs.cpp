#include "support/programs.h"

namespace quor {

Programs& programs() {
    static Programs p;
    return p;
}

}  // namespace quor
