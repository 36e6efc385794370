// The model system's frame refresh multiplies affine matrices; the compact form skips the
// implied fourth column (36 multiplications instead of 64). These compare the two forms on one
// product, on a batch of independent products (skinning set-up: offset · bone world) and on a
// dependent chain (each frame's world = local · parent world, so latency rather than throughput
// decides).
#include <benchmark/benchmark.h>

#include "engine/math/QvMath.h"

namespace {

constexpr int FRAME_COUNT = 64;

Matrix4 SampleMatrix(int seed) {
  Matrix4 rotation, scaling, result;
  MatrixRotationZXY(&rotation, 0.1f * seed, 0.2f + 0.05f * seed, -0.3f * seed);
  MatrixScaling(&scaling, 1.0f + 0.01f * seed, 0.9f, 1.1f);
  MatrixMultiply(&result, scaling, rotation);
  result.m[3][0] = 1.0f * seed;
  result.m[3][1] = -2.0f;
  result.m[3][2] = 0.5f * seed;
  return result;
}

void BM_MatrixMultiply(benchmark::State& state) {
  const Matrix4 a = SampleMatrix(1), b = SampleMatrix(2);
  Matrix4 out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    MatrixMultiply(&out, a, b);
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MatrixMultiply);

void BM_Affine34Multiply(benchmark::State& state) {
  Affine34 a, b, out;
  Affine34FromMatrix(&a, SampleMatrix(1));
  Affine34FromMatrix(&b, SampleMatrix(2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
    Affine34Multiply(&out, a, b);
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Affine34Multiply);

void BM_MatrixBoneBatch(benchmark::State& state) {
  Matrix4 offset[FRAME_COUNT], world[FRAME_COUNT], skin[FRAME_COUNT];
  for (int i = 0; i < FRAME_COUNT; ++i) {
    offset[i] = SampleMatrix(i % 5);
    world[i] = SampleMatrix(i % 7);
  }
  for (auto _ : state) {
    for (int i = 0; i < FRAME_COUNT; ++i) MatrixMultiply(&skin[i], offset[i], world[i]);
    benchmark::DoNotOptimize(skin);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_MatrixBoneBatch);

void BM_Affine34BoneBatch(benchmark::State& state) {
  Affine34 offset[FRAME_COUNT], world[FRAME_COUNT], skin[FRAME_COUNT];
  for (int i = 0; i < FRAME_COUNT; ++i) {
    Affine34FromMatrix(&offset[i], SampleMatrix(i % 5));
    Affine34FromMatrix(&world[i], SampleMatrix(i % 7));
  }
  for (auto _ : state) {
    for (int i = 0; i < FRAME_COUNT; ++i) Affine34Multiply(&skin[i], offset[i], world[i]);
    benchmark::DoNotOptimize(skin);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAME_COUNT);
}
BENCHMARK(BM_Affine34BoneBatch);

// A chain of frames, each the child of the previous: a dependent sequence of products.
void BM_MatrixFrameChain(benchmark::State& state) {
  Matrix4 local[FRAME_COUNT], world[FRAME_COUNT];
  for (int i = 0; i < FRAME_COUNT; ++i) local[i] = SampleMatrix(i % 7);
  world[0] = local[0];
  for (auto _ : state) {
    for (int i = 1; i < FRAME_COUNT; ++i) MatrixMultiply(&world[i], local[i], world[i - 1]);
    benchmark::DoNotOptimize(world);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (FRAME_COUNT - 1));
}
BENCHMARK(BM_MatrixFrameChain);

void BM_Affine34FrameChain(benchmark::State& state) {
  Affine34 local[FRAME_COUNT], world[FRAME_COUNT];
  for (int i = 0; i < FRAME_COUNT; ++i) Affine34FromMatrix(&local[i], SampleMatrix(i % 7));
  world[0] = local[0];
  for (auto _ : state) {
    for (int i = 1; i < FRAME_COUNT; ++i) Affine34Multiply(&world[i], local[i], world[i - 1]);
    benchmark::DoNotOptimize(world);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (FRAME_COUNT - 1));
}
BENCHMARK(BM_Affine34FrameChain);

}  // namespace

BENCHMARK_MAIN();
