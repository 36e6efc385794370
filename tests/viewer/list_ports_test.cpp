// viewer --list-ports against a folder laid out as /dev and /sys would be: which devices are
// listed, in which order, with which name, and that the name given reaches the device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "QvProcess.h"

namespace {

struct ProgramRun {
    int status;
    std::string out, err;
};

std::string MakeFolder(const std::string& path) {
    mkdir(path.c_str(), 0700);
    return path;
}

// Runs the viewer in a folder of its own, where nothing else writes a log.
ProgramRun RunViewer(const std::vector<std::string>& arguments) {
    qvtest::Child child = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), arguments,
                                        MakeFolder(qvtest::ScratchDirectory() + "/listing"));
    ProgramRun run;
    run.err = qvtest::ReadAll(child.err);
    run.out = qvtest::ReadAll(child.out);
    run.status = qvtest::Wait(child);
    close(child.out);
    close(child.err);
    return run;
}

TEST(ListPorts, ListsTheSerialDevicesOfAFolderWithTheNamesThatReachThem) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    const std::string root = MakeFolder(qvtest::ScratchDirectory() + "/ports");
    const std::string dev = MakeFolder(root + "/dev");
    MakeFolder(dev + "/serial");
    MakeFolder(dev + "/serial/by-id");
    MakeFolder(root + "/sys");
    MakeFolder(root + "/sys/class");
    const std::string tty = MakeFolder(root + "/sys/class/tty");
    // USB adapters stand in as links to the simulator's terminal; a plain file is no device.
    ASSERT_EQ(symlink(device.port.c_str(), (dev + "/ttyUSB10").c_str()), 0);
    ASSERT_EQ(symlink(device.port.c_str(), (dev + "/ttyUSB2").c_str()), 0);
    ASSERT_EQ(symlink(device.port.c_str(), (dev + "/ttyACM0").c_str()), 0);
    std::ofstream(dev + "/ttyACM1") << "not a device";
    ASSERT_EQ(symlink(device.port.c_str(), (dev + "/ttyUSBx").c_str()), 0);
    ASSERT_EQ(symlink("../../ttyUSB2", (dev + "/serial/by-id/usb-Qvora_Motion_QV2041A7-if00-port0").c_str()), 0);
    ASSERT_EQ(symlink("../../ttyUSB9", (dev + "/serial/by-id/usb-Gone_Adapter-if00-port0").c_str()), 0);
    // On-board slots: a UART answers on ttyS0 (type 4), none on ttyS1 (type 0); ttyS2 has no
    // entry at all.
    for (const char* name : {"ttyS0", "ttyS1", "ttyS2"}) ASSERT_EQ(symlink("/dev/null", (dev + "/" + name).c_str()), 0);
    MakeFolder(tty + "/ttyS0");
    MakeFolder(tty + "/ttyS1");
    std::ofstream(tty + "/ttyS0/type") << "4\n";
    std::ofstream(tty + "/ttyS1/type") << "0\n";

    ProgramRun list = RunViewer({"--list-ports", "--port-root", root});
    EXPECT_EQ(list.status, 0) << list.err;
    const std::string byId = dev + "/serial/by-id/usb-Qvora_Motion_QV2041A7-if00-port0";
    EXPECT_EQ(list.out, byId + " -> " + device.port + "\tviewer " + byId + "\n" +
                            dev + "/ttyACM0\tviewer " + dev + "/ttyACM0\n" +
                            dev + "/ttyUSB2\tviewer " + dev + "/ttyUSB2\n" +
                            dev + "/ttyUSB10\tviewer " + dev + "/ttyUSB10\n" +
                            dev + "/ttyS0\tviewer " + dev + "/ttyS0\n");
    EXPECT_EQ(list.err, "");
    // No engine was started for the listing.
    EXPECT_EQ(qvtest::ReadLog(qvtest::ScratchDirectory() + "/listing/Log.txt"), "");

    // The name listed for the by-id link reaches the device.
    std::string directory = MakeFolder(qvtest::ScratchDirectory() + "/listed-port");
    qvtest::Child viewer = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"), {"--frames", "5", "--stats", byId}, directory);
    std::string err = qvtest::ReadAll(viewer.err);
    qvtest::ReadAll(viewer.out);
    EXPECT_EQ(qvtest::Wait(viewer), 0);
    close(viewer.out);
    close(viewer.err);
    EXPECT_NE(err.find("valid lines: 5\n"), std::string::npos) << err;
}

TEST(ListPorts, NoneFoundIsSaidAndIsNoError) {
    const std::string empty = MakeFolder(qvtest::ScratchDirectory() + "/no-ports");
    MakeFolder(empty + "/dev");
    for (const std::string& root : {empty, qvtest::ScratchDirectory() + "/no-such-folder"}) {
        ProgramRun list = RunViewer({"--list-ports", "--port-root", root});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.out, "no serial ports found in " + root + "/dev/\n");
    }
    // The folder option belongs to the listing.
    ProgramRun misplaced = RunViewer({"--port-root", empty});
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_NE(misplaced.err.find("--port-root applies to --list-ports only"), std::string::npos) << misplaced.err;
}

}  // namespace
