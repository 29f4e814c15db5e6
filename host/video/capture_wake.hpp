// The wake signals of the capture stages that wait for the screen to change between pictures. Whatever
// the next picture must answer without a change on the screen (a key picture or refresh asked for, a new
// viewer, another preset or monitor) wakes them all; a stage woken for another stage's request finds
// nothing to do and waits again.
#pragma once

#include "platform/wake_signal.hpp"

namespace qv::host {

void wake_capture_stages();

// Registers a signal for as long as it lives.
class CaptureWakeRegistration {
public:
    explicit CaptureWakeRegistration(platform::WakeSignal& signal);
    ~CaptureWakeRegistration();
    CaptureWakeRegistration(const CaptureWakeRegistration&) = delete;
    CaptureWakeRegistration& operator=(const CaptureWakeRegistration&) = delete;

private:
    platform::WakeSignal* signal_;
};

}  // namespace qv::host
