// The host's worker threads stopped in order, for a program that embeds the host and must end with none
// of them running: input first (the local-user watcher, which releases buttons through the driver, then
// the driver, so nothing is injected any more), then the clipboard thread, the sound capture and the two encoders, then
// the password rotations that ending sessions left behind, the console's reader of typed answers and last the direct
// path's WebRTC loop.
#pragma once

namespace qv::host {

// Each stops and is joined; any of them starts again on its next use.
void stop_host_workers();

}  // namespace qv::host
