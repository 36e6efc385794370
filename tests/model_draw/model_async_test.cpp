// Models loaded on the loading threads: the handle comes back at once and is refused until the
// load ends, the finished model draws as one loaded at once, and a handle deleted, failed or left
// to the engine's end while loading leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "ModelDrawFixture.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/graphics/QvDrawScreen.h"
#include "engine/graphics/QvGraph.h"
#include "engine/graphics/QvGraphLocal.h"

using namespace modeldraw;

namespace {

// Holds every loading thread until released, so that a load queued meanwhile stays queued.
class LoadingThreadsHeld {
public:
    LoadingThreadsHeld() : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), count_(GetAsyncLoadThreadCount()) {
        for (int i = 0; i < count_; ++i) QueueAsyncLoad(Hold, nullptr, this);
        while (started_ < count_) SleepMilliseconds(1);
    }
    ~LoadingThreadsHeld() {
        Release();
        while (finished_ < count_) SleepMilliseconds(1);
        CloseHandle(release_);
    }
    void Release() { SetEvent(release_); }

private:
    static void Hold(void* data) {
        auto* self = static_cast<LoadingThreadsHeld*>(data);
        self->started_++;
        WaitForSingleObject(self->release_, INFINITE);
        self->finished_++;
    }
    HANDLE release_;
    int count_;
    std::atomic<int> started_{0}, finished_{0};
};

class AsyncModels : public ModelSystem {
protected:
    void TearDown() override {
        SetUseAsyncLoad(0);
        ModelSystem::TearDown();
    }
    // Starts a load on the loading threads; the handle is kept for deletion at the end.
    int LoadAsync(const std::string& path) {
        SetUseAsyncLoad(1);
        const int handle = LoadModelFile(path.c_str());
        SetUseAsyncLoad(0);
        if (handle >= 0) m_models.push_back(handle);
        return handle;
    }
    static int LiveModels() { return GetHandleManager(HANDLETYPE_MODEL)->liveCount; }
    static int LiveBases() { return GetHandleManager(HANDLETYPE_MODELBASE)->liveCount; }
};

// The textured model in its own folder, its texture a colour the white stand-in cannot give.
std::string WriteTexturedModel(const std::string& folder) {
    mkdir(folder.c_str(), 0700);
    WriteBmp(folder + "/wood.bmp", 200, 60, 30);
    return WriteModel(TexturedModel("wood.bmp"), folder + "/model.qm1");
}

// ============================================================================================
// loading
// ============================================================================================
TEST_F(AsyncModels, LoadingModelIsRefusedThenDrawsAsOneLoadedAtOnce) {
    const std::string path = WriteTexturedModel("async-textured");
    const int atOnce = LoadModelFile(path.c_str());
    ASSERT_GE(atOnce, 0);
    m_models.push_back(atOnce);
    const std::vector<uint32_t> expected = DrawAndRead({atOnce});
    EXPECT_GT(CountNonBackground(expected), 1000);

    const int model = LoadAsync(path);
    ASSERT_GE(model, 0);
    // The load cannot end before this thread serves its device work.
    EXPECT_EQ(IsHandleAsyncLoading(model), 1);
    const Matrix4 turn = MATRIX_IDENTITY;
    const struct {
        const char* call;
        int result;
    } refused[] = {
        {"DrawModel", DrawModel(model)},
        {"SetModelPosition", SetModelPosition(model, {1, 2, 3})},
        {"SetModelRotationMatrix", SetModelRotationMatrix(model, turn)},
        {"SetModelVisible", SetModelVisible(model, 0)},
        {"SetModelOpacity", SetModelOpacity(model, 0.5f)},
        {"IsMeshSemiTransparent", IsMeshSemiTransparent(model, 0)},
        {"GetModelBaseHandle", GetModelBaseHandle(model)},
        {"GetModelFrameCount", GetModelFrameCount(model)},
        {"DuplicateModel", DuplicateModel(model)},
    };
    for (const auto& r : refused) EXPECT_EQ(r.result, -1) << r.call << " while loading";

    ASSERT_EQ(WaitHandleAsyncLoad(model), 0);
    EXPECT_EQ(IsHandleAsyncLoading(model), 0);
    const ModelRecord* record = GetModelRecord(model);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(GetModelBaseHandle(model), GetModelBaseHandle(atOnce)) << "each load builds its own base";
    EXPECT_EQ(IsHandleAsyncLoading(GetModelBaseHandle(model)), 0);
    ASSERT_GE(record->base->textureGraphs[0], 0);
    EXPECT_NE(LookUpGraph(record->base->textureGraphs[0]), nullptr);
    EXPECT_EQ(DrawAndRead({model}), expected);
}

// The load settings are those of the moment of the call, not of the moment a thread runs it.
TEST_F(AsyncModels, LoadSettingsAreTakenAtTheCall) {
    const std::string path = WriteModel(MarkedModel(), "settings.qm1");
    auto recomputed = [](int model) {
        return (GetModelRecord(model)->base->file->frames[0].runtimeFlags & QM1_FRAME_RUNTIME_RECOMPUTED_NORMALS) != 0;
    };
    ModelLoadOptions* settings = GetModelLoadSettings();
    settings->recalculateNormals = 1;
    const int withSetting = LoadModelFile(path.c_str());
    ASSERT_GE(withSetting, 0);
    m_models.push_back(withSetting);
    EXPECT_TRUE(recomputed(withSetting)) << "the setting has an effect";

    settings->recalculateNormals = 0;
    int model = -1;
    {
        LoadingThreadsHeld held;
        model = LoadAsync(path);
        settings->recalculateNormals = 1;
    }
    ASSERT_GE(model, 0);
    const int waited = WaitHandleAsyncLoad(model);
    settings->recalculateNormals = 0;
    ASSERT_EQ(waited, 0);
    ASSERT_NE(GetModelRecord(model), nullptr);
    EXPECT_FALSE(recomputed(model));
}

// Loads of the same file and of another under way together: each builds its own base, copies
// share their original's, and every model draws as a load made at once.
TEST_F(AsyncModels, SeveralLoadsAtOnce) {
    const std::string textured = WriteTexturedModel("async-many");
    const std::string marked = WriteModel(MarkedModel(), "async-marked.qm1");
    std::vector<uint32_t> expected[2];
    for (int i = 0; i < 2; ++i) {
        const int atOnce = LoadModelFile((i ? marked : textured).c_str());
        ASSERT_GE(atOnce, 0);
        expected[i] = DrawAndRead({atOnce});
        DeleteModel(atOnce);
    }
    const int basesBefore = LiveBases();
    std::vector<int> models;
    for (int i = 0; i < 6; ++i) {
        models.push_back(LoadAsync(i % 2 ? marked : textured));
        ASSERT_GE(models.back(), 0);
    }
    std::vector<int> bases;
    for (int model : models) {
        ASSERT_EQ(WaitHandleAsyncLoad(model), 0);
        ASSERT_NE(GetModelRecord(model), nullptr);
        bases.push_back(GetModelBaseHandle(model));
    }
    for (size_t i = 0; i < bases.size(); ++i)
        for (size_t j = i + 1; j < bases.size(); ++j) EXPECT_NE(bases[i], bases[j]) << i << " and " << j;
    EXPECT_EQ(LiveBases(), basesBefore + 6);
    const int copy = DuplicateModel(models[0]);
    ASSERT_GE(copy, 0);
    m_models.push_back(copy);
    EXPECT_EQ(GetModelBaseHandle(copy), bases[0]);
    for (size_t i = 0; i < models.size(); ++i) EXPECT_EQ(DrawAndRead({models[i]}), expected[i % 2]) << "model " << i;
    EXPECT_EQ(DeleteModel(models[0]), 0);
    EXPECT_EQ(DrawAndRead({copy}), expected[0]) << "the copy keeps the base";
    EXPECT_EQ(DeleteModel(copy), 0);
    EXPECT_EQ(LiveBases(), basesBefore + 5);
}

// ============================================================================================
// deletion and failure
// ============================================================================================
TEST_F(AsyncModels, DeletingALoadingModelCancelsOrWaitsForIt) {
    const std::string path = WriteTexturedModel("async-deleted");
    const int modelsBefore = LiveModels(), basesBefore = LiveBases(), graphsBefore = GetGraphCount();
    {
        // A load no thread has started is cancelled: no base is ever built for it.
        LoadingThreadsHeld held;
        const int queued = LoadAsync(path);
        ASSERT_GE(queued, 0);
        EXPECT_EQ(DeleteModel(queued), 0);
        EXPECT_EQ(IsHandleAsyncLoading(queued), -1);
        EXPECT_EQ(LiveModels(), modelsBefore);
    }
    // Loads under way: deletion returns once the load has ended, whatever stage it was at.
    std::vector<int> models;
    for (int i = 0; i < 8; ++i) {
        models.push_back(LoadAsync(path));
        ASSERT_GE(models.back(), 0);
    }
    for (int i = 0; i < 8; i += 2) {
        EXPECT_EQ(DeleteModel(models[i]), 0) << i;
        EXPECT_EQ(IsHandleAsyncLoading(models[i]), -1) << i;
        EXPECT_EQ(DeleteModel(models[i]), -1) << i;
    }
    for (int i = 1; i < 8; i += 2) {
        ASSERT_EQ(WaitHandleAsyncLoad(models[i]), 0);
        EXPECT_EQ(DrawModel(models[i]), 0) << i;
    }
    EXPECT_EQ(LiveModels(), modelsBefore + 4);
    EXPECT_EQ(LiveBases(), basesBefore + 4);
    EXPECT_EQ(GetGraphCount(), graphsBefore + 4) << "one texture per remaining base";
    for (int i = 1; i < 8; i += 2) EXPECT_EQ(DeleteModel(models[i]), 0);
    EXPECT_EQ(LiveBases(), basesBefore);
    EXPECT_EQ(GetGraphCount(), graphsBefore);
}

// A load that fails on the loading thread deletes its handle when it ends, with the message a
// load made at once gives, and leaves no base or texture behind.
TEST_F(AsyncModels, FailedLoadsDeleteTheirHandles) {
    std::ofstream("async-not-a-model.qm1") << "this is no model file at all";
    const std::string whole = WriteModel(MarkedModel(), "async-whole.qm1");
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream("async-cut.qm1", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    const struct {
        const char* file;
        const char* logged;     // null: nothing is logged
    } cases[] = {
        {"async-no-such-file.qm1", "Model File Open Error"},
        {"async-not-a-model.qm1", nullptr},
        {"async-cut.qm1", "QM1 LoadModel Error"},
    };
    const int modelsBefore = LiveModels(), basesBefore = LiveBases(), graphsBefore = GetGraphCount();
    for (const auto& c : cases) {
        qvtest::LogCapture log;
        const int model = LoadAsync(m_folder + "/" + c.file);
        ASSERT_GE(model, 0) << c.file << ": the handle comes back at once";
        EXPECT_EQ(WaitHandleAsyncLoad(model), 0) << c.file;
        EXPECT_EQ(LookUpHandle(model), nullptr) << c.file;
        EXPECT_EQ(DeleteModel(model), -1) << c.file;
        const std::string text = log.Text();
        if (c.logged) EXPECT_NE(text.find(c.logged), std::string::npos) << c.file << ": " << text;
        else EXPECT_EQ(text.find("Model"), std::string::npos) << c.file << ": " << text;
    }
    EXPECT_EQ(LiveModels(), modelsBefore);
    EXPECT_EQ(LiveBases(), basesBefore);
    EXPECT_EQ(GetGraphCount(), graphsBefore);
}

// ============================================================================================
// the engine ending while loads are under way
// ============================================================================================
// Loads left to a graphics restart end with it; loads left to the engine's end are waited for
// or cancelled, and the allocation report lists nothing.
TEST(AsyncModelsAtTheEnd, LoadsLeftToARestartOrToShutdownLeaveNothing) {
    qvtest::LogCapture log;   // the engine's log goes to a folder of its own
    ChangeWindowMode(1);
    ASSERT_EQ(InitializeEngine(), 0);
    mkdir("models", 0700);
    WriteBmp("models/wood.bmp", 200, 60, 30);
    WriteModel(TexturedModel("wood.bmp"), "models/model.qm1");
    SetUseAsyncLoad(1);
    std::vector<int> beforeRestart;
    for (int i = 0; i < 6; ++i) beforeRestart.push_back(LoadModelFile("models/model.qm1"));
    SetUseAsyncLoad(0);
    ASSERT_EQ(ChangeScreenMode(-1, -1, -1, 1, -1), 0);
    for (int model : beforeRestart) EXPECT_EQ(IsHandleAsyncLoading(model), -1);
    EXPECT_EQ(GetHandleManager(HANDLETYPE_MODELBASE)->liveCount, 0);

    SetUseAsyncLoad(1);
    for (int i = 0; i < 6; ++i) EXPECT_GE(LoadModelFile("models/model.qm1"), 0);
    SetUseAsyncLoad(0);
    ShutdownEngine();
    const std::string text = log.Text();
    EXPECT_NE(text.find("\tTotal size:0(0.000kb)  Alloc num:0\r\n"), std::string::npos) << text;
}

}  // namespace
