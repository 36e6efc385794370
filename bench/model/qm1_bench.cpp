// Loading a large model: our QM1 reader against Assimp importing the same model from its source
// formats (OBJ and binary glTF) with no post-processing, side by side in one run. The model is a
// generated torus knot of about 240,000 triangles with normals and UVs, written by Assimp's
// exporters, converted with qm1conv's code, and loaded from disk by each side (the QM1 file
// mapped into memory, Assimp reading through its own file system).
//
// usage: bench_qm1 [--triangles N] [--runs R] [--keep DIR] [--qm1-only]
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/model/QvQm1.h"
#include "engine/model/QvQm1Local.h"
#include "tools/qm1conv/QvQm1Import.h"

namespace fs = std::filesystem;

namespace {

// A torus knot tube: rings × sides quads, each two triangles.
aiScene* MakeScene(unsigned rings, unsigned sides) {
    auto* scene = new aiScene;
    // The scene owns everything hung on it: aiScene's destructor frees the node, the mesh, the
    // faces and the material, so all of them come from new or new[] and the caller only deletes
    // the scene.
    scene->mRootNode = new aiNode("knot");
    scene->mRootNode->mNumMeshes = 1;
    scene->mRootNode->mMeshes = new unsigned[1]{0};
    scene->mNumMeshes = 1;
    scene->mMeshes = new aiMesh*[1];
    aiMesh* mesh = scene->mMeshes[0] = new aiMesh;
    mesh->mMaterialIndex = 0;
    // One extra ring and one extra side repeat the seam vertices, so that U and V can reach 1
    // there instead of jumping back to 0. The default 3000 rings of 40 sides give 3001 * 41 =
    // 123041 vertices.
    mesh->mNumVertices = (rings + 1) * (sides + 1);
    mesh->mVertices = new aiVector3D[mesh->mNumVertices];
    mesh->mNormals = new aiVector3D[mesh->mNumVertices];
    mesh->mTextureCoords[0] = new aiVector3D[mesh->mNumVertices];
    // Texture coordinates are stored as 3D vectors; the count of 2 marks the third component as
    // unused.
    mesh->mNumUVComponents[0] = 2;
    auto curve = [](double t) {
        return aiVector3D(static_cast<float>((2 + std::cos(3 * t)) * std::cos(2 * t) * 50),
                          static_cast<float>((2 + std::cos(3 * t)) * std::sin(2 * t) * 50),
                          static_cast<float>(std::sin(3 * t) * 50));
    };
    for (unsigned r = 0; r <= rings; ++r) {
        double t = 2 * M_PI * r / rings;
        // The tangent is a forward difference over a small step of t, normalised, so its length
        // does not matter.
        aiVector3D c = curve(t), d = (curve(t + 1e-4) - c).Normalize();
        aiVector3D up(0, 0, 1);
        // The operator ^ is the cross product. The curve never runs straight up, because its
        // horizontal speed stays above zero, so up and d are never parallel and n has a direction.
        // Since d and n are perpendicular unit vectors, b is a unit vector without normalising.
        aiVector3D n = (up ^ d).Normalize(), b = d ^ n;
        for (unsigned s = 0; s <= sides; ++s) {
            double a = 2 * M_PI * s / sides;
            aiVector3D dir = n * static_cast<float>(std::cos(a)) + b * static_cast<float>(std::sin(a));
            unsigned i = r * (sides + 1) + s;
            // dir has length 1, so the tube's radius is 12 everywhere and dir serves unchanged as
            // the normal.
            mesh->mVertices[i] = c + dir * 12.0f;
            mesh->mNormals[i] = dir;
            mesh->mTextureCoords[0][i] = aiVector3D(static_cast<float>(r) / rings, static_cast<float>(s) / sides, 0);
        }
    }
    mesh->mNumFaces = rings * sides * 2;
    mesh->mFaces = new aiFace[mesh->mNumFaces];
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    unsigned f = 0;
    for (unsigned r = 0; r < rings; ++r)
        for (unsigned s = 0; s < sides; ++s) {
            // Uses the same index formula as the vertex loop: a lies on this ring, b at the same
            // side of the next. With 40 sides, r = 0 and s = 0 give a = 0 and b = 41, hence the
            // triangles 0, 41, 42 and 0, 42, 1. The extra ring and side keep b + 1 in range for
            // the last quad.
            unsigned a = r * (sides + 1) + s, b = a + sides + 1;
            for (int k = 0; k < 2; ++k) {
                aiFace& face = mesh->mFaces[f++];
                face.mNumIndices = 3;
                // Each face needs an index array of its own, because aiFace's destructor deletes
                // it.
                face.mIndices = k == 0 ? new unsigned[3]{a, b, b + 1} : new unsigned[3]{a, b + 1, a + 1};
            }
        }
    scene->mNumMaterials = 1;
    // The mesh's material index 0 refers to this entry, so the array must hold at least one
    // material.
    scene->mMaterials = new aiMaterial*[1]{new aiMaterial};
    return scene;
}

// Returns the whole file, or an empty vector when it cannot be opened or is read short.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        bytes.resize(static_cast<size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
        std::fclose(f);
    }
    return bytes;
}

// The fastest of `runs` timings of `work`, in milliseconds.
double Fastest(int runs, const std::function<bool()>& work) {
    // The start value is larger than any real timing, so the first run replaces it; runs must be
    // at least 1 for a meaningful result.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        // A failed load ends the program, since the time of a load that stopped early would pass
        // for a fast one.
        if (!work()) {
            std::fprintf(stderr, "bench_qm1: a load failed\n");
            std::exit(1);
        }
        // The clock stops after work returns, so whatever a loader frees before returning is part
        // of its time, on both sides.
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned triangles = 240000;
    int runs = 5;
    std::string keep;
    bool qm1Only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that takes a value counts only if another argument follows; a trailing --runs
        // falls through to the usage text and exit code 2.
        if (arg == "--triangles" && i + 1 < argc) triangles = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep" && i + 1 < argc) keep = argv[++i];
        else if (arg == "--qm1-only") qm1Only = true;
        else {
            std::printf("usage: bench_qm1 [--triangles N] [--runs R] [--keep DIR] [--qm1-only]\n"
                        "Loads a generated model of N triangles (default 240000) with the QM1 reader and with\n"
                        "Assimp (OBJ and binary glTF, no post-processing), the sides alternating over R rounds\n"
                        "(default 5; six QM1 runs and two glTF runs a round, OBJ every other round), and prints the\n"
                        "fastest of each.\n"
                        "--keep writes the model files into DIR and leaves them there; --qm1-only times only the\n"
                        "QM1 side (for profiling).\n");
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    // Each ring adds 2 * 40 = 80 triangles, so the count is rounded down to a multiple of 80:
    // 240000 gives 3000 rings, 1000 gives 12 rings or 960 triangles. Anything below 80 still gives
    // one ring.
    unsigned sides = 40, rings = std::max(1u, triangles / (2 * sides));
    // The process id keeps the temporary folders of simultaneous runs apart.
    fs::path folder = keep.empty() ? fs::temp_directory_path() / ("bench_qm1_" + std::to_string(getpid())) : fs::path(keep);
    fs::create_directories(folder);
    std::string obj = (folder / "knot.obj").string(), glb = (folder / "knot.glb").string(), qm1 = (folder / "knot.qm1").string();

    // Source files, written by Assimp's own exporters.
    {
        aiScene* scene = MakeScene(rings, sides);
        Assimp::Exporter exporter;
        if (exporter.Export(scene, "obj", obj) != AI_SUCCESS || exporter.Export(scene, "glb2", glb) != AI_SUCCESS) {
            std::fprintf(stderr, "bench_qm1: export failed: %s\n", exporter.GetErrorString());
            return 1;
        }
        delete scene;
    }
    // The QM1 file, converted from the OBJ as qm1conv does.
    {
        // The importer owns the scene it returns, so conversion and writing must finish before
        // this block ends.
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(obj, qm1w::ImportPostProcessing());
        qm1w::Model model;
        qm1w::ImportOptions options;
        options.outputFolder = folder.string();
        std::vector<std::string> warnings;
        std::string error;
        if (!scene || !qm1w::ConvertScene(*scene, obj, options, &model, &warnings, &error) || !qm1w::WriteQm1(model, qm1, &error)) {
            std::fprintf(stderr, "bench_qm1: conversion failed: %s\n", error.c_str());
            return 1;
        }
    }

    // Prepared once, outside the timings: the compressed file for decodeOnly and its decoded image
    // for parseOnly. The first four bytes of each buffer are left out of the stream handed to the
    // decoder.
    std::vector<uint8_t> file = ReadAll(qm1);
    int64_t imageSize = Qm1ImageSize(file.data(), file.size());
    std::vector<uint8_t> image(static_cast<size_t>(imageSize));
    Qm1DecodeStream(file.data() + 4, file.size() - 4, image.data() + 4, image.size() - 4);

    int qm1Triangles = 0;
    // The file is mapped, not read: the reader decodes straight from the page cache.
    auto loadQm1 = [&]() {
        // Opening, mapping and unmapping happen in every run and count towards the QM1 time.
        int fd = open(qm1.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const size_t size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        // A mapping stays valid after its descriptor is closed.
        close(fd);
        if (mapped == MAP_FAILED) return false;
        Qm1Model* model = nullptr;
        const bool read = ReadQm1Image(mapped, size, nullptr, &model) == 0;
        // The model is read after this point, so it must not point into the mapping.
        munmap(mapped, size);
        if (!read) return false;
        // The generated scene has a single mesh, so the first mesh's count is the total.
        qm1Triangles = model->meshes[0].faceCount;
        FreeQm1Model(model);
        return true;
    };
    // Measures the reader without file access or LZ decoding, by starting from the image decoded
    // above.
    auto parseOnly = [&]() {
        Qm1Model* model = nullptr;
        if (ReadQm1DecodedImage(image.data(), image.size(), nullptr, &model) != 0) return false;
        FreeQm1Model(model);
        return true;
    };
    // Separate from image, so that decodeOnly never writes over parseOnly's input. Allocating it
    // here keeps allocation and the first touch of its pages out of the decode time.
    std::vector<uint8_t> scratch(image.size());
    auto decodeOnly = [&]() { return Qm1DecodeStream(file.data() + 4, file.size() - 4, scratch.data() + 4, scratch.size() - 4) == 0; };
    unsigned assimpTriangles = 0;
    auto loadAssimp = [&](const std::string& path) {
        // The path is copied into the returned function, while the triangle count is shared with
        // main by reference.
        return [&, path]() {
            // Being local, the importer frees its scene before the timing stops, as FreeQm1Model
            // does on the QM1 side.
            Assimp::Importer importer;
            const aiScene* scene = importer.ReadFile(path, 0);
            if (!scene) return false;
            // Starts again at zero in each run, or repeated imports would add up.
            assimpTriangles = 0;
            for (unsigned m = 0; m < scene->mNumMeshes; ++m) assimpTriangles += scene->mMeshes[m]->mNumFaces;
            return true;
        };
    };

    // Rounds alternate the sides, so that a busy moment of the machine falls on both; the QM1
    // side takes milliseconds and gets more runs per round to filter out noise.
    double tQm1 = 1e30, tParse = 1e30, tDecode = 1e30, tObj = qm1Only ? 0 : 1e30, tGlb = qm1Only ? 0 : 1e30;
    auto glbLoad = loadAssimp(glb), objLoad = loadAssimp(obj);
    for (int round = 0; round < runs; ++round) {
        tQm1 = std::min(tQm1, Fastest(6, loadQm1));
        // Two glTF imports a round: the second finds the heap as the first left it.
        if (!qm1Only) tGlb = std::min(tGlb, Fastest(2, glbLoad));
        tParse = std::min(tParse, Fastest(6, parseOnly));
        tDecode = std::min(tDecode, Fastest(6, decodeOnly));
        // Round 0 qualifies, so even a single round yields an OBJ time; the default 5 rounds
        // import it in rounds 0, 2 and 4.
        if (!qm1Only && round % 2 == 0) tObj = std::min(tObj, Fastest(1, objLoad));
    }
    // Megabytes here are decimal. Dividing by the time in seconds gives the rates below: 20 MB in
    // 10 ms is 2000 MB/s.
    double mb = static_cast<double>(imageSize) / 1e6;

    std::printf("model: %d triangles (Assimp sees %u), decoded QM1 image %.1f MB\n", qm1Triangles, assimpTriangles, mb);
    std::printf("%-44s %10s %12s %10s\n", "load", "ms", "file MB", "vs QM1");
    std::printf("%-44s %10.2f %12.2f %10s\n", "QM1 reader (map file, LZ decode, records)", tQm1, file.size() / 1e6, "1.0x");
    // The last column is Assimp's time over the QM1 time, so 50 ms against 2 ms prints 25.0x. With
    // --qm1-only both Assimp rows show a time of 0.
    std::printf("%-44s %10.2f %12.2f %9.1fx\n", "Assimp, binary glTF, no post-processing", tGlb, fs::file_size(glb) / 1e6, tGlb / tQm1);
    std::printf("%-44s %10.2f %12.2f %9.1fx\n", "Assimp, OBJ, no post-processing", tObj, fs::file_size(obj) / 1e6, tObj / tQm1);
    // The parts are timed in runs of their own, each keeping its fastest, so they need not add up
    // to the whole load.
    std::printf("\nQM1 parts: LZ decode %.2f ms (%.0f MB/s of image), records and vertex pools %.2f ms (%.0f MB/s of image)\n",
                tDecode, mb / (tDecode / 1000), tParse, mb / (tParse / 1000));
    std::printf("QM1 whole load: %.0f MB/s of decoded image\n", mb / (tQm1 / 1000));
    if (!qm1Only)
        std::printf("goals: QM1 >= 10x Assimp's binary glTF (now %.1fx), >= 1000 MB/s of decoded image (now %.0f)\n",
                    tGlb / tQm1, mb / (tQm1 / 1000));
    // Must come after the rows above, which still ask for the sizes of the files; a folder given
    // with --keep is left alone.
    if (keep.empty()) fs::remove_all(folder);
    return 0;
}
