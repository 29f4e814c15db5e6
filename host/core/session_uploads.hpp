// A session's uploads through the upload receiver: the session is the owner of its transfers (by its
// registry id), answers go to its viewer, and the level follows its access class and file-access answer.
#pragma once

#include "common/wire.hpp"

namespace qv::host {

class HostSession;

// Applies one upload chunk for the session and answers the viewer on its outgoing queue.
void receive_file_chunk(HostSession& session, common::FileChunk chunk);

}  // namespace qv::host
