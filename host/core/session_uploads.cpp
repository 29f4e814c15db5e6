/*
 * Adapts a session to the upload receiver: it wraps the session in a view, hands over the chunk
 * and then starts the file-access question if checking the level called for one.
 */
#include "host/core/session_uploads.hpp"

#include "host/core/file_requests.hpp"
#include "host/core/host_session.hpp"
#include "host/files/uploads.hpp"

namespace qv::host {
namespace {

// The callbacks refer to `session` and to the caller's flag, so the view must not outlive the call
// it is made for. `question_begun` carries the news from the level check back to the caller.
UploadSession upload_view(HostSession& session, bool& question_begun) {
    UploadSession view;
    view.owner = session.registration.id;
    view.label = session.display_label;
    view.files_on = [&session] { return static_cast<bool>(session.registration.control.get().files); };
    view.level = [&session, &question_begun] { return file_access_level(session, question_begun); };
    view.send = [&session](std::string json) { (void)session.outgoing.try_send(std::move(json)); };
    view.state = &session.files.received;
    return view;
}

}  // namespace

void receive_file_chunk(HostSession& session, common::FileChunk chunk) {
    bool question_begun = false;
    UploadSession view = upload_view(session, question_begun);
    receive_upload_chunk(view, std::move(chunk));
    // The chunk's refusal is queued by now, ahead of any answer.
    if (question_begun) start_file_access_question(session);
}

}  // namespace qv::host
