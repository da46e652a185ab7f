// SPDX-License-Identifier: MIT
#include "event_loop.h"

#include "control_script.h"
#include "messages.h"
#include "process_calls.h"

namespace {

int watch_failed() {
    close_usb_bus();
    write_setup_failed_line();
    return 0;
}

}  // namespace

// A bus that can no longer be waited on is a failure its service manager
// must see: the daemon is meant to watch until it is stopped. After lost
// events the bus is re-read only once what is still queued has been
// handled, so that nothing older than the re-read is read after it.
int listen_for_device_attachment(daemon_state &state) {
    state.stopping = false;
    std::vector<bus_event> present;
    if (!open_usb_bus(&present)) {
        write_setup_failed_line();
        return 0;
    }
    take_up_records(state);
    // Ready once the monitor listens and the devices present are known:
    // nothing that happens from now on is missed.
    if (state.settings.foreground) {
        process_notify_service_manager("READY=1");
    }
    reconcile_with(state, present);
    bool reconcile_pending = false;
    while (!state.stopping) {
        bus_event event;
        switch (wait_for_bus_event(&event, !reconcile_pending)) {
            case bus_wait::event:
                if (event.change == bus_change::added) {
                    device_added(state, event);
                } else {
                    device_removed(state, event);
                }
                break;
            case bus_wait::lost_events:
                reconcile_pending = true;
                break;
            case bus_wait::nothing_waiting:
                reconcile_pending = false;
                if (!read_present_devices(&present)) {
                    return watch_failed();
                }
                reconcile_with(state, present);
                break;
            case bus_wait::interrupted:
                state.stopping = process_stop_requested();
                break;
            case bus_wait::closed:
                close_usb_bus();
                return 1;
            case bus_wait::failed:
                return watch_failed();
        }
    }
    if (state.settings.foreground) {
        process_notify_service_manager("STOPPING=1");
    }
    close_usb_bus();
    return 1;
}

// The starter gets its status at once; the daemon goes on in a session of
// its own with the standard streams it was given, none of them left closed
// and nothing else of the starter's open. In the foreground the starter's
// process is the daemon.
int start_daemon(const daemon_settings &settings) {
    process_close_inherited_descriptors();
    process_open_standard_descriptors();
    process_find_journal();
    process_keep_notify_socket();
    if (!settings.foreground) {
        const std::int32_t pid = process_fork();
        if (pid < 0) {
            write_fork_failed_line();
            return 1;
        }
        if (pid > 0) {
            return 0;
        }
        process_setsid();
    }
    process_ignore_stray_signals();
    process_hold_stop_signals();
    warn_of_unusable_script(settings);
    daemon_state state;
    state.settings = settings;
    return listen_for_device_attachment(state) != 0 ? 0 : 1;
}
