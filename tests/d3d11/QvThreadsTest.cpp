// The drawing threads: pictures do not depend on how many threads drew them, and the default
// number of threads follows the processors the process may run on.
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvD3D11TestUtil.h"

extern char** environ;

namespace {

constexpr UINT W = 300, H = 200;

// A deterministic scene that gives every stage work: thousands of overlapping triangles at
// random depths (several set-up chunks, every tile), order-dependent blending over them, a
// program that discards, and lines.
class ThreadsTest : public D3D11Test {
protected:
    struct Frame {
        std::vector<uint8_t> colour, depth;
    };
    Frame Render();
    void TearDown() override {
        QvD3D11SetRasterThreads(0);
        D3D11Test::TearDown();
    }
};

ThreadsTest::Frame ThreadsTest::Render() {
    ID3D11Texture2D* target = nullptr;
    ID3D11RenderTargetView* rtv = MakeTarget(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, &target);
    ID3D11Texture2D* depthTexture = MakeTexture(W, H, DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL);
    ID3D11DepthStencilView* dsv = nullptr;
    if (!depthTexture || device->CreateDepthStencilView(depthTexture, nullptr, &dsv) != S_OK) {
        ADD_FAILURE() << "creation failed";
        return {};
    }
    Keep(dsv);
    const float clear[4] = {0.2f, 0.1f, 0.3f, 1};
    context->ClearRenderTargetView(rtv, clear);
    context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
    Bind(rtv, W, H, dsv);
    SetRasterizer(D3D11_CULL_NONE);
    context->OMSetBlendState(nullptr, nullptr, 0xffffffffu);   // the last frame ended blending
    uint32_t seed = 12345;
    auto random = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (float)(seed >> 8) / 16777216.0f;
    };
    auto triangles = [&](int count, float size) {
        std::vector<TestVertex> v;
        for (int i = 0; i < count; ++i) {
            float x = random() * (W + 40) - 20, y = random() * (H + 40) - 20, z = random();
            float r = random(), g = random(), b = random(), a = random();
            for (int k = 0; k < 3; ++k)
                v.push_back(V(x + (random() - 0.5f) * size, y + (random() - 0.5f) * size, z, r, g, b, a, random(), random()));
        }
        return v;
    };
    UseProgram(0);
    SetDepth(TRUE, D3D11_COMPARISON_LESS_EQUAL);
    Draw(triangles(6000, 24.0f), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    Draw(triangles(40, 160.0f), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    D3D11_RENDER_TARGET_BLEND_DESC blend{TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD,
                                         D3D11_BLEND_ONE, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, 15};
    SetBlend(blend);
    SetDepth(TRUE, D3D11_COMPARISON_LESS_EQUAL, FALSE);
    Draw(triangles(3000, 40.0f), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    UseProgram(2);   // discards alpha below one half, writing depth only where it keeps
    SetDepth(TRUE, D3D11_COMPARISON_LESS);
    Draw(triangles(2000, 30.0f), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, W, H);
    UseProgram(0);
    std::vector<TestVertex> lines = triangles(700, 120.0f);
    lines.resize(1400);
    Draw(lines, D3D11_PRIMITIVE_TOPOLOGY_LINELIST, W, H);
    Frame frame{Read(target), Read(depthTexture)};
    frame.colour.resize((size_t)W * H * 4);   // Read returns a fixed-size buffer: keep the pixels
    frame.depth.resize((size_t)W * H * 4);
    return frame;
}

TEST_F(ThreadsTest, FramesAreTheSameBytesAtEveryThreadCount) {
    QvD3D11SetRasterThreads(1);
    Frame reference = Render();
    size_t drawn = 0;
    for (size_t i = 0; i < reference.colour.size(); i += 4) drawn += reference.colour[i] != 51 || reference.colour[i + 2] != 77;
    EXPECT_GT(drawn, (size_t)W * H * 9 / 10) << "the scene covers most of the target";
    for (int threads : {2, 3, 8, 16}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        QvD3D11SetRasterThreads(threads);
        EXPECT_EQ(QvD3D11RasterThreads(), threads);
        Frame frame = Render();
        EXPECT_TRUE(frame.colour == reference.colour) << "colour differs";
        EXPECT_TRUE(frame.depth == reference.depth) << "depth differs";
    }
}

// ---- the default thread count, in a child process pinned to some processors ----
constexpr const char* kExpectVariable = "QV_TEST_EXPECT_RASTER_THREADS";

// Threads of this process whose name starts with `prefix` (the device names its threads).
int ThreadsNamed(const char* prefix) {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            char name[64] = {};
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                if (!std::fgets(name, sizeof name, f)) name[0] = 0;
                std::fclose(f);
            }
            n += std::strncmp(name, prefix, std::strlen(prefix)) == 0;
        }
        closedir(dir);
    }
    return n;
}

// Runs in the child: never run directly (it is disabled in normal runs).
TEST_F(ThreadsTest, DISABLED_ChildDrawsWithTheThreadsItMayRunOn) {
    const char* expected = std::getenv(kExpectVariable);
    if (!expected) GTEST_SKIP() << "runs only as the child of DefaultFollowsTheAffinityMask";
    const int threads = std::atoi(expected);
    EXPECT_EQ(QvD3D11RasterThreads(), threads);
    // A large draw that splits its work whenever there are workers to split it over.
    Render();
    // The device's drawing thread, and the workers beside it.
    EXPECT_EQ(ThreadsNamed("qv-draw"), 1);
    EXPECT_EQ(ThreadsNamed("qv-raster-"), threads - 1);
}

TEST(RasterThreadsDefault, DefaultFollowsTheAffinityMask) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    // One processor: the drawing thread alone, no workers. Three: the drawing thread and one
    // worker (the caller keeps its processor).
    for (int count : {1, 3}) {
        if ((int)cpus.size() < count) continue;
        SCOPED_TRACE(std::to_string(count) + " processors");
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int i = 0; i < count; ++i) CPU_SET(cpus[i], &mask);
        // The child's environment: ours without any thread count, plus what it should find.
        std::vector<std::string> variables;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "QV_RASTER_THREADS=", 18) != 0 && std::strncmp(*e, "QV_SERIAL_DEVICE=", 17) != 0)
                variables.push_back(*e);
        variables.push_back(std::string(kExpectVariable) + "=" + std::to_string(std::max(1, count - 1)));
        std::vector<char*> envp;
        for (std::string& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=ThreadsTest.DISABLED_ChildDrawsWithTheThreadsItMayRunOn";
        char alsoDisabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {self, filter.data(), alsoDisabled, nullptr};
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            if (sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(3);
            execve(self, argv, envp.data());
            _exit(4);
        }
        close(out[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, (size_t)n);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    }
}

}  // namespace
