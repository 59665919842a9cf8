// Plane and sphere geometry shared by the engine and the GIS output.
#pragma once

#include <cstdint>

#include "gis/qxsegments.h"

namespace qx {

constexpr double kPi = 3.14159265358979323846264338327950288;
constexpr double kTwoPi = 2 * kPi;
// Earth radius of every spherical distance, in kilometres.
constexpr double kEarthRadiusKm = 6378.13;

// ---------------------------------------------------------------- small helpers

// x and y exactly equal.
bool SamePoint(const TFloatPoint& p1, const TFloatPoint& p2);
// Value strictly between the bounds, in either order.
bool Between(double value, double bound1, double bound2);
// arcsin and arccos with the argument clamped to -1..1 (radians).
double SafeArcSin(double x);
double SafeArcCos(double x);
// An angle in radians brought into 0..2pi (2pi itself for exact negative multiples of 2pi).
double NormalizeAngle(double a);

// ---------------------------------------------------------------- distances and directions

// Central angle between two points given in radians (x = longitude, y = latitude).
double CentralAngle(double x1, double y1, double x2, double y2);
// The same with cos(y1) given, for many points measured against one.
double CentralAngleFrom(double x1, double y1, double cosY1, double x2, double y2);
double PointCentralAngle(const TFloatPoint& p1, const TFloatPoint& p2);
double PlanarDistance(const TFloatPoint& p1, const TFloatPoint& p2);
// Direction of (dx, dy) in degrees, counterclockwise from +x, 0 <= a < 360.
double PlanarAngle(double dx, double dy);
// Turn at P2 on the path P1, P2, P3 in whole degrees 0..359 (90 left, 270 right).
int32_t PlanarTurnAngle(double x1, double y1, double x2, double y2, double x3, double y3);
// Initial course from P1 to P2 (radians) in degrees counterclockwise from north: due north 360,
// west 90, south 180, east 270. Not a number when the course is undefined (P1 = P2).
double SphericalCourse(double x1, double y1, double x2, double y2);
// Turn at P2 (degrees) in whole degrees 0..359; 0 when a course is undefined.
int32_t SphericalTurnAngle(double x1, double y1, double x2, double y2, double x3, double y3);
// Direction from P1 to P2 (radians) in radians clockwise from west, 0 <= a < 2pi: north pi/2,
// east pi, south 3pi/2, west 0.
double CourseAngle(double x1, double y1, double x2, double y2);

// ---------------------------------------------------------------- ring smoothing

// Point count after `iterations` rounds of corner cutting (open = 1: an open line, else a closed
// ring); 0 when it would exceed 1000000.
int32_t SmoothedPointCount(int32_t count, int32_t iterations, int32_t open);
// Cuts the corners of the first n points of `part` in place; n becomes the new count. Nothing for
// iterations <= 0, fewer than two points or a divisor of 0.
void CornerCut(TSegments& part, int32_t& n, int32_t iterations, bool open, int32_t divisor);
// Drops points whose turn is small (at most `angle` degrees either way) in place; angleMode 1 is
// planar, any other spherical (degrees). Nothing for n <= 2 or angle <= 0.
void ThinByTurnAngle(TSegments& part, int32_t& n, int32_t angleMode, int32_t angle);
// Smooths a closed ring: corner cutting, then thinning; the part's Count follows.
void SmoothPolyline(TSegments& part, uint8_t iterations, uint8_t divisor, uint8_t angleMode, uint8_t angle);

}  // namespace qx
