// SPDX-License-Identifier: MIT
// The state file's text: values that need escaping come back as they were
// written, and anything the daemon does not write (another name, a value in
// another form, a line cut short, a byte no line holds) makes the whole
// file damaged, so that no record of it reaches a script's environment.
#include "state_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string header = "diskwatchd state 1\n";
const std::string device_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";

// The parts have to agree with each other, since the parser refuses a record that contradicts
// itself: devpath is the device path without its four characters "/sys", and the numbers 1 and 4
// match the node 001/004. The raw serial and its short form are given separately because both are
// saved.
saved_interface stick(const std::string &serial, const std::string &serial_short) {
    saved_interface saved;
    saved.device_path = device_path;
    saved.identity = {0x0781, 0x5567, serial, device_path.substr(4), "/dev/bus/usb/001/004", 1, 4};
    saved.serial_short = serial_short;
    saved.interface_path = device_path + "/1-1:1.0";
    saved.storage_devices = "/dev/sdb /dev/sdb1";
    return saved;
}

// A line as the daemon writes it, with one field replaced where a case
// names it.
std::string line_with(const std::string &field, const std::string &value) {
    // The fields are joined by tabs in this order. A replacement stands for the whole text of a
    // field, including the "NAME=" of a variable, so a case can change the name as well as the
    // value. A field name that matches nothing, such as "", gives the undamaged line.
    // STORAGE_DEVICES has to stay last: the NameMissing case removes it by cutting at the last
    // tab.
    std::vector<std::pair<std::string, std::string>> fields{
        {"device", device_path},
        {"devnum", "4"},
        {"serial", "4C530001"},
        {"interface", device_path + "/1-1:1.0"},
        {"ID_VENDOR_ID", "ID_VENDOR_ID=0781"},
        {"ID_MODEL_ID", "ID_MODEL_ID=5567"},
        {"ID_SERIAL_SHORT", "ID_SERIAL_SHORT=4C530001"},
        {"DEVPATH", "DEVPATH=" + device_path.substr(4)},
        {"DEVNAME", "DEVNAME=/dev/bus/usb/001/004"},
        {"BUSNUM", "BUSNUM=001"},
        {"DEVNUM", "DEVNUM=004"},
        {"STORAGE_DEVICES", "STORAGE_DEVICES=/dev/sdb"}};
    std::string line;
    for (const auto &[name, text] : fields) {
        line += (line.empty() ? "" : "\t") + (name == field ? value : text);
    }
    return line + "\n";
}

TEST(StateFileText, AWrittenLineIsReadBackAsItWas) {
    std::vector<saved_interface> read;
    std::string reason;
    ASSERT_TRUE(parsed_state(header + line_with("", ""), &read, &reason)) << reason;
    ASSERT_EQ(read.size(), 1u);
    // This goes from text to records and back to the same bytes; the round trip cases below go
    // from records to text and back.
    EXPECT_EQ(formatted_state(read), header + line_with("", ""));
}

// An empty device_path keeps the one that stick() sets.
struct round_trip_case {
    const char *p_name;
    std::string serial;
    std::string serial_short;
    std::string device_path;
};

void PrintTo(const round_trip_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class StateFileRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(StateFileRoundTrip, GivesBackEveryValueAsItWasWritten) {
    saved_interface first = stick(GetParam().serial, GetParam().serial_short);
    if (!GetParam().device_path.empty()) {
        // These three paths must change together, because a DEVPATH of another device or an
        // interface outside its device would make the line damaged.
        first.device_path = GetParam().device_path;
        first.identity.devpath = first.device_path.substr(4);
        first.interface_path = first.device_path + "/1-1:1.0";
    }
    // Two records of one device may differ in interface and disks but not in identity, so only
    // those two are changed. The added "1" makes the path end in "1-1:1.01", which is another
    // interface and still lies below the device. The empty list covers an interface without disks.
    saved_interface second = first;
    second.interface_path += "1";
    second.storage_devices = "";
    const std::vector<saved_interface> written{first, second};
    const std::string text = formatted_state(written);
    std::vector<saved_interface> read;
    std::string reason;
    ASSERT_TRUE(parsed_state(text, &read, &reason)) << reason << "\n" << text;
    EXPECT_EQ(read, written);
}

// Percent shows why "%" itself must be escaped: written as it is, "A%41" would be read back as
// "AA", since 41 is the hex code of "A". A raw tab or newline in a serial would split a field or a
// line. Bytes above ASCII must survive even when, like ff 80, they are not valid UTF-8. The last
// case puts a "%" and a space in the path, which the device, interface and DEVPATH fields all
// share.
INSTANTIATE_TEST_SUITE_P(
    Values, StateFileRoundTrip,
    ::testing::Values(round_trip_case{"Plain", "4C530001", "4C530001", ""},
                      round_trip_case{"Percent", "A%41", "A_41", ""},
                      round_trip_case{"TabAndNewline", "A\tB\nC\r", "A_B_C", ""},
                      round_trip_case{"ControlBytes", std::string("\x01\x1f\x7f", 3), "___", ""},
                      round_trip_case{"AboveAscii", "caf\xc3\xa9 \xff\x80", "caf\xc3\xa9_\xff\x80",
                                      ""},
                      round_trip_case{"NoSerial", "", "", ""},
                      round_trip_case{"PathWithPercentAndSpace", "S1", "S1",
                                      "/sys/devices/platform/soc@0/a%b c/usb1/1-1"}),
    [](const auto &info) { return std::string(info.param.p_name); });

// The daemon writes %XX in capitals; lowercase is read as well.
TEST(StateFileText, EscapesAreReadInEitherCase) {
    std::vector<saved_interface> upper;
    std::vector<saved_interface> lower;
    std::string reason;
    ASSERT_TRUE(parsed_state(header + line_with("serial", "A%0AB%25"), &upper, &reason)) << reason;
    ASSERT_TRUE(parsed_state(header + line_with("serial", "A%0aB%25"), &lower, &reason)) << reason;
    ASSERT_EQ(upper.size(), 1u);
    // %0A becomes a newline and %25 a percent sign, both in the raw serial; ID_SERIAL_SHORT may
    // not hold such a newline, as a case further down shows.
    EXPECT_EQ(upper[0].identity.serial, "A\nB%");
    EXPECT_EQ(lower, upper);
}

// reason is the exact message expected, so a case that is refused for another cause fails too.
struct damaged_case {
    const char *p_name;
    std::string text;
    std::string reason;
};

void PrintTo(const damaged_case &item, std::ostream *p_out) { *p_out << item.p_name; }

class DamagedStateFile : public ::testing::TestWithParam<damaged_case> {};

TEST_P(DamagedStateFile, GivesNoRecordAtAll) {
    // The list starts with a record in it. Finding it empty afterwards proves that a refused file
    // clears the list rather than leaving the old content for the caller to use.
    std::vector<saved_interface> read{stick("x", "x")};
    std::string reason;
    EXPECT_FALSE(parsed_state(GetParam().text, &read, &reason));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(reason, GetParam().reason);
}

const std::string good = line_with("", "");
const std::string second_line_damaged = "line 3 is damaged";
const std::string first_line_damaged = "line 2 is damaged";
const std::string cut_short = "it is not a state file of this daemon, or it is cut short";

// Only the first match is replaced. If the text is not found, std::string::replace throws on the
// position npos, so a case whose pattern no longer fits the line cannot pass by testing an
// unchanged one.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    return text.replace(text.find(from), from.size(), to);
}

// Takes the newline off, adds the field after the last one and ends the line again, so the
// additional field is the only damage.
std::string with_extra_field(const std::string &field) {
    return good.substr(0, good.size() - 1) + "\t" + field + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DamagedStateFile,
    ::testing::Values(
        // Names the daemon never writes, which a root shell would take up.
        damaged_case{"Path", header + with_extra_field("PATH=/tmp/evilbin"), first_line_damaged},
        damaged_case{"LdPreload", header + good + with_extra_field("LD_PRELOAD=/tmp/evil.so"),
                     second_line_damaged},
        damaged_case{"BashEnvInPlaceOfAName",
                     header + line_with("STORAGE_DEVICES", "BASH_ENV=/tmp/evil.sh"),
                     first_line_damaged},
        damaged_case{"EmptyName", header + line_with("STORAGE_DEVICES", "=/dev/sdb"),
                     first_line_damaged},
        damaged_case{"NoEquals", header + line_with("STORAGE_DEVICES", "STORAGE_DEVICES"),
                     first_line_damaged},
        damaged_case{"NameTwice", header + line_with("STORAGE_DEVICES", "BUSNUM=001"),
                     first_line_damaged},
        damaged_case{"NameMissing", header + good.substr(0, good.rfind('\t')) + "\n",
                     first_line_damaged},
        // Values the daemon never writes.
        damaged_case{"EscapedNewlineInAValue",
                     header + line_with("ID_SERIAL_SHORT", "ID_SERIAL_SHORT=A%0Atouch /x"),
                     first_line_damaged},
        damaged_case{"EscapedTabInANode",
                     header + line_with("STORAGE_DEVICES", "STORAGE_DEVICES=/dev/sdb%09x"),
                     first_line_damaged},
        damaged_case{"NodeOutsideDev",
                     header + line_with("STORAGE_DEVICES", "STORAGE_DEVICES=/tmp/x"),
                     first_line_damaged},
        damaged_case{"DevnameOutsideDev", header + line_with("DEVNAME", "DEVNAME=/tmp/x"),
                     first_line_damaged},
        damaged_case{"VendorWithThreeDigits",
                     header + line_with("ID_VENDOR_ID", "ID_VENDOR_ID=781"), first_line_damaged},
        damaged_case{"VendorInCapitals", header + line_with("ID_MODEL_ID", "ID_MODEL_ID=55AB"),
                     first_line_damaged},
        damaged_case{"BusnumWithOneDigit", header + line_with("BUSNUM", "BUSNUM=1"),
                     first_line_damaged},
        damaged_case{"DevnumDisagrees", header + line_with("DEVNUM", "DEVNUM=005"),
                     first_line_damaged},
        damaged_case{"DevnumWithLeadingZero", header + line_with("devnum", "04"),
                     first_line_damaged},
        damaged_case{"DevpathOfAnotherDevice",
                     header + line_with("DEVPATH", "DEVPATH=/devices/virtual/x"),
                     first_line_damaged},
        damaged_case{"DevicePathOutsideSys", header + line_with("device", "/tmp/x"),
                     first_line_damaged},
        damaged_case{"InterfaceOutsideItsDevice",
                     header + line_with("interface", "/sys/devices/other/1-1:1.0"),
                     first_line_damaged},
        damaged_case{"BadEscape", header + line_with("serial", "A%4"), first_line_damaged},
        damaged_case{"RawControlByte",
                     header + line_with("serial",
                                        "A\x01"
                                        "B"),
                     first_line_damaged},
        damaged_case{"RawCarriageReturn", header + good.substr(0, good.size() - 1) + "\r\n",
                     first_line_damaged},
        // What a crash or a truncation leaves.
        damaged_case{"LineCutShortWithItsNewline", header + good.substr(0, 60) + "\n",
                     first_line_damaged},
        damaged_case{"FileCutShort", header + good.substr(0, good.size() - 1), cut_short},
        damaged_case{"Empty", "", cut_short},
        // One device's lines were written from one record.
        damaged_case{"SameInterfaceTwice", header + good + good, second_line_damaged},
        damaged_case{"OneDeviceTwoIdentities",
                     header + good +
                         replaced(line_with("interface", device_path + "/1-1:1.1"),
                                  "ID_MODEL_ID=5567", "ID_MODEL_ID=5568"),
                     second_line_damaged},
        damaged_case{"LargerThanAnyStateFile",
                     header + std::string(most_state_file_bytes, 'x') + "\n",
                     "it is larger than 1048576 bytes"}),
    [](const auto &info) { return std::string(info.param.p_name); });

}  // namespace
