// The file layer within the engine's start-up and shutdown.
#include <gtest/gtest.h>

#include "FileTestUtil.h"
#include "engine/core/QvHandle.h"
#include "engine/system/QvSystem.h"
#include "engine/file/QvArchive.h"
#include "engine/file/QvFile.h"
#include "engine/window/QvWindow.h"
#include "tools/qvapack/QvArchiveWriter.h"

namespace {

// Starts and shuts down the whole engine twice in one process and checks that the file layer
// follows it. While the engine runs, the handle table is ready and a second initialisation is
// refused with -1; an archive written to disk is then read through a stream path. After shutdown
// the table is closed and terminating again gives -1. The second pass shows that the first leaves
// nothing behind that blocks a restart.
TEST(FileLayerInEngine, StartUpOpensItAndShutdownClosesIt) {
    filetest::TempDirectory dir;
    ChangeWindowMode(1);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(InitializeEngine(), 0);
        std::string log = qvtest::ReadLog();
        size_t fileLine = log.find("ファイルアクセス処理の初期化...成功");
        EXPECT_NE(fileLine, std::string::npos) << log;
        EXPECT_LT(fileLine, log.find("Qvoraの初期化処理終了"));
        HandleManager* files = GetHandleManager(HANDLETYPE_FILE);
        ASSERT_NE(files, nullptr);
        EXPECT_TRUE(files->initialised);
        EXPECT_EQ(files->maxCount, FILE_SLOT_MAX);
        EXPECT_EQ(InitializeFileAccess(), -1);  // once only

        // Files read during the run come through the archive-aware table.
        qvapack::PackEntry entry;
        entry.path = "tex.png";
        entry.data = {1, 2, 3};
        qvapack::Bytes archive;
        std::string error;
        ASSERT_TRUE(qvapack::BuildArchive({entry}, {}, &archive, &error));
        filetest::WriteBytes(dir / "assets.qva", archive);
        StreamHandle handle = StreamOpen(u"assets\\tex.png");
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(StreamIsArchive(handle), 1);
        StreamClose(handle);

        // The table pointer was fetched while the engine ran and is read again below, so the
        // manager object has to stay readable after shutdown.
        ASSERT_EQ(ShutdownEngine(), 0);
        EXPECT_FALSE(files->initialised);
        EXPECT_EQ(TerminateFileAccess(), -1);
    }
}

}  // namespace
