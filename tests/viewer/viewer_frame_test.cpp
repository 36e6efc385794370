// The viewer's picture: a headless run against devsim writes its last drawn frame, and the
// model is in it; without the model file the viewer says so once and still draws its frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "QvPicture.h"
#include "QvProcess.h"

namespace {

struct FrameRun {
    int status;
    std::string err, log;
    qvtest::Picture picture;
};

FrameRun RunViewer(const char* name, bool withModel, const std::string& port) {
    std::string directory = qvtest::ScratchDirectory() + "/" + name;
    mkdir(directory.c_str(), 0700);
    if (withModel)
        for (const char* file : {"3dtest.qm1", "front.png"}) {
            std::ifstream in(qvtest::BuiltProgram(std::string("app/") + file), std::ios::binary);
            std::ofstream out(directory + "/" + file, std::ios::binary);
            out << in.rdbuf();
        }
    qvtest::Child child = qvtest::Spawn(qvtest::BuiltProgram("app/viewer"),
                                        {"--frames", "20", "--stats", "--screenshot", "shot.ppm", port}, directory);
    FrameRun run;
    run.err = qvtest::ReadAll(child.err);
    qvtest::ReadAll(child.out);
    run.status = qvtest::Wait(child);
    close(child.out);
    close(child.err);
    run.log = qvtest::ReadLog(directory + "/Log.txt");
    run.picture = qvtest::ReadPpm(directory + "/shot.ppm");
    return run;
}

TEST(ViewerFrame, TheModelIsInTheDrawnFrame) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    FrameRun run = RunViewer("frame-model", true, device.port);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("viewer:"), std::string::npos) << run.err;
    ASSERT_EQ(run.picture.width, 640);
    ASSERT_EQ(run.picture.height, 480);
    // The controller fills a good part of the middle, and nothing reaches the corners.
    EXPECT_GT(run.picture.Lit(160, 90, 480, 390), 10000);
    EXPECT_EQ(run.picture.Lit(0, 440, 40, 480), 0);
    EXPECT_EQ(run.picture.Lit(600, 440, 640, 480), 0);
    // The two text lines: the raw answer from y 3, the buttons from y 19, both from x 10.
    EXPECT_GT(run.picture.Lit(10, 3, 640, 19), 200);
    EXPECT_GT(run.picture.Lit(10, 19, 640, 35), 200);
    EXPECT_EQ(run.picture.Lit(0, 0, 10, 40), 0);
    // The model and everything it made are released at the end.
    EXPECT_NE(run.log.find("\tTotal size:0(0.000kb)  Alloc num:0\r\n"), std::string::npos) << run.log;
}

TEST(ViewerFrame, AMissingModelIsReportedOnceAndFramesGoOn) {
    qvtest::DeviceSimulator device({"--baud", "0"});
    FrameRun run = RunViewer("frame-no-model", false, device.port);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string message = "viewer: the model 3dtest.qm1 could not be loaded; running without it";
    EXPECT_EQ(qvtest::CountOccurrences(run.err, message), 1u) << run.err;
    EXPECT_NE(run.log.find("Model File Open Error"), std::string::npos);
    EXPECT_NE(run.log.find("モデルファイル 3dtest.qm1 を読み込めませんでした"), std::string::npos);
    EXPECT_NE(run.err.find("valid lines: 20"), std::string::npos) << run.err;
    ASSERT_EQ(run.picture.width, 640);
    EXPECT_EQ(run.picture.Lit(0, 40, 640, 480), 0) << "cleared, with no model to draw";
    EXPECT_GT(run.picture.Lit(10, 3, 640, 35), 400) << "the text lines are drawn without a model too";
}

}  // namespace
