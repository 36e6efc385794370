// Tare and Euler angles of the device's quaternion.
#include "app/QvViewerOrientation.h"

#include <cmath>

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;

// Hamilton product a · b (b turned first, then a).
Quaternion Multiply(const Quaternion& a, const Quaternion& b) {
    return Quaternion{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                       a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
}  // namespace

Quaternion LineQuaternion(const SerialLine& line) {
    // Values 3 to 6 already stand in the order x, y, z, w that the Quaternion initialiser takes,
    // so nothing is swapped or negated here.
    return Quaternion{line.values[3], line.values[4], line.values[5], line.values[6]};
}

bool SetTareReference(const Quaternion& reference, Quaternion* inverse) {
    const double squared = static_cast<double>(reference.x) * reference.x + static_cast<double>(reference.y) * reference.y +
                           static_cast<double>(reference.z) * reference.z + static_cast<double>(reference.w) * reference.w;
    // Written as !(squared > 0) so that NaN, which fails each comparison, is refused along with
    // zero; isfinite then catches infinity. `*inverse` is left untouched.
    if (!(squared > 0) || !std::isfinite(squared)) return false;
    // The inverse is the conjugate divided by the squared length, so the reference need not be
    // normalised: (0, 0, 0, 2) has squared 4 and scale 0.25, its inverse has w = 0.5, and 0.5 · 2
    // gives the identity's 1.
    const float scale = static_cast<float>(1.0 / squared);
    *inverse = Quaternion{-reference.x * scale, -reference.y * scale, -reference.z * scale, reference.w * scale};
    return true;
}

SerialLine TaredLine(const SerialLine& line, const Quaternion& inverse) {
    // The drawing's change of frame (x and y negated) is a turn by 180 degrees about z, which
    // keeps products: taring the received quaternion tares the drawn one alike.
    const Quaternion tared = Multiply(inverse, LineQuaternion(line));
    SerialLine out = line;
    out.values[3] = tared.x;
    out.values[4] = tared.y;
    out.values[5] = tared.z;
    out.values[6] = tared.w;
    return out;
}

void EulerDegrees(const Quaternion& q, float* yaw, float* pitch, float* roll) {
    const double length = std::sqrt(static_cast<double>(q.x) * q.x + static_cast<double>(q.y) * q.y +
                                    static_cast<double>(q.z) * q.z + static_cast<double>(q.w) * q.w);
    *yaw = *pitch = *roll = 0.0f;
    // The three angles are already zero here, so an early return leaves defined results.
    if (!(length > 0) || !std::isfinite(length)) return;
    const double x = q.x / length, y = q.y / length, z = q.z / length, w = q.w / length;
    // Rounding can carry this sine slightly past 1 or -1, where asin would return NaN, hence the
    // two clamps. For a quarter turn about z (z = w = 0.7071) it is 0, and yaw becomes atan2(1,
    // 0), 90 degrees.
    double sinPitch = 2.0 * (w * y - z * x);
    if (sinPitch > 1.0) sinPitch = 1.0;
    if (sinPitch < -1.0) sinPitch = -1.0;
    *yaw = static_cast<float>(std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * kDegreesPerRadian);
    *pitch = static_cast<float>(std::asin(sinPitch) * kDegreesPerRadian);
    *roll = static_cast<float>(std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)) * kDegreesPerRadian);
}
