// A scripted bus for tests: devices attached and removed on cue, a fake
// clock for the waits, and one ordered record of what the daemon did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform_core.h"

struct sim_event {
    std::uint64_t time;
    std::string text;
};

// Forgets every device, object, cue and record; the clock starts at 0.
void sim_reset();
std::uint64_t sim_now();

// Recorded as "attach VVVV:PPPP entry N" and "remove entry N".
std::uint32_t sim_attach(std::uint16_t vendor, std::uint16_t product,
                         const std::vector<std::uint8_t> &interface_classes);
void sim_add_interface(std::uint32_t entry_id, std::uint8_t interface_class);
void sim_remove(std::uint32_t entry_id);

// Runs the action once the clock reaches the time: in a wait, or while the
// run loop is idle. Actions of one time run in the order they were given.
void sim_at(std::uint64_t time, std::function<void()> action);
// Runs the action while the nth run (from 1) of the command line goes on.
void sim_during_command(const std::string &command, std::uint32_t nth,
                        std::function<void()> action);
// The nth run (from 1) of the command line lasts that many seconds; cues
// timed within them run while it goes on.
void sim_command_takes(const std::string &command, std::uint32_t nth, std::uint64_t seconds);
// The device goes away just as that object is asked for.
void sim_vanish_at(std::uint32_t entry_id, device_step step);

void sim_fail_bus(bool fails);
// The run loop's next wait for events fails, cues or not, as a poll on a
// broken monitor does. Given from a cue, it is the first wait after the cue
// ran.
void sim_fail_next_wait();
// The nth request (from 1) for an object of the kind is refused.
void sim_refuse(object_kind kind, std::uint32_t nth);
void sim_set_fork_result(std::int32_t result);

// Records, in order: "arm VVVV:PPPP entry N" for every removal watch
// registered, "stderr <bytes>", "sleep S", "system <command>", "fork",
// "setsid", "ignore broken pipe", "idle" each time the run loop waits for
// the next cue, "wait fails" for a wait that fails, and the bus events
// above.
const std::vector<sim_event> &sim_log();
std::vector<std::string> sim_log_texts();
// Only the daemon's visible effects: stderr writes and commands.
std::vector<std::string> sim_output();
