// A model viewer on the Qvora engine: draws any QM1 model and turns it with the arrow keys or
// by dragging with the left mouse button (`model_viewer --help` for its options).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QvExampleRun.h"
#include "engine/font/QvFont.h"
#include "engine/graphics/QvGraphics.h"
#include "engine/image/QvBaseImage.h"
#include "engine/math/QvMath.h"
#include "engine/model/QvModel.h"
#include "platform/win32/QvUser32.h"

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
constexpr double kKeyTurnDegrees = 2.0;     // per frame while an arrow key is held
constexpr double kMouseTurnDegrees = 0.5;   // per pixel dragged
constexpr int kVirtualKeyLeftButton = 0x01;
constexpr char kUsage[] =
    "usage: model_viewer MODEL.qm1 [options]\n"
    "Draws a QM1 model; the arrow keys, or dragging with the left mouse button, turn it.\n\n"
    "  --yaw DEG          the turn about the vertical axis to start with (default 30)\n"
    "  --pitch DEG        the tilt to start with (default -20)\n"
    "  --distance D       the camera's distance from the model (default 600)\n" EXAMPLE_COMMON_OPTIONS;

struct ViewerOptions {
    const char* model = nullptr;
    double yaw = 30.0, pitch = -20.0, distance = 600.0;
};

// The text must be one finite number from start to end: "2.5" passes, while "", "30x", "inf" and
// "nan" fail. The value is overwritten even on failure, so callers must stop when this returns
// false.
bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return *text && !*end && std::isfinite(*value);
}

// Takes what ParseExampleOptions left over. The first argument without a leading '-' becomes the
// model; a second one, or an unknown option, is an error.
bool ParseViewerOptions(const std::vector<const char*>& arguments, ViewerOptions* options) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const char* argument = arguments[i];
        double* number = std::strcmp(argument, "--yaw") == 0        ? &options->yaw
                         : std::strcmp(argument, "--pitch") == 0    ? &options->pitch
                         : std::strcmp(argument, "--distance") == 0 ? &options->distance
                                                                    : nullptr;
        if (number) {
            // The bounds test comes first, so an option at the very end never reads past the list.
            // Stepping i here consumes the value, which lets "--pitch -20" through without "-20"
            // being taken for an option.
            if (i + 1 >= arguments.size() || !ParseNumber(arguments[++i], number)) {
                std::fprintf(stderr, "model_viewer: %s needs a number\n", argument);
                return false;
            }
        } else if (argument[0] != '-' && !options->model) {
            options->model = argument;
        } else {
            std::fprintf(stderr, "model_viewer: unexpected argument '%s'\n%s", argument, kUsage);
            return false;
        }
    }
    if (!options->model) std::fputs(kUsage, stderr);
    return options->model != nullptr;
}

// The pointer's movement since the last call while the left button is held (0, 0 otherwise).
void MouseDrag(POINT* last, bool* dragging, int* dx, int* dy) {
    BYTE keys[256];
    POINT now{0, 0};
    // The high bit of a key's state means it is down; the low bit is only its toggle state. The
    // first frame of a press reports no movement because dragging is still false, but it records
    // the position that the next frame measures from.
    const bool held = GetKeyboardState(keys) && (keys[kVirtualKeyLeftButton] & 0x80) && GetCursorPos(&now);
    *dx = held && *dragging ? static_cast<int>(now.x - last->x) : 0;
    *dy = held && *dragging ? static_cast<int>(now.y - last->y) : 0;
    *dragging = held;
    *last = now;
}

}  // namespace

int main(int argc, char** argv) {
    ExampleRun run;
    std::vector<const char*> rest;
    ViewerOptions options;
    // The exit status is 0 after help, 2 for a bad command line and 1 when the engine or the model
    // fails to start.
    if (!ParseExampleOptions(argc, argv, kUsage, &run, &rest)) return run.helpShown ? 0 : 2;
    if (!ParseViewerOptions(rest, &options)) return 2;
    if (!StartExample(u"Qvora model viewer", u"QvoraModelViewer")) return 1;

    const int model = LoadModelFile(options.model);
    if (model < 0) {
        std::fprintf(stderr, "model_viewer: %s could not be loaded (see Log.txt)\n", options.model);
        ShutdownEngine();
        return 1;
    }
    SetBackgroundColour(40, 44, 52, 255);
    const unsigned white = MakeColorValue(255, 255, 255);
    double yaw = options.yaw, pitch = options.pitch;
    POINT lastPointer{0, 0};
    bool dragging = false;
    // The frame is ended in the loop's step, so at least one frame is drawn before the run can
    // stop.
    for (bool going = true; going; going = EndExampleFrame(&run)) {
        int dx = 0, dy = 0;
        MouseDrag(&lastPointer, &dragging, &dx, &dy);
        // Dragging 10 pixels to the right lowers yaw by 5 degrees, the same direction as the right
        // arrow. Yaw is not wrapped, so the displayed angle can pass 360.
        yaw += (IsKeyDown(KEY_INPUT_LEFT) - IsKeyDown(KEY_INPUT_RIGHT)) * kKeyTurnDegrees - dx * kMouseTurnDegrees;
        pitch += (IsKeyDown(KEY_INPUT_UP) - IsKeyDown(KEY_INPUT_DOWN)) * kKeyTurnDegrees - dy * kMouseTurnDegrees;
        // Clamping the stored angle, not just the drawn one, keeps excess from building up:
        // reversing at the limit takes effect at once. It also limits a starting --pitch of 120 to
        // 90.
        pitch = std::fmax(-90.0, std::fmin(90.0, pitch));

        ClearDrawTarget(nullptr);
        // The camera stays on the z axis and the model turns at the origin, so distance and angles
        // remain independent.
        PlaceCamera(Vector3{0.0f, 0.0f, static_cast<float>(-options.distance)}, 0.0f, 0.0f, 0.0f);
        SetModelPosition(model, Vector3{0.0f, 0.0f, 0.0f});
        SetModelRotationXYZ(model, Vector3{static_cast<float>(pitch * kDegree), static_cast<float>(yaw * kDegree), 0.0f});
        DrawModel(model);

        char text[256];
        // A long model path is cut to fit the buffer, which can drop the angles from the line.
        std::snprintf(text, sizeof(text), "%s  yaw %.0f  pitch %.0f", options.model, yaw, pitch);
        DrawTextAt(10, 3, text, white);
        DrawTextAt(10, 19, "arrow keys or drag with the left button to turn; Escape ends", white);
    }
    DeleteModel(model);
    ShutdownEngine();
    return 0;
}
