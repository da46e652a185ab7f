// The daemon's watches: one attach watch over every USB device, and one
// removal watch per mass-storage interface found.
#pragma once

#include <cstdint>

#include "platform.h"

inline constexpr char connect_command[] = "/usr/bin/storagehook.sh connect";
inline constexpr char disconnect_command[] = "/usr/bin/storagehook.sh disconnect";
inline constexpr char removal_line[] = "Device removed!\n";
inline constexpr char setup_failed_line[] = "diskwatchd: cannot watch the USB bus\n";
inline constexpr char fork_failed_line[] = "diskwatchd: cannot start in the background\n";
inline constexpr std::uint32_t connect_delay_seconds = 5;

// IDs of the device whose mass-storage interface was found last, and the
// attachment it belongs to; read when a removal watch is armed.
extern std::uint16_t vendor_id;
extern std::uint16_t product_id;
extern std::uint32_t device_entry_id;

extern io_iterator_t added_iter;
// The removal watch armed most recently; null and 0 once it has ended.
extern notification_port_ref remove_notify_port;
extern io_iterator_t removed_iter;

// Sets up the attach watch, handles the devices already present and runs
// the run loop. 0 when the bus cannot be watched, at setup or once waiting
// for it fails, after writing one line on standard error; 1 if the run loop
// ever returns otherwise.
int listen_for_device_attachment();
void device_added(void *p_refcon, io_iterator_t iterator);

void listen_for_device_removal();
// p_refcon is the watch that fired; it ends once its device was reported.
void device_removed(void *p_refcon, io_iterator_t iterator);

// fork, new session, attach watch: the exit status for main.
int start_daemon();
