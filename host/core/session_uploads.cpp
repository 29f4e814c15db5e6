#include "host/core/session_uploads.hpp"

#include "host/core/file_requests.hpp"
#include "host/core/host_session.hpp"
#include "host/files/uploads.hpp"

namespace qv::host {
namespace {

UploadSession upload_view(HostSession& session) {
    UploadSession view;
    view.owner = session.registration.id;
    view.label = session.display_label;
    view.files_on = [&session] { return static_cast<bool>(session.registration.control.get().files); };
    view.level = [&session] { return file_access_level(session); };
    view.send = [&session](std::string json) { (void)session.outgoing.try_send(std::move(json)); };
    view.state = &session.files.received;
    return view;
}

}  // namespace

void receive_file_chunk(HostSession& session, common::FileChunk chunk) {
    UploadSession view = upload_view(session);
    receive_upload_chunk(view, std::move(chunk));
}

}  // namespace qv::host
