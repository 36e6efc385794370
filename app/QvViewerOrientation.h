// The device's orientation beyond drawing it: the tare (a chosen zero) and yaw, pitch and roll.
// Pure functions on the quaternion as the line carries it (values 3 to 6: x, y, z, w).
#pragma once
#include "app/QvViewerProtocol.h"
#include "engine/math/QvMath.h"

// The line's quaternion, as received.
Quaternion LineQuaternion(const SerialLine& line);

// Sets `reference` as the zero: later lines are turned by its inverse. Returns false (nothing
// stored) for a quaternion of zero or not finite length, which has no inverse.
bool SetTareReference(const Quaternion& reference, Quaternion* inverse);

// `line` with its quaternion replaced by inverse · q, so that the reference pose reads as the
// identity. Everything else of the line is kept.
SerialLine TaredLine(const SerialLine& line, const Quaternion& inverse);

// Yaw, pitch and roll in degrees, Z-Y-X (aerospace) order: yaw about z, then pitch about the
// new y, then roll about the newest x, of the quaternion normalised. Pitch lies in [-90, 90],
// yaw and roll in (-180, 180]. A quaternion of zero or not finite length gives 0, 0, 0.
void EulerDegrees(const Quaternion& q, float* yaw, float* pitch, float* roll);
