// SPDX-License-Identifier: MIT
// A scripted bus for tests: devices plugged and unplugged on cue, a fake
// clock for the waits and the script's runs, events that can be lost, and
// one ordered record of what the daemon did.
//
// It keeps a sysfs of its own and a queue of uevents as the kernel sends
// them (a device, then each of its interfaces; on unplug the interfaces
// first), and makes an event of a uevent only when the daemon takes it,
// from what is present then, as the udev backend does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process_calls.h"

struct scripted_record {
    std::uint64_t time;
    std::string text;
};

struct script_run {
    std::uint64_t time;
    std::string command;
    script_environment environment;
};

// A line the daemon wrote to standard error, with its priority.
struct scripted_line {
    line_priority priority;
    std::string text;
};

struct scripted_device {
    // The kernel's name of the port, e.g. "1-1".
    std::string port;
    std::uint16_t vendor;
    std::uint16_t product;
    std::vector<std::uint8_t> interface_classes;
    std::string serial;
    // 0: the next number, as the kernel gives it.
    std::uint32_t devnum = 0;
};

// Forgets every device, cue and record; the clock starts at 0.
void scripted_reset();
std::uint64_t scripted_now();

// "/sys/devices/pci0000:00/0000:00:14.0/usb1/<port>" and its interface
// "<device path>/<port>:1.<number>".
std::string scripted_device_path(const std::string &port);
// The directory the ports sit in, ending in "/"; before a plug.
void scripted_set_device_root(const std::string &root);
std::string scripted_interface_path(const std::string &port, std::uint32_t number);

// Recorded as "plug <port>" and "unplug <port>". Every plug gets the next
// device number, as the kernel gives it, unless the device names one.
void scripted_plug(const scripted_device &device);
void scripted_unplug(const std::string &port);
// What sysfs shows as the device's serial from now on ("" when it reads
// nothing); no uevent tells of it.
void scripted_set_serial(const std::string &port, const std::string &serial);
// An interface that appears after its device, with the next number.
void scripted_add_interface(const std::string &port, std::uint8_t interface_class);
// The interface leaves while its device stays.
void scripted_remove_interface(const std::string &port, std::uint32_t number);
// A block device node ("/dev/sdb") below the interface.
void scripted_add_block_device(const std::string &port, std::uint32_t number,
                               const std::string &node);

// Runs the action once the clock reaches the time: in a wait, or while the
// daemon waits for events. Actions of one time run in the order given.
void scripted_at(std::uint64_t time, std::function<void()> action);
// Runs the action while the nth run (from 1) of the command line goes on:
// it has started, and the daemon waits for it.
void scripted_during_command(const std::string &command, std::uint32_t nth,
                             std::function<void()> action);
// Runs the action when the daemon starts the nth run, just before the
// process is made.
void scripted_as_command_starts(const std::string &command, std::uint32_t nth,
                                std::function<void()> action);
// The nth run (from 1) of the command line lasts that many seconds; cues
// timed within them run while it goes on.
void scripted_command_takes(const std::string &command, std::uint32_t nth, std::uint64_t seconds);
// That run goes on after SIGTERM, until its time is over or SIGKILL ends it.
void scripted_command_ignores_sigterm(const std::string &command, std::uint32_t nth);

// From now on uevents are dropped, as by a receive buffer that has run
// over, until the daemon next reads: that read reports the loss, and the
// uevents queued before come after it.
void scripted_lose_events();
// The next uevents posted are never delivered and no loss is reported, as
// while udevd was down: recorded as "unseen <uevent>".
void scripted_hide_uevents(std::uint32_t count);
// The next uevents posted reach the daemon, but nothing can be read of
// them (an add whose IDs are gone by then): the backend skips them.
void scripted_make_uevents_unreadable(std::uint32_t count);
// The next uevents posted carry no DEVNUM.
void scripted_drop_device_numbers(std::uint32_t count);

void scripted_fail_open(bool fails);
// The daemon's next blocking wait fails, as a poll on a broken monitor does.
void scripted_fail_next_wait();
void scripted_fail_reread(bool fails);
void scripted_set_fork_result(std::int32_t result);
// SIGTERM, as from a cue: a wait in progress ends at once, a script run
// goes on to its end, and the daemon's next look sees it.
void scripted_stop();
// A stop has been handled; the daemon may be started again.
void scripted_clear_stop();
// The script check refuses every run with that reason.
void scripted_refuse_script(const std::string &reason);
// How the nth run (from 1) of the command line ends; by default status 0.
void scripted_command_ends(const std::string &command, std::uint32_t nth,
                           const script_outcome &outcome);
// Files of the daemon's own (its state file), kept in memory.
void scripted_write_file(const std::string &path, const std::string &text);
void scripted_make_unreadable(const std::string &path, int error);
// Every replacement of a file fails with that text; empty for none.
void scripted_fail_file_writes(const std::string &failure);
// The file's text, or "(missing)".
std::string scripted_file(const std::string &path);

// Records, in order: "stderr <bytes>", "sleep S", "system <command>",
// "sigterm <command>" and "sigkill <command>" for a run over its timeout,
// "close inherited descriptors", "open standard descriptors", "find
// journal", "notify <state>", "fork", "setsid", "ignore stray signals",
// "hold stop signals", "stop signal", "interrupted" when a wait ends for
// it, "idle" each time the daemon waits for the next cue, "lost events" when
// it is told of a loss, "re-read" for each look at what is present, "wait
// fails", and the bus changes above ("lost <uevent>" for a dropped one).
const std::vector<scripted_record> &scripted_log();
std::vector<std::string> scripted_log_texts();
// Only the daemon's visible effects: stderr writes and commands.
std::vector<std::string> scripted_output();
const std::vector<script_run> &scripted_script_runs();
const std::vector<scripted_line> &scripted_lines();
// The value of the variable in that run's environment, or "(unset)".
std::string script_variable_value(const script_run &run, const char *p_name);
