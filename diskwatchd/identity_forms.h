// SPDX-License-Identifier: MIT
// A device's identity as udev hands it to a RUN+= handler, under udev's
// names and in udev's forms, so that scripts written for udev rules work
// unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process_calls.h"
#include "usb_bus.h"

inline constexpr char vendor_variable[] = "ID_VENDOR_ID";
inline constexpr char model_variable[] = "ID_MODEL_ID";
inline constexpr char serial_variable[] = "ID_SERIAL_SHORT";
inline constexpr char devpath_variable[] = "DEVPATH";
inline constexpr char devname_variable[] = "DEVNAME";
inline constexpr char busnum_variable[] = "BUSNUM";
inline constexpr char devnum_variable[] = "DEVNUM";
inline constexpr char storage_devices_variable[] = "STORAGE_DEVICES";

// The names of the identity, in the order a run gets them.
inline constexpr const char *identity_variables[] = {
    vendor_variable,  model_variable,  serial_variable, devpath_variable,
    devname_variable, busnum_variable, devnum_variable, storage_devices_variable};

// What udev makes of a value the device gives (its serial): ID_SERIAL_SHORT.
std::string udev_identity_form(const std::string &value);

// A vendor or product ID as four lowercase hex digits, as in the found line.
std::string id_text(std::uint16_t id);

// A bus or device number with three digits; empty for 0, none.
std::string device_number_text(std::uint32_t number);

// The kernel names the block devices; their nodes are passed as they are,
// separated by spaces.
std::string joined_nodes(const std::vector<std::string> &nodes);

// The variables of a run for that device: its identity, its serial in
// udev's form and the block devices below the interface.
script_environment identity_environment(const usb_identity &identity,
                                        const std::string &serial_short,
                                        const std::string &storage_devices);
