#pragma once
// For the few files that speak Asio themselves (the companion server): the shared io_context
// that the run time's event-loop threads run. Keep this header out of everything else; Asio
// headers are slow to compile.
#include <boost/asio/io_context.hpp>

namespace quor::rt {

boost::asio::io_context& io();

}  // namespace quor::rt
